// vemtcpip for C++17 and later: the C interface of vemtcpip.h behind a
// Library, its Client and Server endpoints, callbacks that may capture, and
// a wait for an answer. Header-only; it calls nothing but the 23 functions.
//
//     vemtcpip::Library lib;
//     vemtcpip::Options options;
//     options.timeout_ms = 1000;
//     options.retries = 3;
//     options.on_state = [](const vemtcpip::State& s) { std::puts(s.text.c_str()); };
//     vemtcpip::Client scale = lib.client("127.0.0.1", 4001, options);
//     scale.connect();
//     if (auto answer = scale.ask("W\r\n", std::chrono::seconds(5))) std::puts(answer->data.c_str());
//
// Errors follow the Python package: a call that could not do what it was
// asked throws (the object it would give, or the state it would make, is of
// no use); a call after which the library carries on gives its result (a
// failed send is still kept and re-sent; disconnect and close tidy up and
// never throw).
#ifndef VEMTCPIP_HPP
#define VEMTCPIP_HPP

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>
#if (__cplusplus >= 202002L || (defined(_MSVC_LANG) && _MSVC_LANG >= 202002L)) && __has_include(<span>)
#include <span>
#endif

#include "vemtcpip.h"

// How many endpoints may be open at once through this header: the library
// calls back through plain function pointers with no user context, so each
// open endpoint takes one of this many pairs of generated callbacks.
#ifndef VEMTCPIP_HPP_MAX_ENDPOINTS
#define VEMTCPIP_HPP_MAX_ENDPOINTS 256
#endif

