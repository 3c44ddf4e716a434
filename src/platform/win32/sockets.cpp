#include "platform/sockets.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "platform/win32/socket_layer.h"
#include "platform/win32/winsock.h"

namespace vem::platform {

struct Socket::Native {
    SOCKET handle = INVALID_SOCKET;
    std::atomic<bool> shutDown{false};
};

namespace {

constexpr WORD kSocketLayerVersion = 514;  // 2.2
std::atomic<WORD> requested_version{kSocketLayerVersion};

// Winsock's shutdown does not wake a thread blocked in accept on a listening
// socket, nor (on every Windows) one blocked in recv. Blocking waits are
// therefore made of slices that look at the shut-down flag between them; a
// connected socket that is shut down wakes its slice at once anyway.
constexpr int kWakeSliceMs = 50;

sockaddr_in ToSockaddr(const Ipv4Endpoint& endpoint) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = endpoint.address;
    address.sin_port = htons(endpoint.port);
    return address;
}

Ipv4Endpoint FromSockaddr(const sockaddr_in& address) {
    return Ipv4Endpoint{address.sin_addr.s_addr, ntohs(address.sin_port)};
}

int Length(std::size_t length) { return static_cast<int>(std::min<std::size_t>(length, INT_MAX)); }

// An fd_set of any size. Winsock reads as many entries as the count says, so
// a larger set is the same layout with a longer array: no FD_SETSIZE limit.
class SocketSet {
public:
    static_assert(offsetof(fd_set, fd_array) == sizeof(SOCKET) && sizeof(u_int) <= sizeof(SOCKET));

    explicit SocketSet(std::size_t capacity) : slots_(1 + capacity, 0) {}

    void Add(SOCKET socket) {
        const u_int count = Count();
        slots_[1 + count] = socket;
        SetCount(count + 1);
    }
    fd_set* Get() { return reinterpret_cast<fd_set*>(slots_.data()); }
    // After select: the members that are ready.
    std::unordered_set<SOCKET> Members() const {
        return std::unordered_set<SOCKET>(slots_.begin() + 1, slots_.begin() + 1 + Count());
    }

private:
    u_int Count() const {
        u_int count;
        std::memcpy(&count, slots_.data(), sizeof count);
        return count;
    }
    void SetCount(u_int count) { std::memcpy(slots_.data(), &count, sizeof count); }

    std::vector<SOCKET> slots_;
};

// select on one socket: 1 ready, 0 time-out, -1 failed. A negative time-out waits without limit.
int SelectOne(SOCKET socket, bool forRead, int timeoutMs, bool* failed = nullptr) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(socket, &ready);
    fd_set errors;
    FD_ZERO(&errors);
    FD_SET(socket, &errors);
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // A failed non-blocking connect shows only in the error set on Winsock.
    const int result = ::select(0, forRead ? &ready : nullptr, forRead ? nullptr : &ready,
                                forRead ? nullptr : &errors, timeoutMs < 0 ? nullptr : &limit);
    if (result <= 0) return result < 0 ? -1 : 0;
    if (failed != nullptr) *failed = !forRead && FD_ISSET(socket, &errors);
    return 1;
}

bool ConnectSucceeded(SOCKET socket) {
    int error = 0;
    int length = sizeof error;
    return ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 && error == 0;
}

}  // namespace

namespace win32 {
void FailSocketLayerStartForTesting() { requested_version.store(0); }
}  // namespace win32

int StartSocketLayer() {
    WSADATA data;
    return ::WSAStartup(requested_version.load(), &data) == 0 ? 0 : -1;
}

void CleanupSocketLayer() { ::WSACleanup(); }

uint32_t ParseIpv4(const std::string& text) { return ::inet_addr(text.c_str()); }

std::string FormatIpv4(uint32_t address) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

bool ResolveHost(const std::string& name, uint32_t& address) {
    const hostent* found = ::gethostbyname(name.c_str());
    if (found == nullptr || found->h_addrtype != AF_INET || found->h_addr_list[0] == nullptr) return false;
    std::memcpy(&address, found->h_addr_list[0], sizeof address);
    return true;
}

Socket::Socket(std::unique_ptr<Native> native) : native_(std::move(native)) {}

Socket::~Socket() {
    if (native_->handle != INVALID_SOCKET) ::closesocket(native_->handle);
}

std::shared_ptr<Socket> Socket::Open(SocketKind kind) {
    SOCKET handle = INVALID_SOCKET;
    switch (kind) {
    case SocketKind::Stream:
        handle = ::socket(AF_INET, SOCK_STREAM, 0);
        break;
    case SocketKind::Datagram:
        handle = ::socket(AF_INET, SOCK_DGRAM, 0);
        break;
    case SocketKind::Icmp:
        handle = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        break;
    }
    if (handle == INVALID_SOCKET) return nullptr;
    auto native = std::make_unique<Native>();
    native->handle = handle;
    return std::shared_ptr<Socket>(new Socket(std::move(native)));
}

