// The library's records as a 32-bit host lays them out: plain bytes at the
// documented offsets, written and read one field at a time. The host never
// uses the library's header, so a layout that drifted from the one that
// existing hosts were built against shows here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

static_assert(sizeof(void*) == 4, "the host is a 32-bit program");

template <std::size_t Size>
struct Record {
    unsigned char bytes[Size];

    // Unused gaps get a pattern the library must neither need nor change.
    explicit Record(unsigned char fill = 0) { std::memset(bytes, fill, Size); }

    void Put8(std::size_t at, uint8_t value) { bytes[at] = value; }
    void Put16(std::size_t at, uint16_t value) { std::memcpy(bytes + at, &value, 2); }
    void Put32(std::size_t at, uint32_t value) { std::memcpy(bytes + at, &value, 4); }
    void PutPointer(std::size_t at, const void* pointer) { Put32(at, reinterpret_cast<uint32_t>(pointer)); }

    uint8_t Get8(std::size_t at) const { return bytes[at]; }
    uint16_t Get16(std::size_t at) const {
        uint16_t value;
        std::memcpy(&value, bytes + at, 2);
        return value;
    }
    uint32_t Get32(std::size_t at) const {
        uint32_t value;
        std::memcpy(&value, bytes + at, 4);
        return value;
    }
    const unsigned char* GetPointer(std::size_t at) const { return reinterpret_cast<const unsigned char*>(Get32(at)); }
    std::string GetText(std::size_t at) const {
        const unsigned char* text = GetPointer(at);
        return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string("(null)");
    }
};

// SOCKET_INFO, 72 bytes.
using SocketRecord = Record<72>;
namespace socket_at {
constexpr std::size_t wID = 0, szIP = 4, wPort = 8, wTag1 = 10, wTag2 = 12, wTimeOut = 14, wRetryCount = 16,
                      btCommType = 18, btNotifyMode = 19, btSocketType = 20, btCommand = 21, dwRecvTarget = 24,
                      dwStateTarget = 28, btTag = 32, szUserText = 36, RecvProc = 40, StateProc = 44, dwTag1 = 48,
                      dwTag2 = 52, dwTag3 = 56, dwTag4 = 60;
}

// DATA_INFO, 48 bytes.
using DataRecord = Record<48>;
namespace data_at {
constexpr std::size_t wID = 0, szIP = 4, btCommType = 8, btFlag = 9, btCommand = 10, wTag1 = 12, wTag2 = 14,
                      wParam = 16, wLength = 18, pData = 20, dwTag1 = 24, dwTag2 = 28, dwTag3 = 32, dwTag4 = 36,
                      dwLength = 40;
}

// STATE_DATA, 8 bytes, what pData of a state report points to.
namespace state_at {
constexpr std::size_t wStateCode = 0, pszStateText = 4;
}

static_assert(sizeof(SocketRecord) == 72 && sizeof(DataRecord) == 48);

// The callbacks as a host declares them: one 48-byte record by value, cdecl.
using ReportProc = int(__cdecl*)(DataRecord);