namespace vemtcpip {

// ---- errors -------------------------------------------------------------

// Base of what this header throws besides std::invalid_argument (arguments
// that are wrong before the library is asked) and std::bad_alloc.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// AddSocketInfo refused the endpoint: for a client, its scale did not accept a probe.
class RegistrationError : public Error {
public:
    using Error::Error;
};

// Connect did not give 1: result() is 0 (nothing to connect) or -1 (refused, failed).
class ConnectError : public Error {
public:
    ConnectError(const std::string& message, int result) : Error(message), result_(result) {}
    int result() const noexcept { return result_; }

private:
    int result_;
};

// A send that reached no connection: the client is not connected, or the
// server has no scale under that address.
class NotConnectedError : public Error {
public:
    using Error::Error;
};

// ---- reports ------------------------------------------------------------

// One block of bytes that a scale sent.
struct Received {
    std::string data;     // the bytes, of any value (NUL included)
    std::string address;  // the client's own address, or the address of the server's scale
    uint8_t comm_type = 0;  // VEM_COMM_CLIENT, or VEM_COMM_PEER from a scale of a server
    uint8_t command = 0;
    uint16_t param = 0;
    uint16_t id = 0;
    uint16_t tag1 = 0;
    uint16_t tag2 = 0;
    std::array<uint32_t, 4> dw_tags{};
};

// One state report: code and text, e.g. 8 and "Retry Over", or 12 and "127.0.0.7:40123".
struct State {
    uint16_t code = 0;
    std::string text;
    std::string address;  // the endpoint's own address
    uint16_t id = 0;
    uint16_t tag1 = 0;
    uint16_t tag2 = 0;
};

using ReceiveHandler = std::function<void(const Received&)>;

// A state callback: returns bool (counted for "Retry Over" only: true
// acknowledges it, false has it reported again on the next pass of about a
// millisecond) or nothing (acknowledges).
class StateHandler {
public:
    StateHandler() = default;
    StateHandler(std::nullptr_t) {}
    template <typename F, typename = std::enable_if_t<std::is_invocable_v<F&, const State&> &&
                                                      !std::is_same_v<std::decay_t<F>, StateHandler>>>
    StateHandler(F f) {
        if constexpr (std::is_void_v<std::invoke_result_t<F&, const State&>>) {
            call_ = [f = std::move(f)](const State& state) mutable {
                f(state);
                return true;
            };
        } else {
            call_ = [f = std::move(f)](const State& state) mutable { return static_cast<bool>(f(state)); };
        }
    }
    explicit operator bool() const noexcept { return static_cast<bool>(call_); }
    bool operator()(const State& state) const { return call_(state); }

private:
    std::function<bool(const State&)> call_;
};

// What an endpoint is opened with: set the members that matter, leave the
// rest. (Designated initializers work in C++20, but GCC 12's -Wextra warns
// of every member they leave out.)
struct Options {
    uint16_t timeout_ms = 0;  // answer time-out; with retries, arms the re-sends
    uint16_t retries = 0;     // re-sends before "Retry Over"
    uint8_t socket_type = VEM_SOCKET_STREAM;
    uint8_t command = 0;  // the endpoint's default command byte
    uint16_t id = 0;
    uint16_t tag1 = 0;
    uint16_t tag2 = 0;
    std::array<uint32_t, 4> dw_tags{};
    std::string user_text;
    ReceiveHandler on_receive;  // every block received, on the library's threads
    StateHandler on_state;      // every state report, on the thread that made it
};

// How one block is sent: its command byte and wParam.
struct SendOptions {
    uint8_t command = 0;  // VEM_COMMAND_LONG for more than 65535 bytes (clients)
    uint16_t param = 0;
};

class Library;
class Client;
class Server;

namespace detail {

// Dotted IPv4 text, as the library keys endpoints by: four numbers 0 to 255.
inline bool IsDotted(std::string_view text) {
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        std::size_t digits = 0;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || value > 255) return false;
        if (++parts < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    return i == text.size();
}

inline std::string Dotted(std::string_view text, const char* what) {
    if (!IsDotted(text))
        throw std::invalid_argument(std::string(what) + " \"" + std::string(text) +
                                    "\" is not a dotted IPv4 address (such as 127.0.0.1)");
    return std::string(text);
}

inline std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

inline Received ReceivedFrom(const DATA_INFO& info) {
    Received r;
    if (info.pData && info.wLength) r.data.assign(static_cast<const char*>(info.pData), info.wLength);
    r.address = Text(info.szIP);
    r.comm_type = info.btCommType;
    r.command = info.btCommand;
    r.param = info.wParam;
    r.id = info.wID;
    r.tag1 = info.wTag1;
    r.tag2 = info.wTag2;
    r.dw_tags = {info.dwTag1, info.dwTag2, info.dwTag3, info.dwTag4};
    return r;
}

inline State StateFrom(const DATA_INFO& info) {
    State s;
    if (const auto* state = static_cast<const STATE_DATA*>(info.pData)) {
        s.code = state->wStateCode;
        s.text = Text(state->pszStateText);
    }
    s.address = Text(info.szIP);
    s.id = info.wID;
    s.tag1 = info.wTag1;
    s.tag2 = info.wTag2;
    return s;
}

// A callback must not throw into the library (it is a C function pointer):
// what escapes one is told on stderr and goes no further.
inline void ReportEscaped(const char* where) noexcept {
    try {
        throw;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vemtcpip: exception in the %s: %s\n", where, error.what());
    } catch (...) {
        std::fprintf(stderr, "vemtcpip: exception in the %s\n", where);
    }
}

// What one open endpoint shares with its callbacks and its owners.
struct Endpoint {
    uint8_t comm_type = 0;
    std::string address;
    uint16_t port = 0;
    std::string user_text;  // the library keeps the pointer for GetSocketInfo
    ReceiveHandler on_receive;
    StateHandler on_state;
    SOCKET_INFO info{};
    std::size_t slot = 0;
    std::atomic<bool> open{false};

    // One ask() at a time waits for the first block after its send.
    std::mutex ask_lock;
    std::mutex answer_lock;
    std::condition_variable answer_changed;
    bool waiting = false;
    bool retry_over = false;
    std::optional<Received> answer;

