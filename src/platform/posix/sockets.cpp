#include "platform/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>

#include "platform/failure.h"
#include "platform/socket_common.h"

namespace vem::platform {

struct Socket::Native {
    int fd = -1;
    bool rawIcmp = false;
    std::atomic<bool> shutDown{false};
    // A forked child holds copies of its parent's sockets: shutting one down
    // there would cut the parent's connection off. Only the process that
    // opened a socket ever shuts it down.
    pid_t owner = ::getpid();
};

namespace {

// errno in this library's words: the one place the POSIX half translates.
SocketErrc KindOf(int code) {
    switch (code) {
    case EINPROGRESS:
    case EALREADY:
        return SocketErrc::InProgress;
    case EAGAIN:  // EWOULDBLOCK on Linux
        return SocketErrc::WouldBlock;
    case ETIMEDOUT:
        return SocketErrc::TimedOut;
    case ECONNREFUSED:
        return SocketErrc::Refused;
    case ECONNRESET:
    case ECONNABORTED:
    case ENETRESET:
    case EPIPE:
        return SocketErrc::Reset;
    case ENOTCONN:
    case EDESTADDRREQ:
        return SocketErrc::NotConnected;
    case EADDRINUSE:
        return SocketErrc::AddressInUse;
    case EADDRNOTAVAIL:
        return SocketErrc::AddressNotAvailable;
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTUNREACH:
    case EHOSTDOWN:
        return SocketErrc::Unreachable;
    case EACCES:
    case EPERM:
        return SocketErrc::AccessDenied;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return SocketErrc::NoResources;
    case EOPNOTSUPP:
    case EPROTONOSUPPORT:
    case EAFNOSUPPORT:
    case ESOCKTNOSUPPORT:
        return SocketErrc::NotSupported;
    case EINVAL:
    case EBADF:
    case ENOTSOCK:
    case EISCONN:
    case EMSGSIZE:
        return SocketErrc::InvalidArgument;
    case EFAULT:
        return SocketErrc::Fault;
    case ESHUTDOWN:
        return SocketErrc::ShutDown;
    default:
        return SocketErrc::Other;
    }
}

}  // namespace

SocketError SystemError(int code) { return SocketError{KindOf(code), code}; }

SocketError LastError() { return SystemError(errno); }

int SystemCodeOf(const SocketError& error) {
    if (error.system != 0) return error.system;
    switch (error.code) {
    case SocketErrc::None: return 0;
    case SocketErrc::InProgress: return EINPROGRESS;
    case SocketErrc::WouldBlock: return EAGAIN;
    case SocketErrc::TimedOut: return ETIMEDOUT;
    case SocketErrc::Refused: return ECONNREFUSED;
    case SocketErrc::Reset: return ECONNRESET;
    case SocketErrc::NotConnected: return ENOTCONN;
    case SocketErrc::AddressInUse: return EADDRINUSE;
    case SocketErrc::AddressNotAvailable: return EADDRNOTAVAIL;
    case SocketErrc::Unreachable: return EHOSTUNREACH;
    case SocketErrc::AccessDenied: return EACCES;
    case SocketErrc::NoResources: return EAGAIN;  // as pthread_create says it
    case SocketErrc::NotSupported: return ESOCKTNOSUPPORT;
    case SocketErrc::InvalidArgument: return EINVAL;
    case SocketErrc::Fault: return EFAULT;
    case SocketErrc::NameNotFound: return EADDRNOTAVAIL;
    case SocketErrc::ShutDown: return ESHUTDOWN;
    case SocketErrc::Other: break;
    }
    return EIO;
}

void SetSystemError(int code) { errno = code; }

namespace {

// poll() with EINTR retried against the original deadline.
int PollFor(pollfd* fds, nfds_t count, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int remaining = timeoutMs < 0 ? -1
                                      : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             deadline - std::chrono::steady_clock::now())
                                                             .count());
        if (timeoutMs >= 0 && remaining < 0) remaining = 0;
        const int result = ::poll(fds, count, remaining);
        if (result >= 0 || errno != EINTR) return result;
    }
}

}  // namespace

Result<> StartSocketLayer() { return Done{}; }
void CleanupSocketLayer() {}

uint32_t ParseIpv4(const std::string& text) { return DottedAddress(text); }

std::string FormatIpv4(uint32_t address) { return DottedText(address); }

