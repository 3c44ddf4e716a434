// Sockets as the endpoints need them, the same on POSIX and Win32.
//
// A Socket is always held through a shared_ptr. Shutdown() wakes every thread
// blocked on it at once; the descriptor itself is released only when the last
// holder lets go, so a descriptor number can never be recycled under a thread
// that still reads the old one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vem::platform {

// Starts the socket layer (WSAStartup, version word 514); 0 when it started.
int StartSocketLayer();
// Ends one use of the socket layer (WSACleanup).
void CleanupSocketLayer();

// An IPv4 address in network byte order and a port in host byte order.
struct Ipv4Endpoint {
    uint32_t address = 0;
    uint16_t port = 0;
};

constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

// Dotted IPv4 text to an address in network byte order, as inet_addr does:
// kNoAddress for text that is not a dotted address.
uint32_t ParseIpv4(const std::string& text);
// An address in network byte order as dotted text, as inet_ntoa gives it.
std::string FormatIpv4(uint32_t address);
// Host name or dotted text to its first IPv4 address; false when the lookup fails.
bool ResolveHost(const std::string& name, uint32_t& address);

enum class SocketKind { Stream, Datagram, Icmp };

enum class ConnectStart { Established, Pending, Failed };

// Where a pending StartConnect stands after a wait.
enum class ConnectState : uint8_t { Pending, Established, Failed };

class Socket {
public:
    // A new socket, or null when the system refuses one. Icmp is a raw ICMP
    // socket, or the unprivileged ICMP datagram socket where raw ones are
    // refused for lack of privilege.
    static std::shared_ptr<Socket> Open(SocketKind kind);
    ~Socket();

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Blocking connect: 0 connected, -1 failed. On a datagram socket it only
    // fixes the peer.
    int Connect(const Ipv4Endpoint& to);
    // Non-blocking connect; the socket stays non-blocking until SetBlocking(true).
    ConnectStart StartConnect(const Ipv4Endpoint& to);
    // Waits for a pending StartConnect: 1 established, 0 not established
    // (time-out, refused or failed), -1 the wait itself failed.
    int WaitConnected(int timeoutMs);
    int SetBlocking(bool blocking);  // 0 or -1

    // Bind with SO_REUSEADDR set first where the platform's option is safe
    // (POSIX); 0 or -1.
    int Bind(const Ipv4Endpoint& at);
    int Listen(int backlog);  // 0 or -1
    // The next connection, or null when accept failed (also after Shutdown()).
    std::shared_ptr<Socket> Accept(Ipv4Endpoint* peer);

    // Bytes sent or -1. Never raises a signal when the peer has gone.
    int Send(const void* data, std::size_t length);
    int SendTo(const void* data, std::size_t length, const Ipv4Endpoint& to);
    // Bytes received, 0 at end of stream, -1 on error (also after Shutdown()).
    int Recv(void* buffer, std::size_t capacity);
    // 1 readable, 0 time-out, -1 the wait failed.
    int WaitReadable(int timeoutMs);

    // Shuts both directions down at once, which wakes a thread blocked in
    // Recv or Accept; idempotent. The descriptor stays allocated until the
    // last shared_ptr goes.
    void Shutdown();
    bool IsShutDown() const;

    Ipv4Endpoint LocalEndpoint() const;

    // Pending StartConnects waited for together, in one wait of at most
    // timeoutMs that ends as soon as any of them is decided: states[i] is
    // Established, Failed or (not decided yet) Pending. A refused attempt
    // counts as Failed on every platform, also where it never makes the socket
    // writable. Result: the number decided, or -1 when the wait failed.
    static int WaitConnectStates(std::span<Socket* const> sockets, int timeoutMs,
                                 std::vector<ConnectState>& states);

    struct Native;

private:
    explicit Socket(std::unique_ptr<Native> native);
    std::unique_ptr<Native> native_;
};

using SocketPtr = std::shared_ptr<Socket>;

}  // namespace vem::platform