    void Receive(const DATA_INFO& record) noexcept {
        try {
            Received report = ReceivedFrom(record);
            if (on_receive) {
                try {
                    on_receive(report);
                } catch (...) {
                    ReportEscaped("receive callback");
                }
            }
            std::lock_guard<std::mutex> hold(answer_lock);
            if (waiting && !answer) {
                answer = std::move(report);
                answer_changed.notify_all();
            }
        } catch (...) {
            ReportEscaped("receive report");
        }
    }

    int StateReport(const DATA_INFO& record) noexcept {
        bool acknowledged = true;
        try {
            State report = StateFrom(record);
            if (on_state) {
                try {
                    acknowledged = on_state(report);
                } catch (...) {
                    // A failing callback must not have "Retry Over" repeated every millisecond.
                    ReportEscaped("state callback");
                    acknowledged = true;
                }
            }
            if (report.code == VEM_STATE_RETRY_OVER) {
                std::lock_guard<std::mutex> hold(answer_lock);
                if (waiting) {
                    retry_over = true;
                    answer_changed.notify_all();
                }
            }
        } catch (...) {
            ReportEscaped("state report");
        }
        return acknowledged ? 1 : 0;
    }
};

// The open endpoints by slot, and the endpoints by address and type. Made
// once and never destroyed: a library thread may still report while the
// host's statics are being destroyed at exit, and must find this intact.
// `lock` is never held across a call into the library, so a callback that
// looks its endpoint up never waits for a thread that is inside it;
// `server_lock` is, around SetSocketInfo, and is taken before `lock`.
struct Registry {
    std::mutex lock;
    std::array<std::shared_ptr<Endpoint>, VEMTCPIP_HPP_MAX_ENDPOINTS> slots;
    std::size_t next_slot = 0;
    std::set<std::pair<std::string, uint8_t>> keys;
    std::mutex server_lock;
    const Endpoint* current_server = nullptr;  // the server the library takes type-5 calls to
};

inline Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

inline std::shared_ptr<Endpoint> At(std::size_t slot) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.slots[slot];
}

// The copy taken here keeps the callbacks alive until the call returns, even
// when the endpoint is closed from inside it.
template <std::size_t Slot>
int VEMTCPIP_CALL ReceiveAt(DATA_INFO info) {
    if (auto endpoint = At(Slot)) endpoint->Receive(info);
    return 0;
}

template <std::size_t Slot>
int VEMTCPIP_CALL StateAt(DATA_INFO info) {
    auto endpoint = At(Slot);
    return endpoint ? endpoint->StateReport(info) : 1;
}

template <std::size_t... Slot>
constexpr std::array<RECV_PROC, sizeof...(Slot)> ReceiveTable(std::index_sequence<Slot...>) {
    return {{&ReceiveAt<Slot>...}};
}

template <std::size_t... Slot>
constexpr std::array<STATE_PROC, sizeof...(Slot)> StateTable(std::index_sequence<Slot...>) {
    return {{&StateAt<Slot>...}};
}

inline constexpr auto kReceiveProcs = ReceiveTable(std::make_index_sequence<VEMTCPIP_HPP_MAX_ENDPOINTS>());
inline constexpr auto kStateProcs = StateTable(std::make_index_sequence<VEMTCPIP_HPP_MAX_ENDPOINTS>());

inline std::shared_ptr<Endpoint> Make(uint8_t comm_type, std::string_view address, uint16_t port,
                                      Options options) {
    auto e = std::make_shared<Endpoint>();
    e->comm_type = comm_type;
    e->address = Dotted(address, "address");
    e->port = port;
    e->user_text = std::move(options.user_text);
    e->on_receive = std::move(options.on_receive);
    e->on_state = std::move(options.on_state);
    SOCKET_INFO& info = e->info;
    info.wID = options.id;
    info.szIP = e->address.data();
    info.wPort = port;
    info.wTag1 = options.tag1;
    info.wTag2 = options.tag2;
    info.wTimeOut = options.timeout_ms;
    info.wRetryCount = options.retries;
    info.btCommType = comm_type;
    info.btNotifyMode = VEM_NOTIFY_CALLBACK;
    info.btSocketType = options.socket_type;
    info.btCommand = options.command;
    info.szUserText = e->user_text.data();
    info.dwTag1 = options.dw_tags[0];
    info.dwTag2 = options.dw_tags[1];
    info.dwTag3 = options.dw_tags[2];
    info.dwTag4 = options.dw_tags[3];
    return e;
}

// Claims the address and a slot; the endpoint reports through that slot from
// the moment it is registered.
inline void Claim(const std::shared_ptr<Endpoint>& e) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    if (r.keys.count({e->address, e->comm_type}))
        throw std::invalid_argument("an endpoint of type " + std::to_string(e->comm_type) + " is already open for " +
                                    e->address + ": the library knows endpoints by address alone");
    // Round the table, so that a slot just let go is the last to be taken again.
    for (std::size_t tried = 0; tried < r.slots.size(); ++tried) {
        const std::size_t slot = (r.next_slot + tried) % r.slots.size();
        if (r.slots[slot]) continue;
        r.slots[slot] = e;
        r.next_slot = (slot + 1) % r.slots.size();
        r.keys.insert({e->address, e->comm_type});
        e->slot = slot;
        e->info.RecvProc = kReceiveProcs[slot];
        e->info.StateProc = kStateProcs[slot];
        return;
    }
    throw Error("more than " + std::to_string(r.slots.size()) +
                " endpoints open at once (VEMTCPIP_HPP_MAX_ENDPOINTS)");
}

