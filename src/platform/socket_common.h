// What the POSIX and Win32 socket halves share: the address conversions, the
// outcome of a decided connect, and the failures the library decides itself.
// Included only by the two halves; each defines SystemError and LastError,
// its one place of translation.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#ifdef _WIN32
#include "platform/win32/winsock.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/ipv4_text.h"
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

// Dotted text of an address in network byte order, as inet_ntoa gives it.
// Written out here: a server forms one at every accept, and the C library's
// inet_ntop takes its printf machinery for each byte.
inline std::string DottedText(uint32_t address) {
    unsigned char bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    std::string text;  // at most "255.255.255.255": within the string's own buffer
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        if (i > 0) text += '.';
        const unsigned byte = bytes[i];
        if (byte >= 100) text += static_cast<char>('0' + byte / 100);
        if (byte >= 10) text += static_cast<char>('0' + byte / 10 % 10);
        text += static_cast<char>('0' + byte % 10);
    }
    return text;
}

// The address that dotted text names, in network byte order; kNoAddress for
// text that names none. 255.255.255.255, the limited broadcast, is that same
// number: it names no scale and cannot be bound, as under inet_addr.
inline uint32_t DottedAddress(std::string_view text) {
    const std::optional<uint32_t> address = ParseDottedIpv4(text);
    return address ? htonl(*address) : kNoAddress;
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
