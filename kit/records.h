// Records built as a host builds them. The texts they point to belong to the
// caller and must outlive every use of the record.
#pragma once

#include <cstdint>
#include <string>

#include "vemtcpip.h"

namespace vemkit {

// An endpoint with callback notification and the given callbacks.
inline SOCKET_INFO SocketRecord(const char* ip, uint16_t port, uint8_t commType, uint8_t socketType,
                                RECV_PROC recvProc, STATE_PROC stateProc) {
    SOCKET_INFO info{};
    info.szIP = const_cast<char*>(ip);
    info.wPort = port;
    info.btCommType = commType;
    info.btNotifyMode = VEM_NOTIFY_CALLBACK;
    info.btSocketType = socketType;
    info.RecvProc = recvProc;
    info.StateProc = stateProc;
    return info;
}

// base with every field a host may fill that base leaves at 0 set to a value
// of its own, none the same as another's, so that a field copied to the wrong
// place, or not at all, shows; the user text is the caller's.
inline SOCKET_INFO FullSocketRecord(SOCKET_INFO base, char* userText) {
    const auto fill = [](auto& field, auto value) {
        if (field == 0) field = value;
    };
    fill(base.wID, 11);
    fill(base.wTag1, 12);
    fill(base.wTag2, 13);
    fill(base.wTimeOut, 1400);
    fill(base.wRetryCount, 3);
    fill(base.btCommand, 0x51);
    fill(base.dwRecvTarget, 0x1001u);
    fill(base.dwStateTarget, 0x1002u);
    fill(base.btTag, 0x77);
    fill(base.dwTag1, 0xA1u);
    fill(base.dwTag2, 0xA2u);
    fill(base.dwTag3, 0xA3u);
    fill(base.dwTag4, 0xA4u);
    base.szUserText = userText;
    return base;
}

// The bytes of text to send to ip, with the 16-bit length (cut to it beyond).
inline DATA_INFO DataRecord(const char* ip, uint8_t commType, const std::string& text, uint8_t command = 0,
                            uint16_t param = 0) {
    DATA_INFO data{};
    data.szIP = const_cast<char*>(ip);
    data.btCommType = commType;
    data.btCommand = command;
    data.wParam = param;
    data.wLength = static_cast<uint16_t>(text.size());
    data.pData = const_cast<char*>(text.data());
    return data;
}

// The same, but beyond the 16-bit length a client takes its length from
// dwLength under the command byte 'L'.
inline DATA_INFO AnyLengthDataRecord(const char* ip, uint8_t commType, const std::string& bytes) {
    if (bytes.size() <= UINT16_MAX) return DataRecord(ip, commType, bytes);
    DATA_INFO data = DataRecord(ip, commType, bytes, VEM_COMMAND_LONG);
    data.wLength = 0;
    data.dwLength = static_cast<uint32_t>(bytes.size());
    return data;
}

}  // namespace vemkit