inline void Release(const Endpoint& e) noexcept {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> server(r.server_lock);
    if (r.current_server == &e) r.current_server = nullptr;
    std::lock_guard<std::mutex> hold(r.lock);
    if (r.slots[e.slot].get() == &e) r.slots[e.slot].reset();
    r.keys.erase({e.address, e.comm_type});
}

// The record to pass, once the library will find this endpoint by it: the
// library takes most calls of type 5 to the server registered or re-set
// last, so a server makes itself that one first.
inline SOCKET_INFO Ready(Endpoint& e) {
    if (!e.open.load()) throw Error(e.address + " is closed");
    if (e.comm_type == VEM_COMM_SERVER) {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> hold(r.server_lock);
        if (r.current_server != &e) {
            SetSocketInfo(e.address.c_str(), 0, e.info);
            r.current_server = &e;
        }
    }
    return e.info;
}

inline void MadeCurrent(const Endpoint& e) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.server_lock);
    r.current_server = &e;
}

inline bool Close(Endpoint& e) noexcept {
    if (!e.open.load()) return false;
    SOCKET_INFO info{};
    try {
        info = Ready(e);
    } catch (...) {
        return false;
    }
    if (!e.open.exchange(false)) return false;
    // No lock held: the library waits here for the endpoint's threads, which
    // may be in callbacks that call in.
    const bool removed = DeleteSocketInfo(info) == 1;
    Release(e);
    return removed;
}

inline int Send(Endpoint& e, std::string_view to, const void* data, std::size_t size, SendOptions how) {
    const bool long_send = how.command == VEM_COMMAND_LONG && e.comm_type == VEM_COMM_CLIENT;
    if (size > 0xFFFF && !long_send)
        throw std::invalid_argument("more than 65535 bytes need command VEM_COMMAND_LONG (clients only)");
    if (size > 0xFFFFFFFFu) throw std::invalid_argument("more than 4 GiB in one send");
    std::string address(to);
    DATA_INFO record{};
    record.szIP = address.data();
    record.btCommType = e.comm_type;
    record.btCommand = how.command;
    record.wParam = how.param;
    record.wLength = static_cast<uint16_t>(size & 0xFFFF);
    record.dwLength = static_cast<uint32_t>(size);
    record.pData = const_cast<void*>(data);  // the library only reads it
    Ready(e);
    const int sent = SendData(record);
    if (sent == 0 && size > 0) throw NotConnectedError("nothing was sent to " + address + ": not connected");
    return sent;
}

}  // namespace detail

