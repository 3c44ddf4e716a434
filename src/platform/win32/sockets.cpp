#include "platform/sockets.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/mutex.h"
#include "platform/failure.h"
#include "platform/socket_common.h"
#include "platform/win32/socket_layer.h"
#include "platform/win32/winsock.h"
// After windows.h: the system's ICMP echo service.
#include <iphlpapi.h>
#include <icmpapi.h>

namespace vem::platform {

// A blocking Recv, Accept or Send waits on the socket's network events and
// on its own shut-down event, so that a quiet socket costs nothing and
// Shutdown() wakes every waiter at once: Winsock's shutdown does not wake a
// thread blocked in accept (Wine even refuses it on a listener), nor on every
// Windows one blocked in recv, and closing the handle under a waiter could
// let a recycled handle be read by it.
//
// Winsock keeps one event selection per socket, while a reader (Recv or
// Accept) and a writer (Send) may wait on it together. Whoever collects the
// events notes what they mean for the other side and wakes it, so neither
// loses the other's event. An event is only a reason to try the call again:
// the call itself decides, so an event noted too early costs one retry.
struct Socket::Native {
    enum Side { kReader, kWriter, kSides };

    Native(SOCKET socket, HANDLE shutDownSignal) : handle(socket), shutDownEvent(shutDownSignal) {}
    ~Native() {
        ::closesocket(handle);
        ::CloseHandle(shutDownEvent);
        if (networkEvent != WSA_INVALID_EVENT) ::WSACloseEvent(networkEvent);
        for (HANDLE wake : sideWake)
            if (wake != nullptr) ::CloseHandle(wake);
    }
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;

    bool HasSelected(long events) {
        std::lock_guard lock(eventsMutex);
        return (selectedEvents & events) == events;
    }
    bool SelectEvents(long events);
    bool AwaitEvent(Side side);

    const SOCKET handle;
    bool rawIcmp = false;
    std::atomic<bool> shutDown{false};
    const HANDLE shutDownEvent;  // manual reset: stays set for every later wait

    // One caller per side at a time: an event comes once, for one call, which
    // a second waiter of the same side would miss; and two blocks sent
    // together must not interleave when one goes out in parts.
    Mutex readerTurn;
    Mutex writerTurn;

