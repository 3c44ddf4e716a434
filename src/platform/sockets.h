// Sockets as the endpoints need them, the same on POSIX and Win32.
//
// A Socket is always held through a shared_ptr. Shutdown() wakes every thread
// blocked on it at once; the descriptor itself is released only when the last
// holder lets go, so a descriptor number can never be recycled under a thread
// that still reads the old one.
//
// One convention for results, as sockpp's result<T>: every operation that
// can fail returns a Result<T>. ok() (or the bool test) says whether it
// succeeded; value() is what it came to (bytes moved, sockets ready, a new
// socket, an address); error() says why not, as a SocketError: the system's
// own code (errno, WSAGetLastError) kept as it was, with its translation into
// a SocketErrc, so that code above the platform can tell a refusal from a
// time-out without knowing the system, and a diagnostic can name the reason
// (Describe). Each half translates in one place, its SystemError(), as
// libuv's uv_translate_sys_error. A failure the library decides itself (a
// time limit passed, a socket shut down) has system code 0. Callers that
// hand a count on in the C functions' numbers (-1 for a failure) write
// value_or(-1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vemtcpip.h"  // the record's socket types, for OpenFor

namespace vem::platform {

// Why an operation failed, in this library's words.
enum class SocketErrc : uint8_t {
    None,                 // it did not fail
    InProgress,           // a non-blocking connect goes on; a wait decides it
    WouldBlock,           // a non-blocking socket has nothing to give or no room
    TimedOut,             // the time limit passed first
    Refused,              // nothing listens at the address
    Reset,                // the peer reset or abandoned the connection
    NotConnected,         // the operation needs a connected socket
    AddressInUse,         // the address and port are taken
    AddressNotAvailable,  // the address is not one of this machine's
    Unreachable,          // no route to the network or the host
    AccessDenied,         // not permitted (raw sockets, broadcast)
    NoResources,          // out of descriptors, buffers or memory
    NotSupported,         // the socket's kind cannot do it (listen on a datagram socket)
    InvalidArgument,      // the system refused the arguments or the socket's state
    Fault,                // the data's address cannot be read
    NameNotFound,         // a host name that does not resolve
    ShutDown,             // the socket was shut down
    Other,                // a system error not named above; the code says which
};

// The system's error kept with its translation. system is errno or
// WSAGetLastError() as it was, 0 when the library itself decided.
struct SocketError {
    SocketErrc code = SocketErrc::None;
    int system = 0;
};

inline const char* NameOf(SocketErrc code) {
    switch (code) {
    case SocketErrc::None: return "no error";
    case SocketErrc::InProgress: return "connect in progress";
    case SocketErrc::WouldBlock: return "would block";
    case SocketErrc::TimedOut: return "timed out";
    case SocketErrc::Refused: return "connection refused";
    case SocketErrc::Reset: return "connection reset";
    case SocketErrc::NotConnected: return "not connected";
    case SocketErrc::AddressInUse: return "address in use";
    case SocketErrc::AddressNotAvailable: return "address not available";
    case SocketErrc::Unreachable: return "unreachable";
    case SocketErrc::AccessDenied: return "access denied";
    case SocketErrc::NoResources: return "out of resources";
    case SocketErrc::NotSupported: return "not supported";
    case SocketErrc::InvalidArgument: return "invalid argument";
    case SocketErrc::Fault: return "bad address";
    case SocketErrc::NameNotFound: return "name not found";
    case SocketErrc::ShutDown: return "shut down";
    case SocketErrc::Other: break;
    }
    return "system error";
}

// For a diagnostic line: "connection refused (system error 111)".
inline std::string Describe(const SocketError& error) {
    std::string text = NameOf(error.code);
    if (error.system != 0) text += " (system error " + std::to_string(error.system) + ")";
    return text;
}

// The value of an operation that only succeeds or fails.
struct Done {};

template <typename T = Done>
class [[nodiscard]] Result {
public:
    // Implicit both ways, so that an operation returns its value or its error.
    Result(T value) : value_(std::move(value)) {}
    Result(SocketError error) : error_(error) {}

    bool ok() const { return error_.code == SocketErrc::None; }
    explicit operator bool() const { return ok(); }
    // What the operation came to; a value-initialised T after a failure.
    const T& value() const { return value_; }
    T value_or(T fallback) const { return ok() ? value_ : std::move(fallback); }
    const SocketError& error() const { return error_; }

private:
    T value_{};
    SocketError error_{};
};

// Starts the socket layer (WSAStartup, version word 514).
Result<> StartSocketLayer();
// Ends one use of the socket layer (WSACleanup).
void CleanupSocketLayer();

// An IPv4 address in network byte order and a port in host byte order.
struct Ipv4Endpoint {
    uint32_t address = 0;
    uint16_t port = 0;
};

constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

// Dotted IPv4 text (platform/ipv4_text.h) to an address in network byte
// order: kNoAddress for text that names none, 255.255.255.255 included.
uint32_t ParseIpv4(const std::string& text);
// An address in network byte order as dotted text, as inet_ntoa gives it.
std::string FormatIpv4(uint32_t address);
// Host name or dotted text to its first IPv4 address in network byte order.
Result<uint32_t> ResolveHost(const std::string& name);

enum class SocketKind { Stream, Datagram, Icmp };

// Where a pending StartConnect stands after a wait.
enum class ConnectState : uint8_t { Pending, Established, Failed };

class Socket;
using SocketPtr = std::shared_ptr<Socket>;

class Socket {
public:
    // A new socket. Icmp is a raw ICMP socket, or the unprivileged ICMP
    // datagram socket where raw ones are refused for lack of privilege.
    static Result<SocketPtr> Open(SocketKind kind);
    // A new socket of an endpoint record's type (VEM_SOCKET_STREAM or
    // VEM_SOCKET_DATAGRAM); any other type fails as NotSupported.
    static Result<SocketPtr> OpenFor(uint8_t socketType);
    ~Socket();

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Blocking connect, without a time limit of its own. On a datagram
    // socket it only fixes the peer.
    Result<> Connect(const Ipv4Endpoint& to);
    // Connect within timeoutMs (negative: no limit): non-blocking connect,
    // a wait until the socket is writable, its SO_ERROR, and back to
    // blocking on every way out. TimedOut when the limit passed first.
    Result<> ConnectWithin(const Ipv4Endpoint& to, int timeoutMs);
    // Non-blocking connect, for attempts waited for together: ok when
    // established at once, InProgress when WaitConnectStates decides it.
    // The socket stays non-blocking until SetBlocking(true).
    Result<> StartConnect(const Ipv4Endpoint& to);
    Result<> SetBlocking(bool blocking);