// ---- endpoints ------------------------------------------------------------

// What clients and servers share: move-only ownership of one registration,
// closed (DeleteSocketInfo) when the owner goes. A moved-from endpoint
// throws Error from every call but close(), closed() and disconnect(); a
// closed one from every call but those, address() and port().
class Endpoint {
public:
    Endpoint(Endpoint&&) noexcept = default;
    Endpoint& operator=(Endpoint&& other) noexcept {
        if (this != &other) {
            close();
            e_ = std::move(other.e_);
        }
        return *this;
    }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;
    ~Endpoint() { close(); }

    const std::string& address() const { return state().address; }
    uint16_t port() const { return state().port; }
    bool closed() const noexcept { return !e_ || !e_->open.load(); }

    // Connect: a client connects ("OnConnect"), a server listens ("OnListen").
    // ConnectError when the library gives anything but 1.
    void connect() {
        const int result = ::Connect(ready());
        if (result != 1)
            throw ConnectError("Connect of " + e_->address + ":" + std::to_string(e_->port) + " gave " +
                                   std::to_string(result),
                               result);
    }

    bool connected() { return ::GetConnected(ready()) == 1; }

    // The library's result, never thrown: VEM_WAIT_ENDED (or 1 for a server)
    // done, VEM_WAIT_TIMEOUT a worker thread did not end in time,
    // VEM_WAIT_FAILED waiting for it failed; 0 when closed.
    int disconnect() noexcept {
        if (closed()) return 0;
        try {
            return ::Disconnect(ready());
        } catch (...) {
            return 0;
        }
    }

    // Stops and unregisters the endpoint; safe twice and from the endpoint's
    // own callbacks. True when the library removed it.
    bool close() noexcept { return e_ ? detail::Close(*e_) : false; }

    int timeout_ms() { return ::GetTimeOut(ready()); }
    bool set_timeout_ms(uint16_t value) {
        ready();
        e_->info.wTimeOut = value;
        return ::SetTimeOut(ready()) == 1;
    }
    int retries() { return ::GetRetryCount(ready()); }
    bool set_retries(uint16_t value) {
        ready();
        e_->info.wRetryCount = value;
        return ::SetRetryCount(ready()) == 1;
    }

protected:
    explicit Endpoint(std::shared_ptr<detail::Endpoint> e) : e_(std::move(e)) {}

    const detail::Endpoint& state() const {
        if (!e_) throw Error("the endpoint was moved from");
        return *e_;
    }

    SOCKET_INFO ready() {
        state();
        return detail::Ready(*e_);
    }

    std::shared_ptr<detail::Endpoint> e_;

    friend class Library;
};

// A client endpoint (type 1): the library connects to a scale. Opening it
// probes the scale (one TCP connection, up to a second): RegistrationError
// when it does not accept one.
class Client : public Endpoint {
public:
    // The bytes sent, or -1 for a failed send that the library still keeps
    // and re-sends ("Retry", "Retry Over" tell the rest). NotConnectedError
    // when the client is not connected.
    int send(const void* data, std::size_t size, SendOptions how = {}) {
        if (!e_) throw Error("the endpoint was moved from");
        return detail::Send(*e_, e_->address, data, size, how);
    }
    int send(std::string_view bytes, SendOptions how = {}) { return send(bytes.data(), bytes.size(), how); }
#if defined(__cpp_lib_span) && __cpp_lib_span >= 202002L
    int send(std::span<const std::byte> bytes, SendOptions how = {}) { return send(bytes.data(), bytes.size(), how); }
#endif

