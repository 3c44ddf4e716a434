// Records as the tool fills them: the host kit's records with the tool's
// callbacks. The texts they point to belong to the caller and must outlive
// the call they are passed to.
#pragma once

#include <cstdint>
#include <string>

#include "host_log.h"
#include "kit/records.h"

namespace vemtcp {

inline SOCKET_INFO EndpointRecord(const std::string& address, uint16_t port, uint8_t commType, uint16_t id) {
    SOCKET_INFO info = vemkit::SocketRecord(address.c_str(), port, commType, VEM_SOCKET_STREAM, &HostLog::RecvProc,
                                            &HostLog::StateProc);
    info.wID = id;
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

// Beyond the 16-bit length a client takes its length from dwLength under the
// command byte 'L'.
inline DATA_INFO DataRecord(const std::string& address, uint8_t commType, const std::string& bytes) {
    return vemkit::AnyLengthDataRecord(address.c_str(), commType, bytes);
}

}  // namespace vemtcp