int Socket::Connect(const Ipv4Endpoint& to) {
    const sockaddr_in address = ToSockaddr(to);
    return ::connect(native_->handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : -1;
}

ConnectStart Socket::StartConnect(const Ipv4Endpoint& to) {
    if (SetBlocking(false) != 0) return ConnectStart::Failed;
    const sockaddr_in address = ToSockaddr(to);
    if (::connect(native_->handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return ConnectStart::Established;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? ConnectStart::Pending : ConnectStart::Failed;
}

int Socket::WaitConnected(int timeoutMs) {
    bool failed = false;
    const int ready = SelectOne(native_->handle, false, timeoutMs, &failed);
    if (ready <= 0) return ready;
    return !failed && ConnectSucceeded(native_->handle) ? 1 : 0;
}

namespace {

// One select over pending connects, write and error sets: a refused attempt
// shows only in the error set on Winsock. Result as WaitConnectStates.
int WaitConnects(std::span<const SOCKET> handles, int timeoutMs, std::vector<ConnectState>& states) {
    states.assign(handles.size(), ConnectState::Pending);
    SocketSet writable(handles.size());
    SocketSet failed(handles.size());
    for (const SOCKET handle : handles) {
        writable.Add(handle);
        failed.Add(handle);
    }
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (::select(0, nullptr, writable.Get(), failed.Get(), timeoutMs < 0 ? nullptr : &limit) < 0) return -1;
    const auto ready = writable.Members();
    const auto refused = failed.Members();
    int decided = 0;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        const bool isReady = ready.count(handles[i]) != 0;
        const bool isRefused = refused.count(handles[i]) != 0;
        if (!isReady && !isRefused) continue;
        ++decided;
        states[i] = isReady && !isRefused && ConnectSucceeded(handles[i]) ? ConnectState::Established
                                                                           : ConnectState::Failed;
    }
    return decided;
}

}  // namespace

int Socket::WaitConnectStates(std::span<Socket* const> sockets, int timeoutMs, std::vector<ConnectState>& states) {
    std::vector<SOCKET> handles;
    for (Socket* socket : sockets) handles.push_back(socket->native_->handle);
    return WaitConnects(handles, timeoutMs, states);
}

int Socket::SetBlocking(bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    return ::ioctlsocket(native_->handle, FIONBIO, &nonBlocking) == 0 ? 0 : -1;
}

int Socket::Bind(const Ipv4Endpoint& at) {
    const sockaddr_in address = ToSockaddr(at);
    const int result = ::bind(native_->handle, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // After the bind, as the server has always done: on Winsock the option set
    // first would let a second listener take a port that is in use.
    const BOOL on = TRUE;
    (void)::setsockopt(native_->handle, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    return result == 0 ? 0 : -1;
}

int Socket::Listen(int backlog) {
    if (::listen(native_->handle, backlog) != 0) return -1;
    // Non-blocking, so that a connection withdrawn between the wait and the
    // accept cannot leave Accept blocked where the shut-down flag is not seen.
    return SetBlocking(false);
}

std::shared_ptr<Socket> Socket::Accept(Ipv4Endpoint* peer) {
    for (;;) {
        if (IsShutDown()) return nullptr;
        const int ready = SelectOne(native_->handle, true, kWakeSliceMs);
        if (ready < 0) return nullptr;
        if (ready == 0) continue;
        sockaddr_in address{};
        int length = sizeof address;
        const SOCKET handle = ::accept(native_->handle, reinterpret_cast<sockaddr*>(&address), &length);
        if (handle == INVALID_SOCKET) {
            const int error = ::WSAGetLastError();
            if (error == WSAEWOULDBLOCK || error == WSAECONNRESET) continue;  // withdrawn before it was taken
            return nullptr;
        }
        auto native = std::make_unique<Native>();
        native->handle = handle;
        auto accepted = std::shared_ptr<Socket>(new Socket(std::move(native)));
        if (IsShutDown()) return nullptr;
        // An accepted socket inherits the listener's non-blocking mode.
        accepted->SetBlocking(true);
        if (peer != nullptr) *peer = FromSockaddr(address);
        return accepted;
    }
}

int Socket::Send(const void* data, std::size_t length) {
    const int sent = ::send(native_->handle, static_cast<const char*>(data), Length(length), 0);
    return sent == SOCKET_ERROR ? -1 : sent;
}

int Socket::SendTo(const void* data, std::size_t length, const Ipv4Endpoint& to) {
    const sockaddr_in address = ToSockaddr(to);
    const int sent = ::sendto(native_->handle, static_cast<const char*>(data), Length(length), 0,
                              reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return sent == SOCKET_ERROR ? -1 : sent;
}

int Socket::Recv(void* buffer, std::size_t capacity) {
    for (;;) {
        if (IsShutDown()) return -1;
        const int ready = SelectOne(native_->handle, true, kWakeSliceMs);
        if (ready < 0) return -1;
        if (ready > 0) break;
    }
    const int received = ::recv(native_->handle, static_cast<char*>(buffer), Length(capacity), 0);
    // A shut-down socket reads as end of stream; for the caller it is an error.
    if (received == 0 && IsShutDown()) return -1;
    return received == SOCKET_ERROR ? -1 : received;
}

int Socket::WaitReadable(int timeoutMs) { return SelectOne(native_->handle, true, timeoutMs); }

void Socket::Shutdown() {
    if (!native_->shutDown.exchange(true)) ::shutdown(native_->handle, SD_BOTH);
}

bool Socket::IsShutDown() const { return native_->shutDown.load(); }

Ipv4Endpoint Socket::LocalEndpoint() const {
    sockaddr_in address{};
    int length = sizeof address;
    if (::getsockname(native_->handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    return FromSockaddr(address);
}

}  // namespace vem::platform