    // Sends and waits for the first block the scale sends after it: that
    // block, or nothing when "Retry Over" came first or `within` passed.
    // Every block still reaches on_receive. Not from this client's own
    // receive callback: the answer comes on the very thread that would wait.
    template <typename Rep, typename Period>
    std::optional<Received> ask(std::string_view question, std::chrono::duration<Rep, Period> within,
                                SendOptions how = {}) {
        if (!e_) throw Error("the endpoint was moved from");
        detail::Endpoint& e = *e_;
        std::lock_guard<std::mutex> one_at_a_time(e.ask_lock);
        {
            std::lock_guard<std::mutex> hold(e.answer_lock);
            e.waiting = true;
            e.retry_over = false;
            e.answer.reset();
        }
        struct Done {
            detail::Endpoint& e;
            ~Done() {
                std::lock_guard<std::mutex> hold(e.answer_lock);
                e.waiting = false;
            }
        } done{e};
        send(question, how);
        std::unique_lock<std::mutex> hold(e.answer_lock);
        e.answer_changed.wait_for(hold, within, [&] { return e.answer.has_value() || e.retry_over; });
        std::optional<Received> answer = std::move(e.answer);
        e.answer.reset();
        return answer;
    }

private:
    explicit Client(std::shared_ptr<detail::Endpoint> e) : Endpoint(std::move(e)) {}
    friend class Library;
};

// A server endpoint (type 5): the library listens and accepts scales. Each
// accepted scale is reported with code 12 and "address:port"; what it sends
// comes to on_receive with comm_type VEM_COMM_PEER and its address.
class Server : public Endpoint {
public:
    // To the accepted scale with address `to`: the bytes sent, -1 when its
    // connection is gone. NotConnectedError when no such scale is connected.
    int send_to(std::string_view to, const void* data, std::size_t size) {
        if (!e_) throw Error("the endpoint was moved from");
        return detail::Send(*e_, detail::Dotted(to, "scale address"), data, size, {});
    }
    int send_to(std::string_view to, std::string_view bytes) { return send_to(to, bytes.data(), bytes.size()); }
#if defined(__cpp_lib_span) && __cpp_lib_span >= 202002L
    int send_to(std::string_view to, std::span<const std::byte> bytes) {
        return send_to(to, bytes.data(), bytes.size());
    }
#endif

private:
    explicit Server(std::shared_ptr<detail::Endpoint> e) : Endpoint(std::move(e)) {}
    friend class Library;
};

// ---- the library ------------------------------------------------------------

