// The library's records as a host lays them out: plain bytes at the
// documented offsets, written and read one field at a time. The host never
// uses the library's header, so a layout that drifted from the one that
// existing hosts were built against shows here. A 32-bit host has the
// historical offsets; a 64-bit one the natural offsets with 8-byte pointers
// (Win64 is LLP64, but no field is a long, so they equal the LP64 ones).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

constexpr bool kWide = sizeof(void*) == 8;
static_assert(sizeof(void*) == 4 || kWide, "the host is a 32-bit or a 64-bit program");

template <std::size_t Size>
struct Record {
    unsigned char bytes[Size];

    // Unused gaps get a pattern the library must neither need nor change.
    explicit Record(unsigned char fill = 0) { std::memset(bytes, fill, Size); }

    void Put8(std::size_t at, uint8_t value) { bytes[at] = value; }
    void Put16(std::size_t at, uint16_t value) { std::memcpy(bytes + at, &value, 2); }
    void Put32(std::size_t at, uint32_t value) { std::memcpy(bytes + at, &value, 4); }
    void PutPointer(std::size_t at, const void* pointer) {
        const uintptr_t value = reinterpret_cast<uintptr_t>(pointer);
        std::memcpy(bytes + at, &value, sizeof value);
    }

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
    uintptr_t GetAddress(std::size_t at) const {
        uintptr_t value;
        std::memcpy(&value, bytes + at, sizeof value);
        return value;
    }
    const unsigned char* GetPointer(std::size_t at) const { return reinterpret_cast<const unsigned char*>(GetAddress(at)); }
    std::string GetText(std::size_t at) const {
        const unsigned char* text = GetPointer(at);
        return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string("(null)");
    }
};

// SOCKET_INFO, 72 bytes (96 with 8-byte pointers).
using SocketRecord = Record<kWide ? 96 : 72>;
namespace socket_at {
constexpr std::size_t wID = 0, szIP = kWide ? 8 : 4, wPort = kWide ? 16 : 8, wTag1 = wPort + 2, wTag2 = wPort + 4,
                      wTimeOut = wPort + 6, wRetryCount = wPort + 8, btCommType = wPort + 10,
                      btNotifyMode = wPort + 11, btSocketType = wPort + 12, btCommand = wPort + 13,
                      dwRecvTarget = kWide ? 32 : 24, dwStateTarget = dwRecvTarget + 4, btTag = dwRecvTarget + 8,
                      szUserText = kWide ? 48 : 36, RecvProc = kWide ? 56 : 40, StateProc = kWide ? 64 : 44,
                      dwTag1 = kWide ? 72 : 48, dwTag2 = dwTag1 + 4, dwTag3 = dwTag1 + 8, dwTag4 = dwTag1 + 12,
                      btUnused = dwTag1 + 16;
}

// DATA_INFO, 48 bytes (64 with 8-byte pointers).
using DataRecord = Record<kWide ? 64 : 48>;
namespace data_at {
constexpr std::size_t wID = 0, szIP = kWide ? 8 : 4, btCommType = kWide ? 16 : 8, btFlag = btCommType + 1,
                      btCommand = btCommType + 2, wTag1 = btCommType + 4, wTag2 = btCommType + 6,
                      wParam = btCommType + 8, wLength = btCommType + 10, pData = kWide ? 32 : 20,
                      dwTag1 = kWide ? 40 : 24, dwTag2 = dwTag1 + 4, dwTag3 = dwTag1 + 8, dwTag4 = dwTag1 + 12,
                      dwLength = dwTag1 + 16;
}

// STATE_DATA, 8 bytes (16), what pData of a state report points to.
namespace state_at {
constexpr std::size_t wStateCode = 0, pszStateText = kWide ? 8 : 4, size = kWide ? 16 : 8;
}

// The figures of the tables, not derived from the offsets above.
static_assert(kWide ? sizeof(SocketRecord) == 96 && sizeof(DataRecord) == 64 && socket_at::btTag == 40 &&
                          socket_at::wRetryCount == 24 && data_at::wLength == 26 && data_at::dwLength == 56
                    : sizeof(SocketRecord) == 72 && sizeof(DataRecord) == 48 && socket_at::btTag == 32 &&
                          socket_at::wRetryCount == 16 && data_at::wLength == 18 && data_at::dwLength == 40);

// The callbacks as a host declares them: one record by value, cdecl (on x64 the one convention).
using ReportProc = int(__cdecl*)(DataRecord);