    Mutex eventsMutex;  // guards what follows
    WSAEVENT networkEvent = WSA_INVALID_EVENT;
    long selectedEvents = 0;
    HANDLE sideWake[kSides] = {};  // auto reset
    bool sideNoted[kSides] = {};
    bool sideWaiting[kSides] = {};
};

namespace {

// A Winsock (or Win32) error in this library's words: the one place the
// Win32 half translates.
SocketErrc KindOf(int code) {
    switch (code) {
    case WSAEINPROGRESS:
    case WSAEALREADY:
        return SocketErrc::InProgress;
    case WSAEWOULDBLOCK:
        return SocketErrc::WouldBlock;
    case WSAETIMEDOUT:
        return SocketErrc::TimedOut;
    case WSAECONNREFUSED:
        return SocketErrc::Refused;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAEDISCON:
        return SocketErrc::Reset;
    case WSAENOTCONN:
    case WSAEDESTADDRREQ:
        return SocketErrc::NotConnected;
    case WSAEADDRINUSE:
        return SocketErrc::AddressInUse;
    case WSAEADDRNOTAVAIL:
        return SocketErrc::AddressNotAvailable;
    case WSAENETUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
        return SocketErrc::Unreachable;
    case WSAEACCES:
        return SocketErrc::AccessDenied;
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY:
        return SocketErrc::NoResources;
    case WSAEOPNOTSUPP:
    case WSAEPROTONOSUPPORT:
    case WSAEAFNOSUPPORT:
    case WSAESOCKTNOSUPPORT:
    case WSAVERNOTSUPPORTED:
        return SocketErrc::NotSupported;
    case WSAEINVAL:
    case WSAENOTSOCK:
    case WSAEISCONN:
    case WSAEMSGSIZE:
        return SocketErrc::InvalidArgument;
    case WSAEFAULT:
        return SocketErrc::Fault;
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
        return SocketErrc::NameNotFound;
    case WSAESHUTDOWN:
        return SocketErrc::ShutDown;
    default:
        return SocketErrc::Other;
    }
}

}  // namespace

SocketError SystemError(int code) { return SocketError{KindOf(code), code}; }

// Winsock keeps its error per thread, where GetLastError keeps the system's.
SocketError LastError() { return SystemError(::WSAGetLastError()); }

int SystemCodeOf(const SocketError& error) {
    if (error.system != 0) return error.system;
    switch (error.code) {
    case SocketErrc::None: return 0;
    case SocketErrc::InProgress: return WSAEINPROGRESS;
    case SocketErrc::WouldBlock: return WSAEWOULDBLOCK;
    case SocketErrc::TimedOut: return WSAETIMEDOUT;
    case SocketErrc::Refused: return WSAECONNREFUSED;
    case SocketErrc::Reset: return WSAECONNRESET;
    case SocketErrc::NotConnected: return WSAENOTCONN;
    case SocketErrc::AddressInUse: return WSAEADDRINUSE;
    case SocketErrc::AddressNotAvailable: return WSAEADDRNOTAVAIL;
    case SocketErrc::Unreachable: return WSAEHOSTUNREACH;
    case SocketErrc::AccessDenied: return WSAEACCES;
    case SocketErrc::NoResources: return WSAENOBUFS;
    case SocketErrc::NotSupported: return WSAESOCKTNOSUPPORT;
    case SocketErrc::InvalidArgument: return WSAEINVAL;
    case SocketErrc::Fault: return WSAEFAULT;
    case SocketErrc::NameNotFound: return WSAHOST_NOT_FOUND;
    case SocketErrc::ShutDown: return WSAESHUTDOWN;
    case SocketErrc::Other: break;
    }
    return WSAENETDOWN;
}

void SetSystemError(int code) { ::WSASetLastError(code); }

namespace {

// Why a wait on a socket's events gave up: its shut-down, or the wait failed.
SocketError WhyStopped(const Socket::Native& native) { return native.shutDown.load() ? kShutDown : LastError(); }

constexpr WORD kSocketLayerVersion = 514;  // 2.2
std::atomic<WORD> requested_version{kSocketLayerVersion};

// A socket has one selection, shared by its reader and its writer: FD_WRITE
// is in it from the start, for a Send that finds no room while Recv waits.
constexpr long kConnectedEvents = FD_READ | FD_WRITE | FD_CLOSE;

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

}  // namespace

namespace win32 {
void FailSocketLayerStartForTesting() { requested_version.store(0); }
}  // namespace win32

Result<> StartSocketLayer() {
    WSADATA data;
    // WSAStartup answers with its error rather than leaving it for WSAGetLastError.
    if (const int status = ::WSAStartup(requested_version.load(), &data); status != 0) return SystemError(status);
    return Done{};
}

void CleanupSocketLayer() { ::WSACleanup(); }

uint32_t ParseIpv4(const std::string& text) { return DottedAddress(text); }

std::string FormatIpv4(uint32_t address) { return DottedText(address); }

Result<uint32_t> ResolveHost(const std::string& name) {
    const hostent* found = ::gethostbyname(name.c_str());
    if (found == nullptr) return LastError();
    if (found->h_addrtype != AF_INET || found->h_addr_list[0] == nullptr) return SocketError{SocketErrc::NameNotFound, 0};
    uint32_t address;
    std::memcpy(&address, found->h_addr_list[0], sizeof address);
    return address;
}

// Made by the first Recv or Accept (or a Send that finds no room), not at
// Open: most sockets (the probe's, the wake-up connects) never wait, and
// until then a socket keeps the blocking mode its user set.
bool Socket::Native::SelectEvents(long events) {
    std::lock_guard lock(eventsMutex);
    if ((selectedEvents & events) == events) return true;
    if (networkEvent == WSA_INVALID_EVENT) {
        networkEvent = ::WSACreateEvent();
        if (networkEvent == WSA_INVALID_EVENT) return false;
    }
    for (HANDLE& wake : sideWake) {
        if (wake == nullptr) wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (wake == nullptr) return false;
    }
    // Events already due when the selection is made are recorded at once.
    if (::WSAEventSelect(handle, networkEvent, selectedEvents | events) != 0) return false;
    selectedEvents |= events;
    return true;
}

// Waits until an event may let this side's call go on: true, or false once
// shut down or when the wait fails.
bool Socket::Native::AwaitEvent(Side side) {
    const Side other = side == kReader ? kWriter : kReader;
    for (;;) {
        {
            std::lock_guard lock(eventsMutex);
            WSANETWORKEVENTS events{};
            // Reads and clears the record and resets the event in one step.
            if (::WSAEnumNetworkEvents(handle, networkEvent, &events) != 0) return false;
            // FD_CLOSE comes once and concerns both sides.
            if ((events.lNetworkEvents & (FD_READ | FD_ACCEPT | FD_CLOSE)) != 0) sideNoted[kReader] = true;
            if ((events.lNetworkEvents & (FD_WRITE | FD_CLOSE)) != 0) sideNoted[kWriter] = true;
            // The other side may be about to wait on the event just reset.
            if (sideNoted[other] && sideWaiting[other]) ::SetEvent(sideWake[other]);
            sideWaiting[side] = !sideNoted[side];
            if (sideNoted[side]) {
                sideNoted[side] = false;
                return true;
            }
        }
        // The shut-down event first: it wins when several are set.
        const HANDLE signals[] = {shutDownEvent, networkEvent, sideWake[side]};
        const DWORD woken = ::WaitForMultipleObjects(3, signals, FALSE, INFINITE);
        if (woken == WAIT_OBJECT_0 || woken >= WAIT_OBJECT_0 + 3) {
            std::lock_guard lock(eventsMutex);
            sideWaiting[side] = false;
            return false;
        }
    }
}

namespace {

// The handle with its shut-down event, or null (the handle closed, and
// failure saying why) when the system gives no event.
std::unique_ptr<Socket::Native> NewNative(SOCKET handle, SocketError& failure) {
    const HANDLE shutDownEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (shutDownEvent == nullptr) {
        failure = SystemError(static_cast<int>(::GetLastError()));
        ::closesocket(handle);
        return nullptr;
    }
    return std::make_unique<Socket::Native>(handle, shutDownEvent);
}

}  // namespace

Socket::Socket(std::unique_ptr<Native> native) : native_(std::move(native)) {}

Socket::~Socket() = default;

Result<SocketPtr> Socket::Open(SocketKind kind) {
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
    if (handle == INVALID_SOCKET) return LastError();
    SocketError failure;
    auto native = NewNative(handle, failure);
    if (!native) return failure;
    native->rawIcmp = kind == SocketKind::Icmp;
    return SocketPtr(new Socket(std::move(native)));
}

bool Socket::IsRawIcmp() const { return native_->rawIcmp; }

Result<> Socket::Connect(const Ipv4Endpoint& to) {
    const sockaddr_in address = ToSockaddr(to);
    if (::connect(native_->handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return LastError();
    return Done{};
}

Result<> Socket::StartConnect(const Ipv4Endpoint& to) {
    if (Result<> nonBlocking = SetBlocking(false); !nonBlocking) return nonBlocking;
    const sockaddr_in address = ToSockaddr(to);
    if (::connect(native_->handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return Done{};
    // Winsock says "would block" where POSIX says "in progress".
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return SocketError{SocketErrc::InProgress, error};
    return SystemError(error);
}

Result<> Socket::WaitConnected(int timeoutMs) {
    bool failed = false;
    const int ready = SelectOne(native_->handle, false, timeoutMs, &failed);
    if (ready < 0) return LastError();
    if (ready == 0) return kTimedOut;
    if (const SocketError outcome = ConnectOutcome(native_->handle); outcome.code != SocketErrc::None) return outcome;
    // In the error set with no error recorded: failed, for no reason the system gives.
    if (failed) return SocketError{SocketErrc::Other, 0};
    return Done{};
}

namespace {

// One select over pending connects, write and error sets: a refused attempt
// shows only in the error set on Winsock. Result as WaitConnectStates.
Result<int> WaitConnects(std::span<const SOCKET> handles, int timeoutMs, std::vector<ConnectState>& states,
                         std::vector<SocketError>* failures) {
    states.assign(handles.size(), ConnectState::Pending);
    if (failures != nullptr) failures->assign(handles.size(), SocketError{});
    SocketSet writable(handles.size());
    SocketSet failed(handles.size());
    for (const SOCKET handle : handles) {
        writable.Add(handle);
        failed.Add(handle);
    }
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (::select(0, nullptr, writable.Get(), failed.Get(), timeoutMs < 0 ? nullptr : &limit) < 0) return LastError();
    const auto ready = writable.Members();
    const auto refused = failed.Members();
    int decided = 0;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        const bool isReady = ready.count(handles[i]) != 0;
        const bool isRefused = refused.count(handles[i]) != 0;
        if (!isReady && !isRefused) continue;
        ++decided;
        const SocketError outcome = ConnectOutcome(handles[i]);
        const bool established = isReady && !isRefused && outcome.code == SocketErrc::None;
        states[i] = established ? ConnectState::Established : ConnectState::Failed;
        if (!established && failures != nullptr)
            (*failures)[i] = outcome.code != SocketErrc::None ? outcome : SocketError{SocketErrc::Other, 0};
    }
    return decided;
}

}  // namespace

Result<int> Socket::WaitConnectStates(std::span<Socket* const> sockets, int timeoutMs,
                                      std::vector<ConnectState>& states, std::vector<SocketError>* failures) {
    std::vector<SOCKET> handles;
    for (Socket* socket : sockets) handles.push_back(socket->native_->handle);
    return WaitConnects(handles, timeoutMs, states, failures);
}

Result<> Socket::SetBlocking(bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    if (::ioctlsocket(native_->handle, FIONBIO, &nonBlocking) != 0) return LastError();
    return Done{};
}

Result<> Socket::Bind(const Ipv4Endpoint& at) {
    const BOOL on = TRUE;
    // Winsock lets a socket with SO_REUSEADDR bind over a port another
    // process is listening on and take its connections; an exclusive port
    // refuses that. A second listener of our own is refused as before.
    const bool exclusive = ::setsockopt(native_->handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                                        reinterpret_cast<const char*>(&on), sizeof on) == 0;
    const sockaddr_in address = ToSockaddr(at);
    const bool bound = ::bind(native_->handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const SocketError failure = bound ? SocketError{} : LastError();  // before the next call replaces it
    // After the bind, as the server has always done, where the port is not
    // exclusive (the two options exclude each other): set first, it would let
    // a second listener take a port that is in use.
    if (!exclusive)
        (void)::setsockopt(native_->handle, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    if (!bound) return failure;
    return Done{};
}

Result<> Socket::Listen(int backlog) {
    if (::listen(native_->handle, backlog) != 0) return LastError();
    return Done{};
}

int Socket::MaxBacklog() { return SOMAXCONN; }

Result<SocketPtr> Socket::Accept(Ipv4Endpoint* peer) {
    std::lock_guard turn(native_->readerTurn);
    // Non-blocking from here on, so that a connection withdrawn between the
    // event and the accept cannot leave Accept blocked out of the wait.
    if (!native_->SelectEvents(FD_ACCEPT)) return LastError();
    for (;;) {
        if (IsShutDown()) return kShutDown;
        sockaddr_in address{};
        int length = sizeof address;
        const SOCKET handle = ::accept(native_->handle, reinterpret_cast<sockaddr*>(&address), &length);
        if (handle == INVALID_SOCKET) {
            const int error = ::WSAGetLastError();
            if (error == WSAECONNRESET) continue;  // withdrawn before it was taken
            if (error != WSAEWOULDBLOCK) return SystemError(error);
            if (!native_->AwaitEvent(Native::kReader)) return WhyStopped(*native_);
            continue;
        }
        SocketError failure;
        auto native = NewNative(handle, failure);
        if (!native) return failure;
        SocketPtr accepted(new Socket(std::move(native)));
        if (IsShutDown()) return kShutDown;
        // An accepted socket inherits the listener's event selection, and with
        // it the non-blocking mode: it starts as a plain blocking socket.
        if (::WSAEventSelect(handle, nullptr, 0) != 0) return LastError();
        if (Result<> blocking = accepted->SetBlocking(true); !blocking) return blocking.error();
        if (peer != nullptr) *peer = FromSockaddr(address);
        return accepted;
    }
}

namespace {

// The whole block, waiting for room while the socket is non-blocking: a
// send that goes out in part is carried on until the block is out, the send
// fails or the socket is shut down. What went before a failure counts, as on
// POSIX.
Result<int> SendAll(Socket::Native& native, const char* bytes, int length, const sockaddr* to, int toLength,
                    bool* waited) {
    std::lock_guard turn(native.writerTurn);
    if (waited != nullptr) *waited = false;
    int done = 0;
    const auto stopped = [&done](const SocketError& why) { return done > 0 ? Result<int>(done) : Result<int>(why); };
    do {
        const int sent = to == nullptr ? ::send(native.handle, bytes + done, length - done, 0)
                                       : ::sendto(native.handle, bytes + done, length - done, 0, to, toLength);
        if (sent != SOCKET_ERROR) {
            done += sent;
            continue;
        }
        const int error = ::WSAGetLastError();
        if (error != WSAEWOULDBLOCK) return stopped(SystemError(error));
        if (native.shutDown.load()) return stopped(kShutDown);
        if (waited != nullptr) *waited = true;
        // A socket that StartConnect left non-blocking may have no selection
        // yet; FD_WRITE is then due only after a send refused under one.
        const bool fresh = !native.HasSelected(kConnectedEvents);
        if (!native.SelectEvents(kConnectedEvents)) return stopped(LastError());
        if (!fresh && !native.AwaitEvent(Socket::Native::kWriter)) return stopped(WhyStopped(native));
    } while (done < length);
    return done;
}

}  // namespace

Result<int> Socket::Send(const void* data, std::size_t length, bool* waited) {
    return SendAll(*native_, static_cast<const char*>(data), Length(length), nullptr, 0, waited);
}

Result<int> Socket::SendTo(const void* data, std::size_t length, const Ipv4Endpoint& to) {
    const sockaddr_in address = ToSockaddr(to);
    return SendAll(*native_, static_cast<const char*>(data), Length(length),
                   reinterpret_cast<const sockaddr*>(&address), sizeof address, nullptr);
}

Result<int> Socket::Recv(void* buffer, std::size_t capacity) {
    std::lock_guard turn(native_->readerTurn);
    if (IsShutDown()) return kShutDown;
    if (!native_->SelectEvents(kConnectedEvents)) return LastError();
    for (;;) {
        const int received = ::recv(native_->handle, static_cast<char*>(buffer), Length(capacity), 0);
        // A shut-down socket reads as end of stream; for the caller it is an error.
        if (received != SOCKET_ERROR) {
            if (received == 0 && IsShutDown()) return kShutDown;
            return received;
        }
        const int error = ::WSAGetLastError();
        if (error != WSAEWOULDBLOCK) return IsShutDown() ? kShutDown : SystemError(error);
        if (!native_->AwaitEvent(Native::kReader)) return WhyStopped(*native_);
        if (IsShutDown()) return kShutDown;
    }
}

Result<int> Socket::RecvFrom(void* buffer, std::size_t capacity, Ipv4Endpoint* from) {
    std::lock_guard turn(native_->readerTurn);
    if (IsShutDown()) return kShutDown;
    sockaddr_in address{};
    int length = sizeof address;
    const int received = ::recvfrom(native_->handle, static_cast<char*>(buffer), Length(capacity), 0,
                                    reinterpret_cast<sockaddr*>(&address), &length);
    if (received == SOCKET_ERROR) return LastError();
    if (from != nullptr) *from = FromSockaddr(address);
    return received;
}

Result<int> Socket::WaitReadable(int timeoutMs) {
    const int ready = SelectOne(native_->handle, true, timeoutMs);
    if (ready < 0) return LastError();
    return ready;
}

void Socket::Shutdown() {
    if (native_->shutDown.exchange(true)) return;
    ::SetEvent(native_->shutDownEvent);
    ::shutdown(native_->handle, SD_BOTH);
}

bool Socket::IsShutDown() const { return native_->shutDown.load(); }

Result<Ipv4Endpoint> Socket::LocalEndpoint() const {
    sockaddr_in address{};
    int length = sizeof address;
    if (::getsockname(native_->handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) return LastError();
    return FromSockaddr(address);
}

namespace {

// The echo service's word that no reply came: an IP status (timed out, the
// unreachable family, and the network's other reports), or the system's own
// errors for an unreachable network, host, protocol or port, which newer
// systems give in its place. Anything else is the service failing.
bool NoReplyCame(DWORD error) {
    if (error >= IP_STATUS_BASE && error <= IP_GENERAL_FAILURE) return true;
    switch (error) {
    case ERROR_NETWORK_UNREACHABLE:
    case ERROR_HOST_UNREACHABLE:
    case ERROR_PROTOCOL_UNREACHABLE:
    case ERROR_PORT_UNREACHABLE:
        return true;
    default:
        return false;
    }
}

}  // namespace

struct EchoService::Native {
    explicit Native(HANDLE service) : handle(service) {}
    ~Native() { ::IcmpCloseHandle(handle); }
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;

    const HANDLE handle;
};

EchoService::EchoService(std::unique_ptr<Native> native) : native_(std::move(native)) {}
EchoService::~EchoService() = default;

std::unique_ptr<EchoService> EchoService::Open() {
    const HANDLE handle = ::IcmpCreateFile();
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    return std::unique_ptr<EchoService>(new EchoService(std::make_unique<Native>(handle)));
}

Result<int> EchoService::Echo(uint32_t address, std::span<const uint8_t> data, int timeoutMs) {
    // IcmpSendEcho reads the data through a pointer it does not declare const.
    std::vector<unsigned char> request(data.begin(), data.end());
    // Room for a reply with its data and an error report quoting the request,
    // and the status block that newer systems keep behind the replies.
    std::vector<ICMP_ECHO_REPLY> replies(4 + (request.size() + 64) / sizeof(ICMP_ECHO_REPLY));
    const DWORD count =
        ::IcmpSendEcho(native_->handle, address, request.data(), static_cast<WORD>(request.size()), nullptr,
                       replies.data(), static_cast<DWORD>(replies.size() * sizeof(ICMP_ECHO_REPLY)),
                       static_cast<DWORD>(timeoutMs));
    if (count == 0) {
        const DWORD error = ::GetLastError();
        if (NoReplyCame(error)) return 0;
        return SystemError(static_cast<int>(error));
    }
    for (DWORD i = 0; i < count && i < replies.size(); ++i)
        if (replies[i].Status == IP_SUCCESS && replies[i].Address == address) return 1;
    return 0;
}

}  // namespace vem::platform