// The library in this process, and the endpoints opened through this object:
// destroying it closes those still open. The library has one registry per
// process, so an address is open once per type across every Library.
class Library {
public:
    Library() : opened_(std::make_unique<Opened>()) {}
    Library(Library&&) noexcept = default;
    Library& operator=(Library&& other) noexcept {
        if (this != &other) {
            close_all();
            opened_ = std::move(other.opened_);
        }
        return *this;
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() { close_all(); }

    // Registers a client; RegistrationError when its scale does not accept
    // the probe, std::invalid_argument for an address that is not dotted
    // IPv4 text or that is already open.
    Client client(std::string_view address, uint16_t port, Options options = {}) {
        return Client(Open(VEM_COMM_CLIENT, address, port, std::move(options)));
    }

    // Registers a server (not probed); connect() makes it listen.
    Server server(std::string_view address, uint16_t port, Options options = {}) {
        Server server(Open(VEM_COMM_SERVER, address, port, std::move(options)));
        detail::MadeCurrent(*server.e_);
        return server;
    }

    // Probes many scales at once (AddSocketInfo_Multi, up to about 3 s) and
    // opens a client for each that answers, nothing for the others, in the
    // order given; every client gets a copy of the options.
    std::vector<std::optional<Client>> clients(const std::vector<std::pair<std::string, uint16_t>>& scales,
                                               const Options& options = {}) {
        std::vector<std::shared_ptr<detail::Endpoint>> made;
        std::set<std::string> seen;
        for (const auto& [address, port] : scales) {
            if (!seen.insert(address).second) throw std::invalid_argument("each address may stand only once");
            made.push_back(detail::Make(VEM_COMM_CLIENT, address, port, options));
        }
        std::vector<std::shared_ptr<detail::Endpoint>> claimed;
        try {
            for (auto& e : made) {
                detail::Claim(e);
                claimed.push_back(e);
            }
        } catch (...) {
            for (auto& e : claimed) detail::Release(*e);
            throw;
        }
        std::vector<SOCKET_INFO> records;
        for (auto& e : made) records.push_back(e->info);
        std::vector<uint16_t> flags(made.size(), 0);
        const int registered =
            made.empty() ? 0 : ::AddSocketInfo_Multi(static_cast<int>(made.size()), records.data(), flags.data());
        std::vector<std::optional<Client>> result;
        for (std::size_t i = 0; i < made.size(); ++i) {
            if (registered > 0 && flags[i] == 1) {
                made[i]->open.store(true);
                Keep(made[i]);
                result.emplace_back(Client(made[i]));
            } else {
                detail::Release(*made[i]);
                result.emplace_back(std::nullopt);
            }
        }
        return result;
    }

    // True when address accepts a TCP connection on port (within a second),
    // or with port 0 answers one of count ICMP echo requests.
    bool check_ip(std::string_view address, uint16_t port = 0, uint32_t count = 1) {
        return ::CheckIp(count, detail::Dotted(address, "address").c_str(), port) == 1;
    }

    // Registered clients and servers in the whole process (accepted scales not counted).
    int socket_count() const { return ::GetSocketCount(); }

    // Closes every endpoint opened through this object that is still open.
    void close_all() noexcept {
        if (!opened_) return;
        std::vector<std::weak_ptr<detail::Endpoint>> endpoints;
        {
            std::lock_guard<std::mutex> hold(opened_->lock);
            endpoints.swap(opened_->endpoints);
        }
        // Unlocked: an endpoint's callbacks may open or close endpoints while it is removed.
        for (auto& weak : endpoints)
            if (auto e = weak.lock()) detail::Close(*e);
    }

private:
    std::shared_ptr<detail::Endpoint> Open(uint8_t comm_type, std::string_view address, uint16_t port,
                                           Options options) {
        auto e = detail::Make(comm_type, address, port, std::move(options));
        detail::Claim(e);
        if (::AddSocketInfo(e->info) != 1) {
            detail::Release(*e);
            throw RegistrationError(e->address + ":" + std::to_string(port) + " was not registered" +
                                    (comm_type == VEM_COMM_CLIENT ? ": the scale did not accept a probe" : ""));
        }
        e->open.store(true);
        Keep(e);
        return e;
    }

    void Keep(const std::shared_ptr<detail::Endpoint>& e) {
        if (!opened_) opened_ = std::make_unique<Opened>();  // a moved-from Library in use again
        std::lock_guard<std::mutex> hold(opened_->lock);
        auto& endpoints = opened_->endpoints;
        // Forget those closed meanwhile, so that a long-lived Library does not grow.
        std::vector<std::weak_ptr<detail::Endpoint>> kept;
        for (auto& weak : endpoints)
            if (auto alive = weak.lock(); alive && alive->open.load()) kept.push_back(weak);
        kept.push_back(e);
        endpoints = std::move(kept);
    }

    struct Opened {
        std::mutex lock;
        std::vector<std::weak_ptr<detail::Endpoint>> endpoints;
    };
    std::unique_ptr<Opened> opened_;
};

}  // namespace vemtcpip

#endif  // VEMTCPIP_HPP
