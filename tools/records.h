// Records built as a host builds them. The texts they point to belong to the
// caller and must outlive the call they are passed to.
#pragma once

#include <cstdint>
#include <string>

#include "host_log.h"
#include "vemtcpip.h"

namespace vemtcp {

inline SOCKET_INFO EndpointRecord(const std::string& address, uint16_t port, uint8_t commType, uint16_t id) {
    SOCKET_INFO info{};
    info.wID = id;
    info.szIP = const_cast<char*>(address.c_str());
    info.wPort = port;
    info.btCommType = commType;
    info.btNotifyMode = VEM_NOTIFY_CALLBACK;
    info.btSocketType = VEM_SOCKET_STREAM;
    info.RecvProc = &HostLog::RecvProc;
    info.StateProc = &HostLog::StateProc;
    return info;
}

inline SOCKET_INFO ClientRecord(const std::string& address, uint16_t port, uint16_t id, uint16_t timeOut,
                                uint16_t retryCount, bool datagram = false) {
    SOCKET_INFO info = EndpointRecord(address, port, VEM_COMM_CLIENT, id);
    info.wTimeOut = timeOut;
    info.wRetryCount = retryCount;
    if (datagram) info.btSocketType = VEM_SOCKET_DATAGRAM;
    return info;
}

inline SOCKET_INFO ServerRecord(const std::string& address, uint16_t port, uint16_t id) {
    return EndpointRecord(address, port, VEM_COMM_SERVER, id);
}

// The data to send. Beyond the 16-bit length a client takes its length from
// dwLength under the command byte 'L'.
inline DATA_INFO DataRecord(const std::string& address, uint8_t commType, const std::string& bytes) {
    DATA_INFO data{};
    data.szIP = const_cast<char*>(address.c_str());
    data.btCommType = commType;
    data.pData = const_cast<char*>(bytes.data());
    if (bytes.size() > UINT16_MAX) {
        data.btCommand = VEM_COMMAND_LONG;
        data.dwLength = static_cast<uint32_t>(bytes.size());
    } else {
        data.wLength = static_cast<uint16_t>(bytes.size());
    }
    return data;
}

}  // namespace vemtcp