    // Bind with SO_REUSEADDR set first where the platform's option is safe
    // (POSIX); on Win32 the port is made exclusive first (SO_EXCLUSIVEADDRUSE).
    Result<> Bind(const Ipv4Endpoint& at);
    Result<> Listen(int backlog);
    // The largest accept queue the system allows (SOMAXCONN), for Listen.
    static int MaxBacklog();
    // The next connection; ShutDown after Shutdown().
    Result<SocketPtr> Accept(Ipv4Endpoint* peer);

    // Bytes sent, the whole block unless it failed. Never raises a signal
    // when the peer has gone. waited, where given, says whether the socket
    // had no room for all of it at once, so that the send waited for the
    // peer to read.
    Result<int> Send(const void* data, std::size_t length, bool* waited = nullptr);
    Result<int> SendTo(const void* data, std::size_t length, const Ipv4Endpoint& to);
    // Bytes received, 0 at end of stream; ShutDown after Shutdown().
    Result<int> Recv(void* buffer, std::size_t capacity);
    // The next datagram and its sender, for a socket that WaitReadable found
    // readable: the bytes received (a longer datagram is cut to capacity).
    Result<int> RecvFrom(void* buffer, std::size_t capacity, Ipv4Endpoint* from);
    // 1 readable, 0 the time-out passed first.
    Result<int> WaitReadable(int timeoutMs);

    // For an Icmp socket: true when it is raw, so that what it receives begins
    // with the IP header and a request goes out with the identifier it was
    // given; false for Linux's ICMP datagram socket, which hands over the ICMP
    // message alone, writes an identifier of its own into each request and
    // passes on only the replies that carry it.
    bool IsRawIcmp() const;

    // Shuts both directions down at once, which wakes a thread blocked in
    // Recv or Accept; idempotent. The descriptor stays allocated until the
    // last shared_ptr goes.
    void Shutdown();
    bool IsShutDown() const;

    Result<Ipv4Endpoint> LocalEndpoint() const;

    // Pending StartConnects waited for together, in one wait of at most
    // timeoutMs that ends as soon as any of them is decided: states[i] is
    // Established, Failed or (not decided yet) Pending. A refused attempt
    // counts as Failed on every platform, also where it never makes the socket
    // writable. The value is the number decided. failures, where given, gets
    // why each Failed attempt failed (the system's reason where it gives one).
    static Result<int> WaitConnectStates(std::span<Socket* const> sockets, int timeoutMs,
                                         std::vector<ConnectState>& states,
                                         std::vector<SocketError>* failures = nullptr);

    struct Native;

private:
    explicit Socket(std::unique_ptr<Native> native);
    // Waits for a pending StartConnect: ok once established, TimedOut when
    // timeoutMs (negative: no limit) passed first, else why it failed.
    Result<> WaitConnected(int timeoutMs);

    std::unique_ptr<Native> native_;
};

// The system's own ICMP echo service (IPHLPAPI's IcmpSendEcho on Win32), which
// asks for no privilege: it stands in where raw ICMP sockets are refused and
// the system has no ICMP datagram socket. The system builds the ICMP header
// and matches the reply to its request itself.
class EchoService {
public:
    // Null where the system has none (POSIX) or it cannot be opened.
    static std::unique_ptr<EchoService> Open();
    ~EchoService();

    EchoService(const EchoService&) = delete;
    EchoService& operator=(const EchoService&) = delete;

    // One echo request to address (network byte order) carrying data after
    // the ICMP header, and a wait of up to timeoutMs for its reply: 1 when the
    // echo reply came from that address, 0 when no reply did within the time,
    // the error when the service itself failed.
    Result<int> Echo(uint32_t address, std::span<const uint8_t> data, int timeoutMs);

    struct Native;

private:
    explicit EchoService(std::unique_ptr<Native> native);

    std::unique_ptr<Native> native_;
};

// The two operations below are made of the ones above, the same on both halves.

inline Result<SocketPtr> Socket::OpenFor(uint8_t socketType) {
    switch (socketType) {
    case VEM_SOCKET_STREAM:
        return Open(SocketKind::Stream);
    case VEM_SOCKET_DATAGRAM:
        return Open(SocketKind::Datagram);
    default:
        return SocketError{SocketErrc::NotSupported, 0};
    }
}

inline Result<> Socket::ConnectWithin(const Ipv4Endpoint& to, int timeoutMs) {
    Result<> connected = StartConnect(to);
    if (!connected && connected.error().code == SocketErrc::InProgress) connected = WaitConnected(timeoutMs);
    const Result<> blocking = SetBlocking(true);
    return connected ? blocking : connected;
}

}  // namespace vem::platform