Result<uint32_t> ResolveHost(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    // getaddrinfo has codes of its own; only EAI_SYSTEM leaves one in errno.
    if (status == EAI_SYSTEM) return LastError();
    if (status != 0 || found == nullptr) return SocketError{SocketErrc::NameNotFound, 0};
    const uint32_t address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return address;
}

Socket::Socket(std::unique_ptr<Native> native) : native_(std::move(native)) {}

Socket::~Socket() {
    if (native_->fd >= 0) ::close(native_->fd);
}

Result<SocketPtr> Socket::Open(SocketKind kind) {
    int fd = -1;
    bool rawIcmp = false;
    switch (kind) {
    case SocketKind::Stream:
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        break;
    case SocketKind::Datagram:
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        break;
    case SocketKind::Icmp:
        fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        rawIcmp = fd >= 0;
        if (fd < 0 && (errno == EPERM || errno == EACCES))
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
        break;
    }
    if (fd < 0) return LastError();
    auto native = std::make_unique<Native>();
    native->fd = fd;
    native->rawIcmp = rawIcmp;
    return SocketPtr(new Socket(std::move(native)));
}

bool Socket::IsRawIcmp() const { return native_->rawIcmp; }

Result<> Socket::Connect(const Ipv4Endpoint& to) {
    const sockaddr_in address = ToSockaddr(to);
    int result;
    do {
        result = ::connect(native_->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR && !IsShutDown());
    if (result == 0) return Done{};
    // An interrupted blocking connect goes on in the background; wait for it.
    if (errno == EINTR || errno == EALREADY) return WaitConnected(-1);
    return LastError();
}

Result<> Socket::StartConnect(const Ipv4Endpoint& to) {
    if (Result<> nonBlocking = SetBlocking(false); !nonBlocking) return nonBlocking;
    const sockaddr_in address = ToSockaddr(to);
    if (::connect(native_->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return Done{};
    // Interrupted, the attempt goes on as a non-blocking one would.
    if (errno == EINTR) return SocketError{SocketErrc::InProgress, errno};
    return LastError();
}

Result<> Socket::WaitConnected(int timeoutMs) {
    pollfd fd{native_->fd, POLLOUT, 0};
    const int ready = PollFor(&fd, 1, timeoutMs);
    if (ready < 0) return LastError();
    if (ready == 0) return kTimedOut;
    if (const SocketError failed = ConnectOutcome(native_->fd); failed.code != SocketErrc::None) return failed;
    return Done{};
}

Result<int> Socket::WaitConnectStates(std::span<Socket* const> sockets, int timeoutMs,
                                      std::vector<ConnectState>& states, std::vector<SocketError>* failures) {
    states.assign(sockets.size(), ConnectState::Pending);
    if (failures != nullptr) failures->assign(sockets.size(), SocketError{});
    std::vector<pollfd> fds(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) fds[i] = pollfd{sockets[i]->native_->fd, POLLOUT, 0};
    const int ready = PollFor(fds.data(), fds.size(), timeoutMs);
    if (ready < 0) return LastError();
    // Any event decides an attempt, so a caller that waits again never spins on it.
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const SocketError outcome = ConnectOutcome(fds[i].fd);
        const bool established = (fds[i].revents & POLLOUT) != 0 && outcome.code == SocketErrc::None;
        states[i] = established ? ConnectState::Established : ConnectState::Failed;
        if (!established && failures != nullptr)
            (*failures)[i] = outcome.code != SocketErrc::None ? outcome : SocketError{SocketErrc::Other, 0};
    }
    return ready;
}

Result<> Socket::SetBlocking(bool blocking) {
    const int flags = ::fcntl(native_->fd, F_GETFL, 0);
    if (flags < 0) return LastError();
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(native_->fd, F_SETFL, wanted) != 0) return LastError();
    return Done{};
}

Result<> Socket::Bind(const Ipv4Endpoint& at) {
    // Before bind, so that a server can listen again on its port while its old
    // connections sit in TIME_WAIT; Linux never lets two listeners share a port.
    const int on = 1;
    ::setsockopt(native_->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = ToSockaddr(at);
    if (::bind(native_->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return LastError();
    return Done{};
}

Result<> Socket::Listen(int backlog) {
    if (::listen(native_->fd, backlog) != 0) return LastError();
    return Done{};
}

int Socket::MaxBacklog() { return SOMAXCONN; }

Result<SocketPtr> Socket::Accept(Ipv4Endpoint* peer) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int fd;
    do {
        fd = ::accept4(native_->fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR && !IsShutDown());
    if (fd < 0) return IsShutDown() ? kShutDown : LastError();
    if (peer != nullptr) *peer = FromSockaddr(address);
    auto native = std::make_unique<Native>();
    native->fd = fd;
    return SocketPtr(new Socket(std::move(native)));
}

Result<int> Socket::Send(const void* data, std::size_t length, bool* waited) {
    // The count is an int: of a longer block the first INT_MAX bytes go, as on Win32.
    length = std::min<std::size_t>(length, INT_MAX);
    const char* bytes = static_cast<const char*>(data);
    // First what fits without waiting: most blocks go whole, and then the
    // caller knows that the send did not wait.
    ssize_t sent;
    do {
        sent = ::send(native_->fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return LastError();
    std::size_t done = sent < 0 ? 0 : static_cast<std::size_t>(sent);
    if (waited != nullptr) *waited = done < length;
    // The rest waits for room. A signal that lands in that wait ends the send
    // with the part it took (or EINTR), whatever SA_RESTART says: it goes on
    // until the whole block is out, the send fails or the socket is shut
    // down. What went before a failure counts, as a blocking send that fails
    // part way counts it.
    while (done < length) {
        if (IsShutDown()) {
            if (done == 0) return kShutDown;
            break;
        }
        sent = ::send(native_->fd, bytes + done, length - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            if (done == 0) return LastError();
            break;
        }
        done += static_cast<std::size_t>(sent);
    }
    return static_cast<int>(done);
}

Result<int> Socket::SendTo(const void* data, std::size_t length, const Ipv4Endpoint& to) {
    const sockaddr_in address = ToSockaddr(to);
    ssize_t sent;
    do {
        sent = ::sendto(native_->fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                        sizeof address);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return LastError();
    return static_cast<int>(sent);
}

Result<int> Socket::Recv(void* buffer, std::size_t capacity) {
    if (IsShutDown()) return kShutDown;
    ssize_t received;
    do {
        received = ::recv(native_->fd, buffer, capacity, 0);
    } while (received < 0 && errno == EINTR && !IsShutDown());
    if (received < 0) return IsShutDown() ? kShutDown : LastError();
    // A shut-down socket reads as end of stream on Linux; for the caller it is
    // an error, as a closed socket is on Windows.
    if (received == 0 && IsShutDown()) return kShutDown;
    return static_cast<int>(received);
}

Result<int> Socket::RecvFrom(void* buffer, std::size_t capacity, Ipv4Endpoint* from) {
    if (IsShutDown()) return kShutDown;
    sockaddr_in address{};
    ssize_t received;
    do {
        socklen_t length = sizeof address;
        // Never blocks: a caller that found the socket readable finds the datagram there.
        received = ::recvfrom(native_->fd, buffer, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
                              &length);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return LastError();
    if (from != nullptr) *from = FromSockaddr(address);
    return static_cast<int>(received);
}

Result<int> Socket::WaitReadable(int timeoutMs) {
    pollfd fd{native_->fd, POLLIN, 0};
    const int ready = PollFor(&fd, 1, timeoutMs);
    if (ready < 0) return LastError();
    return ready > 0 ? 1 : 0;
}

void Socket::Shutdown() {
    if (!native_->shutDown.exchange(true) && native_->owner == ::getpid()) ::shutdown(native_->fd, SHUT_RDWR);
}

bool Socket::IsShutDown() const { return native_->shutDown.load(); }

Result<Ipv4Endpoint> Socket::LocalEndpoint() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(native_->fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return LastError();
    return FromSockaddr(address);
}

// Linux's ICMP datagram socket asks for no privilege: no service is needed.
struct EchoService::Native {};

EchoService::EchoService(std::unique_ptr<Native> native) : native_(std::move(native)) {}
EchoService::~EchoService() = default;

std::unique_ptr<EchoService> EchoService::Open() { return nullptr; }

Result<int> EchoService::Echo(uint32_t, std::span<const uint8_t>, int) {
    return SocketError{SocketErrc::NotSupported, 0};
}

}  // namespace vem::platform
