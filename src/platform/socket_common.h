// What the POSIX and Win32 socket halves share: the address conversions, the
// outcome of a decided connect, and the failures the library decides itself.
// Included only by the two halves; each defines SystemError and LastError,
// its one place of translation.
#pragma once

#include <cstring>

#ifdef _WIN32
#include "platform/win32/winsock.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/sockets.h"

namespace vem::platform {

#ifdef _WIN32
using NativeSocket = SOCKET;
using OptionLength = int;
#else
using NativeSocket = int;
using OptionLength = socklen_t;
#endif

// The system's error code in this library's words.
SocketError SystemError(int code);
// The calling thread's last socket error (errno, WSAGetLastError).
SocketError LastError();

inline constexpr SocketError kShutDown{SocketErrc::ShutDown, 0};
inline constexpr SocketError kTimedOut{SocketErrc::TimedOut, 0};

inline sockaddr_in ToSockaddr(const Ipv4Endpoint& endpoint) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = endpoint.address;
    address.sin_port = htons(endpoint.port);
    return address;
}

inline Ipv4Endpoint FromSockaddr(const sockaddr_in& address) {
    return Ipv4Endpoint{address.sin_addr.s_addr, ntohs(address.sin_port)};
}

// A pending connect is decided once the socket is writable (or, on Winsock,
// in the error set); on Linux a refused attempt is writable too, so only
// SO_ERROR 0 means established. None then, else why the attempt failed.
inline SocketError ConnectOutcome(NativeSocket socket) {
    int error = 0;
    OptionLength length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
        return LastError();
    return error == 0 ? SocketError{} : SystemError(error);
}

}  // namespace vem::platform
