// vemtcpip for C++17 and later: the C interface of vemtcpip.h behind a
// Library, its Client and Server endpoints, callbacks that may capture, and
// a wait for an answer, and the moment a scale drops. Header-only; it calls
// nothing but the 23 functions and the extension's two (vemtcpip.h).
//
//     vemtcpip::Library lib;
//     vemtcpip::Options options;
//     options.timeout_ms = 1000;
//     options.retries = 3;
//     options.on_state = [](const vemtcpip::State& s) { std::puts(s.text.c_str()); };
//     vemtcpip::Client scale = lib.client("127.0.0.1", 4001, options);
//     scale.connect();
//     if (auto answer = scale.ask("W\r\n", vemtcpip::Whole::until("\r\n"), std::chrono::seconds(5)))
//         std::puts(answer->data.c_str());
//
// Errors follow the Python package: a call that could not do what it was
// asked throws a std::system_error (vemtcpip::Error and its kinds) whose
// code() is the system's reason (errno, WSAGetLastError()) or a
// vemtcpip::errc, and has an overload that sets a std::error_code instead;
// a call after which the library carries on gives its result (a failed send
// is still kept and re-sent; disconnect and close tidy up and never throw).
#ifndef VEMTCPIP_HPP
#define VEMTCPIP_HPP

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cerrno>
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
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>
#if (__cplusplus >= 202002L || (defined(_MSVC_LANG) && _MSVC_LANG >= 202002L)) && __has_include(<span>)
#include <span>
#endif

#include "vemtcpip.h"
#include "vemtcpip_whole.hpp"

// How many endpoints may be open at once through this header: the library
// calls back through plain function pointers with no user context, so each
// open endpoint takes one of this many pairs of generated callbacks. A plain
// decimal number, the same in every file of a program (the table is one for
// all): a program whose files differ does not link, the linker naming
// VEMTCPIP_HPP_MAX_ENDPOINTS_<value>_is_not_the_same_in_every_file (GCC and
// Clang on ELF, unless link-time optimisation merges the files first or
// --gc-sections drops the check) or a mismatch of "VEMTCPIP_HPP_MAX_ENDPOINTS"
// (MSVC).
#ifndef VEMTCPIP_HPP_MAX_ENDPOINTS
#define VEMTCPIP_HPP_MAX_ENDPOINTS 256
#endif

#define VEMTCPIP_HPP_TEXT_OF(x) #x
#define VEMTCPIP_HPP_TEXT(x) VEMTCPIP_HPP_TEXT_OF(x)
#if defined(_MSC_VER)
#pragma detect_mismatch("VEMTCPIP_HPP_MAX_ENDPOINTS", VEMTCPIP_HPP_TEXT(VEMTCPIP_HPP_MAX_ENDPOINTS))
#elif defined(__ELF__) && defined(__GNUC__)
// Every file defines the value's symbol in one section group that the linker
// keeps once, from the first file, and refers to it from a section of its
// own: a file with another value refers to a symbol that went with its
// dropped group.
#define VEMTCPIP_HPP_CHECK_SYMBOL \
    "VEMTCPIP_HPP_MAX_ENDPOINTS_" VEMTCPIP_HPP_TEXT(VEMTCPIP_HPP_MAX_ENDPOINTS) "_is_not_the_same_in_every_file"
__asm__(".pushsection .rodata.vemtcpip_hpp_max_endpoints,\"aG\",%progbits,vemtcpip_hpp_max_endpoints,comdat\n"
        ".globl " VEMTCPIP_HPP_CHECK_SYMBOL "\n"
        ".hidden " VEMTCPIP_HPP_CHECK_SYMBOL "\n" VEMTCPIP_HPP_CHECK_SYMBOL ":\n"
        ".byte 0\n"
        ".popsection\n"
        ".pushsection .rodata.vemtcpip_hpp_max_endpoints_check,\"a\",%progbits\n"
        ".long " VEMTCPIP_HPP_CHECK_SYMBOL " - .\n"
        ".popsection\n");
#undef VEMTCPIP_HPP_CHECK_SYMBOL
#endif

namespace vemtcpip {

// ---- errors -------------------------------------------------------------

// What failed, where the system gave no reason of its own. Codes of the
// system (errno on Linux, WSAGetLastError() on Windows, read right after the
// library's call) come in std::system_category().
enum class errc {
    closed = 1,          // the endpoint is closed, or was moved from
    not_registered,      // AddSocketInfo refused: for a client, its scale did not accept a probe
    nothing_to_connect,  // Connect gave 0: the library had nothing to connect or listen on
    connect_failed,      // Connect gave -1 and the system named no reason
    not_connected,       // a send reached no connection
    too_many_endpoints,  // every pair of callbacks of the endpoint table is taken
};

namespace detail {

class Category : public std::error_category {
public:
    const char* name() const noexcept override { return "vemtcpip"; }
    std::string message(int code) const override {
        switch (static_cast<errc>(code)) {
        case errc::closed: return "the endpoint is closed";
        case errc::not_registered: return "the library did not register the endpoint";
        case errc::nothing_to_connect: return "nothing to connect";
        case errc::connect_failed: return "the connect or listen failed";
        case errc::not_connected: return "not connected";
        case errc::too_many_endpoints: return "too many endpoints open (VEMTCPIP_HPP_MAX_ENDPOINTS)";
        }
        return "unknown vemtcpip error " + std::to_string(code);
    }
    // So that a host may compare with std::errc where one fits.
    std::error_condition default_error_condition(int code) const noexcept override {
        switch (static_cast<errc>(code)) {
        case errc::closed: return std::errc::bad_file_descriptor;
        case errc::not_connected: return std::errc::not_connected;
        case errc::too_many_endpoints: return std::errc::too_many_files_open;
        default: return std::error_condition(code, *this);
        }
    }
};

}  // namespace detail

inline const std::error_category& category() noexcept {
    static const detail::Category instance;
    return instance;
}

inline std::error_code make_error_code(errc code) noexcept { return {static_cast<int>(code), category()}; }

}  // namespace vemtcpip

namespace std {
template <>
struct is_error_code_enum<vemtcpip::errc> : true_type {};
}  // namespace std

namespace vemtcpip {

// Base of what this header throws besides std::invalid_argument (arguments
// that are wrong before the library is asked) and std::bad_alloc: code() is
// the system's reason or an errc, what() the call and that reason.
class Error : public std::system_error {
public:
    Error(std::error_code code, const std::string& what) : std::system_error(code, what) {}
};

// AddSocketInfo refused the endpoint: for a client, its scale did not accept a probe.
class RegistrationError : public Error {
public:
    using Error::Error;
};

// Connect did not give 1: result() is 0 (nothing to connect) or -1 (refused,
// failed: code() is the system's reason, such as std::errc::connection_refused
// or std::errc::address_in_use).
class ConnectError : public Error {
public:
    ConnectError(std::error_code code, const std::string& what, int result) : Error(code, what), result_(result) {}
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

// A connection's state (VemGetConnectionState): a client that is connected
// receives until the scale closes the connection or a receive fails; a
// server is receiving while it listens.
enum class ConnectionState {
    none = VEM_CONNECTION_NONE,  // not connected (not listening)
    receiving = VEM_CONNECTION_RECEIVING,
    scale_closed = VEM_CONNECTION_SCALE_CLOSED,
    receive_failed = VEM_CONNECTION_RECEIVE_FAILED,
};

// A client's connection ended from the scale's side: the reason is
// ConnectionState::scale_closed or ConnectionState::receive_failed.
using ClosedHandler = std::function<void(ConnectionState)>;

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
    // Clients: once per connection, on the receive thread, as the scale closes
    // it or a receive fails (at once, not after the re-sends). Not for the
    // host's own disconnect or close; on_state does not see this report.
    ClosedHandler on_closed;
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

// The system's reason for the library's last failure on this thread, read
// right after the call (cleared before it, so that a failure the system had
// no part in reads as none).
#if defined(_WIN32)
#if defined(_MSC_VER)
#pragma comment(lib, "ws2_32.lib")  // MinGW hosts link -lws2_32
#endif
extern "C" __declspec(dllimport) int __stdcall WSAGetLastError(void);
extern "C" __declspec(dllimport) void __stdcall WSASetLastError(int);
inline int SystemReason() noexcept { return WSAGetLastError(); }
inline void ClearSystemReason() noexcept { WSASetLastError(0); }
#else
inline int SystemReason() noexcept { return errno; }
inline void ClearSystemReason() noexcept { errno = 0; }
#endif

inline std::error_code Reason(int system, errc otherwise) noexcept {
    return system != 0 ? std::error_code(system, std::system_category()) : make_error_code(otherwise);
}

// A saturating deadline: `within` may be as long as its type holds.
template <typename Rep, typename Period>
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::duration<Rep, Period> within) {
    using Steady = std::chrono::steady_clock;
    const auto now = Steady::now();
    if (within <= within.zero()) return now;
    constexpr auto kLongest = std::chrono::hours(24 * 365 * 100);
    if (within >= kLongest) return now + std::chrono::duration_cast<Steady::duration>(kLongest);
    return now + std::chrono::ceil<Steady::duration>(within);
}

// What one open endpoint shares with its callbacks and its owners.
struct Endpoint {
    uint8_t comm_type = 0;
    std::string address;
    uint16_t port = 0;
    std::string user_text;  // the library keeps the pointer for GetSocketInfo
    ReceiveHandler on_receive;
    StateHandler on_state;
    ClosedHandler on_closed;
    std::size_t slot = 0;
    std::atomic<bool> open{false};

    // The record the calls pass; its settings change from any thread.
    SOCKET_INFO Record() const {
        std::lock_guard<std::mutex> hold(record_lock);
        return info;
    }
    mutable std::mutex record_lock;
    SOCKET_INFO info{};

    // One ask() at a time gathers the blocks after its send until the rule
    // finds them whole.
    std::mutex ask_lock;
    std::mutex answer_lock;
    std::condition_variable answer_changed;
    bool waiting = false;
    bool no_answer = false;  // "Retry Over" came, or the scale's side ended the connection
    bool whole = false;
    Whole rule;
    std::optional<Received> answer;  // the first block's report, with every block's bytes
    std::chrono::steady_clock::time_point last_block;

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
            if (!waiting || whole) return;
            if (answer)
                answer->data += report.data;
            else
                answer = std::move(report);
            last_block = std::chrono::steady_clock::now();
            const std::size_t end = rule.end_in(answer->data);
            if (end != Whole::not_yet) {
                answer->data.resize(end);
                whole = true;
            }
            answer_changed.notify_all();  // also for a quiet time, which starts again
        } catch (...) {
            ReportEscaped("receive report");
        }
    }

    int StateReport(const DATA_INFO& record) noexcept {
        bool acknowledged = true;
        try {
            State report = StateFrom(record);
            if (report.code == VEM_STATE_CLOSED) {
                Dropped(report.text == VEM_TEXT_SCALE_CLOSED ? ConnectionState::scale_closed
                                                             : ConnectionState::receive_failed);
                return 1;
            }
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
                    no_answer = true;
                    answer_changed.notify_all();
                }
            }
        } catch (...) {
            ReportEscaped("state report");
        }
        return acknowledged ? 1 : 0;
    }

    // The connection ended from the scale's side: no answer is coming.
    void Dropped(ConnectionState reason) noexcept {
        {
            std::lock_guard<std::mutex> hold(answer_lock);
            if (waiting) {
                no_answer = true;
                answer_changed.notify_all();
            }
        }
        if (!on_closed) return;
        try {
            on_closed(reason);
        } catch (...) {
            ReportEscaped("closed callback");
        }
    }
};

// The library takes most calls of type 5 to the server it was given last
// (registered or re-set), by whichever thread. So a call on a server holds a
// turn, and while any turn is held the library's current server stays the
// one they are for: calls on one server share the time, another server's
// call waits until they are over. `lock` is held across SetSocketInfo, which
// calls no host back, and over nothing else of the library's.
struct ServerTurns {
    std::mutex lock;
    std::condition_variable changed;
    const Endpoint* current = nullptr;  // the server the library takes type-5 calls to
    std::size_t held = 0;               // turns under way, all for `current`
    std::size_t waiting = 0;            // calls waiting for a turn of their own
};

// The open endpoints by slot, and the endpoints by address and type. Made
// once and never destroyed: a library thread may still report while the
// host's statics are being destroyed at exit, and must find this intact.
// `lock` is never held across a call into the library, so a callback that
// looks its endpoint up never waits for a thread that is inside it.
struct Registry {
    std::mutex lock;
    std::array<std::shared_ptr<Endpoint>, VEMTCPIP_HPP_MAX_ENDPOINTS> slots;
    std::size_t next_slot = 0;
    std::set<std::pair<std::string, uint8_t>> keys;
    ServerTurns turns;
};

inline Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

// One call's turn on a server. It ends when the call returns, or before,
// when the library calls the host back on the calling thread: the library
// found its server by then, and a callback must be free to call on any
// server without waiting for the turn of the call it came from.
class Turn {
public:
    Turn() = default;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { End(); }

    // Waits for a turn for `server` and makes it the library's current one:
    // by SetSocketInfo, or (not `select`) by the call about to be made, which
    // therefore waits until no turn at all is held. SetSocketInfo takes the
    // whole record, so it gets the one of this moment: a copy taken before the
    // wait could undo a setting changed meanwhile.
    void Take(const Endpoint& server, bool select = true) {
        ServerTurns& t = TheRegistry().turns;
        std::unique_lock<std::mutex> hold(t.lock);
        const auto joins = [&] { return select && t.current == &server; };
        if (t.held != 0 && !(joins() && t.waiting == 0)) {
            ++t.waiting;
            t.changed.wait(hold, [&] { return t.held == 0 || joins(); });
            --t.waiting;
        }
        if (t.current != &server) {
            t.current = &server;
            if (select) SetSocketInfo(server.address.c_str(), 0, server.Record());
            t.changed.notify_all();  // calls on this server that wait may join
        }
        ++t.held;
        held_ = true;
        below_ = Top();
        Top() = this;
    }

    void End() noexcept {
        if (!held_) return;
        Top() = below_;
        Let();
    }

    static void EndAllOnThisThread() noexcept {
        for (Turn* turn = Top(); turn != nullptr; turn = turn->below_) turn->Let();
        Top() = nullptr;
    }

private:
    static Turn*& Top() noexcept {
        thread_local Turn* top = nullptr;
        return top;
    }

    void Let() noexcept {
        if (!held_) return;
        held_ = false;
        ServerTurns& t = TheRegistry().turns;
        std::lock_guard<std::mutex> hold(t.lock);
        if (--t.held == 0) t.changed.notify_all();
    }

    Turn* below_ = nullptr;
    bool held_ = false;
};

inline std::shared_ptr<Endpoint> At(std::size_t slot) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.slots[slot];
}

// The endpoint whose report this thread is in, if any.
inline const Endpoint*& Reporting() noexcept {
    thread_local const Endpoint* endpoint = nullptr;
    return endpoint;
}

// The copy taken here keeps the callbacks alive until the call returns, even
// when the endpoint is closed from inside it.
template <std::size_t Slot>
int VEMTCPIP_CALL ReceiveAt(DATA_INFO info) {
    Turn::EndAllOnThisThread();
    if (auto endpoint = At(Slot)) {
        const Endpoint* outer = std::exchange(Reporting(), endpoint.get());
        endpoint->Receive(info);
        Reporting() = outer;
    }
    return 0;
}

template <std::size_t Slot>
int VEMTCPIP_CALL StateAt(DATA_INFO info) {
    Turn::EndAllOnThisThread();
    auto endpoint = At(Slot);
    if (!endpoint) return 1;
    const Endpoint* outer = std::exchange(Reporting(), endpoint.get());
    const int result = endpoint->StateReport(info);
    Reporting() = outer;
    return result;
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

inline std::shared_ptr<Endpoint> Make(uint8_t comm_type, std::string address, uint16_t port, Options options) {
    auto e = std::make_shared<Endpoint>();
    e->comm_type = comm_type;
    e->address = std::move(address);
    e->port = port;
    e->user_text = std::move(options.user_text);
    e->on_receive = std::move(options.on_receive);
    e->on_state = std::move(options.on_state);
    e->on_closed = std::move(options.on_closed);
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

// Why Claim refused, for the text of what it throws.
enum class Refusal { none, already_open, table_full };

// Claims the address and a slot; the endpoint reports through that slot from
// the moment it is registered.
inline Refusal Claim(const std::shared_ptr<Endpoint>& e) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    if (r.keys.count({e->address, e->comm_type})) return Refusal::already_open;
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
        return Refusal::none;
    }
    return Refusal::table_full;
}

inline std::string RefusalText(Refusal refusal, const Endpoint& e) {
    if (refusal == Refusal::already_open)
        return "an endpoint of type " + std::to_string(e.comm_type) + " is already open for " + e.address +
               ": the library knows endpoints by address alone";
    return "more than " + std::to_string(VEMTCPIP_HPP_MAX_ENDPOINTS) +
           " endpoints open at once: each takes one of the VEMTCPIP_HPP_MAX_ENDPOINTS pairs of callbacks "
           "(define it larger, the same in every file of the program, before including vemtcpip.hpp)";
}

inline void Release(const Endpoint& e) noexcept {
    Registry& r = TheRegistry();
    {
        // A later endpoint at the same place in memory is not the current server.
        std::lock_guard<std::mutex> hold(r.turns.lock);
        if (r.turns.current == &e) r.turns.current = nullptr;
    }
    std::lock_guard<std::mutex> hold(r.lock);
    if (r.slots[e.slot].get() == &e) r.slots[e.slot].reset();
    r.keys.erase({e.address, e.comm_type});
}

// The record for a call on an open endpoint, and for a server (unless the
// call finds it by its own address, as Connect does) the turn that makes it
// the one the library takes the call to.
inline std::error_code Begin(Endpoint& e, Turn& turn, SOCKET_INFO& info, bool by_address = false) {
    if (!e.open.load()) return errc::closed;
    if (e.comm_type == VEM_COMM_SERVER && !by_address) turn.Take(e);
    info = e.Record();
    return {};
}

inline bool Close(Endpoint& e) noexcept {
    if (!e.open.exchange(false)) return false;
    bool removed = false;
    try {
        Turn turn;
        if (e.comm_type == VEM_COMM_SERVER) turn.Take(e);
        const SOCKET_INFO info = e.Record();
        // No lock held: the library waits here for the endpoint's threads, which
        // may be in callbacks that call in.
        removed = DeleteSocketInfo(info) == 1;
    } catch (...) {
        // Only taking a lock can throw here; the registration goes as well.
    }
    Release(e);
    return removed;
}

// Each close of a client waits for its connection's steps (about 400 ms):
// side by side, many take about as long as one. An endpoint whose report
// this thread is in closes here, so that the library skips the wait for
// the thread that is closing it.
inline void CloseTogether(const std::vector<std::shared_ptr<Endpoint>>& endpoints) noexcept {
    std::vector<std::thread> closing;
    const Endpoint* here = Reporting();
    try {
        closing.reserve(endpoints.size());
    } catch (...) {
    }
    for (const auto& e : endpoints) {
        if (e.get() == here || &e == &endpoints.back() || closing.size() == closing.capacity()) {
            Close(*e);
            continue;
        }
        try {
            closing.emplace_back([e] { Close(*e); });
        } catch (...) {
            Close(*e);  // no thread to be had: one after the other
        }
    }
    for (auto& thread : closing) thread.join();
}

inline int Send(Endpoint& e, const std::string& to, const void* data, std::size_t size, SendOptions how,
                std::error_code& ec) {
    ec.clear();
    const bool long_send = how.command == VEM_COMMAND_LONG && e.comm_type == VEM_COMM_CLIENT;
    if ((size > 0xFFFF && !long_send) || size > 0xFFFFFFFFu) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return 0;
    }
    DATA_INFO record{};
    record.szIP = const_cast<char*>(to.c_str());  // the library only reads it
    record.btCommType = e.comm_type;
    record.btCommand = how.command;
    record.wParam = how.param;
    record.wLength = static_cast<uint16_t>(size & 0xFFFF);
    record.dwLength = static_cast<uint32_t>(size);
    record.pData = const_cast<void*>(data);  // the library only reads it
    Turn turn;
    SOCKET_INFO info{};
    if ((ec = Begin(e, turn, info))) return 0;
    const int sent = SendData(record);
    if (sent == 0 && size > 0) ec = errc::not_connected;
    return sent;
}

[[noreturn]] inline void ThrowSendError(const std::error_code& ec, const std::string& to) {
    if (ec == std::errc::invalid_argument)
        throw std::invalid_argument("more than 65535 bytes need command VEM_COMMAND_LONG (clients only), "
                                    "and no send takes more than 4 GiB");
    if (ec == errc::not_connected) throw NotConnectedError(ec, "nothing was sent to " + to);
    throw Error(ec, "nothing was sent to " + to);
}

}  // namespace detail

// ---- endpoints ------------------------------------------------------------

// What clients and servers share: move-only ownership of one registration,
// closed (DeleteSocketInfo) when the owner goes. A closed or moved-from
// endpoint fails with errc::closed in every call but close(), closed(),
// disconnect(), address() and port() (empty and 0 once moved from).
//
// Every call may be made from any number of threads at once, on one
// endpoint or many. Each call that may fail has an overload that takes a
// std::error_code& as its last argument: it throws nothing (std::bad_alloc
// aside), sets the code where the other throws (std::errc::invalid_argument
// for std::invalid_argument) and clears it otherwise.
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

    const std::string& address() const noexcept {
        static const std::string none;
        return e_ ? e_->address : none;
    }
    uint16_t port() const noexcept { return e_ ? e_->port : 0; }
    bool closed() const noexcept { return !e_ || !e_->open.load(); }

    // Connect: a client connects ("OnConnect"), a server listens ("OnListen").
    // ConnectError when the library gives anything but 1, with the system's
    // reason for a -1.
    void connect() {
        std::error_code ec;
        const int result = connect_(ec);
        if (!ec) return;
        const std::string what = "Connect of " + address() + ":" + std::to_string(port());
        if (ec == errc::closed) throw Error(ec, what);
        throw ConnectError(ec, what + " gave " + std::to_string(result), result);
    }
    void connect(std::error_code& ec) { connect_(ec); }

    // A client connected to a scale that has gone stays connected() (as
    // GetConnected says) until disconnect() or reconnect(); state() tells.
    bool connected() { return checked([&](std::error_code& ec) { return connected(ec); }, "GetConnected"); }
    bool connected(std::error_code& ec) {
        return call(ec, [](const SOCKET_INFO& info) { return ::GetConnected(info); }) == 1;
    }

    ConnectionState state() {
        return checked([&](std::error_code& ec) { return state(ec); }, "VemGetConnectionState");
    }
    ConnectionState state(std::error_code& ec) {
        return static_cast<ConnectionState>(call(ec, [this](const SOCKET_INFO&) {
            return ::VemGetConnectionState(e_->address.c_str(), e_->comm_type);
        }, true));
    }

    // The library's result, never thrown: VEM_WAIT_ENDED (or 1 for a server)
    // done, VEM_WAIT_TIMEOUT a worker thread did not end in time,
    // VEM_WAIT_FAILED waiting for it failed; 0 when closed.
    int disconnect() noexcept {
        try {
            std::error_code ec;
            return call(ec, [](const SOCKET_INFO& info) { return ::Disconnect(info); });
        } catch (...) {
            return 0;
        }
    }

    // Stops and unregisters the endpoint; safe twice and from the endpoint's
    // own callbacks. True when the library removed it.
    bool close() noexcept { return e_ ? detail::Close(*e_) : false; }

    int timeout_ms() { return checked([&](std::error_code& ec) { return timeout_ms(ec); }, "GetTimeOut"); }
    int timeout_ms(std::error_code& ec) {
        return call(ec, [](const SOCKET_INFO& info) { return ::GetTimeOut(info); });
    }
    bool set_timeout_ms(uint16_t value) {
        return checked([&](std::error_code& ec) { return set_timeout_ms(value, ec); }, "SetTimeOut");
    }
    bool set_timeout_ms(uint16_t value, std::error_code& ec) {
        return set(ec, [value](SOCKET_INFO& info) { info.wTimeOut = value; },
                   [](const SOCKET_INFO& info) { return ::SetTimeOut(info); });
    }
    int retries() { return checked([&](std::error_code& ec) { return retries(ec); }, "GetRetryCount"); }
    int retries(std::error_code& ec) {
        return call(ec, [](const SOCKET_INFO& info) { return ::GetRetryCount(info); });
    }
    bool set_retries(uint16_t value) {
        return checked([&](std::error_code& ec) { return set_retries(value, ec); }, "SetRetryCount");
    }
    bool set_retries(uint16_t value, std::error_code& ec) {
        return set(ec, [value](SOCKET_INFO& info) { info.wRetryCount = value; },
                   [](const SOCKET_INFO& info) { return ::SetRetryCount(info); });
    }

protected:
    explicit Endpoint(std::shared_ptr<detail::Endpoint> e) : e_(std::move(e)) {}

    // One export on the endpoint's record, within a turn for a server.
    template <typename Export>
    int call(std::error_code& ec, Export&& export_call, bool by_address = false) {
        ec.clear();
        if (!e_) {
            ec = errc::closed;
            return 0;
        }
        detail::Turn turn;
        SOCKET_INFO info{};
        if ((ec = detail::Begin(*e_, turn, info, by_address))) return 0;
        return export_call(info);
    }

    // A setting: kept in the record and given to the library together, so
    // that the two agree whichever of two setters comes last.
    template <typename Change, typename Export>
    bool set(std::error_code& ec, Change&& change, Export&& export_call) {
        return call(ec, [&](const SOCKET_INFO&) {
                   std::lock_guard<std::mutex> hold(e_->record_lock);
                   change(e_->info);
                   return export_call(e_->info);
               }) == 1;
    }

    template <typename Call>
    std::invoke_result_t<Call&, std::error_code&> checked(Call&& call_with_code, const char* what) {
        std::error_code ec;
        auto result = call_with_code(ec);
        if (ec) throw Error(ec, std::string(what) + " of " + address());
        return result;
    }

    int connect_(std::error_code& ec) {
        int system = 0;
        const int result = call(ec, [&system](const SOCKET_INFO& info) {
            detail::ClearSystemReason();
            const int connected = ::Connect(info);
            system = detail::SystemReason();
            return connected;
        }, true);
        if (!ec && result != 1)
            ec = result == 0 ? make_error_code(errc::nothing_to_connect) : detail::Reason(system, errc::connect_failed);
        return result;
    }

    std::shared_ptr<detail::Endpoint> e_;

    friend class Library;
};

// A client endpoint (type 1): the library connects to a scale. Opening it
// probes the scale (one TCP connection, up to a second): RegistrationError
// when it does not accept one.
class Client : public Endpoint {
public:
    // Connects again, also from on_closed: what is left of the connection
    // closes first (as connect() does on a connected client). Throws as
    // connect().
    void reconnect() { connect(); }
    void reconnect(std::error_code& ec) { connect(ec); }

    // The bytes sent, or -1 for a failed send that the library still keeps
    // and re-sends ("Retry", "Retry Over" tell the rest). NotConnectedError
    // when the client is not connected.
    int send(const void* data, std::size_t size, SendOptions how = {}) {
        std::error_code ec;
        const int sent = send(data, size, how, ec);
        if (ec) detail::ThrowSendError(ec, address());
        return sent;
    }
    int send(const void* data, std::size_t size, SendOptions how, std::error_code& ec) {
        if (!e_) {
            ec = errc::closed;
            return 0;
        }
        return detail::Send(*e_, e_->address, data, size, how, ec);
    }
    int send(std::string_view bytes, SendOptions how = {}) { return send(bytes.data(), bytes.size(), how); }
    int send(std::string_view bytes, SendOptions how, std::error_code& ec) {
        return send(bytes.data(), bytes.size(), how, ec);
    }
#if defined(__cpp_lib_span) && __cpp_lib_span >= 202002L
    int send(std::span<const std::byte> bytes, SendOptions how = {}) { return send(bytes.data(), bytes.size(), how); }
    int send(std::span<const std::byte> bytes, SendOptions how, std::error_code& ec) {
        return send(bytes.data(), bytes.size(), how, ec);
    }
#endif

    // Sends and waits for the answer: the blocks the scale sends after it,
    // joined until `rule` finds them whole (vemtcpip_whole.hpp: up to a
    // terminator, a number of bytes, or a quiet time), with the first
    // block's report; the bytes after the whole answer are left out. Nothing
    // when "Retry Over" came first, the scale's side ended the connection,
    // or `within` passed before the answer was whole. Every block still
    // reaches on_receive. Not from this client's own receive callback: the
    // answer comes on the very thread that would wait.
    template <typename Rep, typename Period>
    std::optional<Received> ask(std::string_view question, const Whole& rule,
                                std::chrono::duration<Rep, Period> within, SendOptions how = {}) {
        std::error_code ec;
        auto answer = ask(question, rule, within, how, ec);
        if (ec) detail::ThrowSendError(ec, address());
        return answer;
    }
    template <typename Rep, typename Period>
    std::optional<Received> ask(std::string_view question, const Whole& rule,
                                std::chrono::duration<Rep, Period> within, SendOptions how, std::error_code& ec);

    // The first block the scale sends after the question, as it comes.
    template <typename Rep, typename Period>
    std::optional<Received> ask(std::string_view question, std::chrono::duration<Rep, Period> within,
                                SendOptions how = {}) {
        return ask(question, Whole{}, within, how);
    }
    template <typename Rep, typename Period>
    std::optional<Received> ask(std::string_view question, std::chrono::duration<Rep, Period> within,
                                SendOptions how, std::error_code& ec) {
        return ask(question, Whole{}, within, how, ec);
    }

private:
    explicit Client(std::shared_ptr<detail::Endpoint> e) : Endpoint(std::move(e)) {}
    friend class Library;
};

template <typename Rep, typename Period>
std::optional<Received> Client::ask(std::string_view question, const Whole& rule,
                                    std::chrono::duration<Rep, Period> within, SendOptions how,
                                    std::error_code& ec) {
    ec.clear();
    if (!e_) {
        ec = errc::closed;
        return std::nullopt;
    }
    const auto deadline = detail::DeadlineAfter(within);
    detail::Endpoint& e = *e_;
    std::lock_guard<std::mutex> one_at_a_time(e.ask_lock);
    {
        std::lock_guard<std::mutex> hold(e.answer_lock);
        e.waiting = true;
        e.no_answer = false;
        e.whole = false;
        e.rule = rule;
        e.answer.reset();
    }
    struct Done {
        detail::Endpoint& e;
        ~Done() {
            std::lock_guard<std::mutex> hold(e.answer_lock);
            e.waiting = false;
            e.answer.reset();
        }
    } done{e};
    send(question, how, ec);
    if (ec) return std::nullopt;
    std::unique_lock<std::mutex> hold(e.answer_lock);
    const bool quiet = rule.quiet.count() > 0;
    while (!e.whole && !e.no_answer) {
        const auto now = std::chrono::steady_clock::now();
        auto until = deadline;
        if (quiet && e.answer) {
            const auto quiet_end = e.last_block + rule.quiet;
            if (now >= quiet_end) {
                e.whole = true;
                break;
            }
            if (quiet_end < until) until = quiet_end;
        }
        if (now >= deadline) break;
        e.answer_changed.wait_until(hold, until);
    }
    if (!e.whole) return std::nullopt;
    return std::move(e.answer);
}

// A server endpoint (type 5): the library listens and accepts scales. Each
// accepted scale is reported with code 12 and "address:port"; what it sends
// comes to on_receive with comm_type VEM_COMM_PEER and its address.
class Server : public Endpoint {
public:
    // To the accepted scale with address `to`: the bytes sent, -1 when its
    // connection is gone. NotConnectedError when no such scale is connected.
    int send_to(std::string_view to, const void* data, std::size_t size) {
        std::error_code ec;
        const int sent = send_to(to, data, size, ec);
        if (ec) {
            detail::Dotted(to, "scale address");
            detail::ThrowSendError(ec, std::string(to));
        }
        return sent;
    }
    int send_to(std::string_view to, const void* data, std::size_t size, std::error_code& ec) {
        if (!detail::IsDotted(to)) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return 0;
        }
        if (!e_) {
            ec = errc::closed;
            return 0;
        }
        return detail::Send(*e_, std::string(to), data, size, {}, ec);
    }
    int send_to(std::string_view to, std::string_view bytes) { return send_to(to, bytes.data(), bytes.size()); }
    int send_to(std::string_view to, std::string_view bytes, std::error_code& ec) {
        return send_to(to, bytes.data(), bytes.size(), ec);
    }
#if defined(__cpp_lib_span) && __cpp_lib_span >= 202002L
    int send_to(std::string_view to, std::span<const std::byte> bytes) {
        return send_to(to, bytes.data(), bytes.size());
    }
    int send_to(std::string_view to, std::span<const std::byte> bytes, std::error_code& ec) {
        return send_to(to, bytes.data(), bytes.size(), ec);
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
    // the probe, Error (errc::too_many_endpoints) when the endpoint table is
    // full, std::invalid_argument for an address that is not dotted IPv4
    // text or that is already open.
    Client client(std::string_view address, uint16_t port, Options options = {}) {
        return Client(Open(VEM_COMM_CLIENT, address, port, std::move(options)));
    }
    Client client(std::string_view address, uint16_t port, Options options, std::error_code& ec) {
        return Client(Open(VEM_COMM_CLIENT, address, port, std::move(options), &ec));
    }

    // Registers a server (not probed); connect() makes it listen.
    Server server(std::string_view address, uint16_t port, Options options = {}) {
        return Server(Open(VEM_COMM_SERVER, address, port, std::move(options)));
    }
    Server server(std::string_view address, uint16_t port, Options options, std::error_code& ec) {
        return Server(Open(VEM_COMM_SERVER, address, port, std::move(options), &ec));
    }

    // Probes many scales at once (AddSocketInfo_Multi, up to about 3 s) and
    // opens a client for each that answers, nothing for the others, in the
    // order given; every client gets a copy of the options.
    std::vector<std::optional<Client>> clients(const std::vector<std::pair<std::string, uint16_t>>& scales,
                                               const Options& options = {}) {
        std::error_code ec;
        auto opened = clients(scales, options, ec);
        if (ec == std::errc::invalid_argument)
            throw std::invalid_argument("each address may stand only once, as dotted IPv4 text not open already");
        if (ec) throw Error(ec, "AddSocketInfo_Multi");
        return opened;
    }
    std::vector<std::optional<Client>> clients(const std::vector<std::pair<std::string, uint16_t>>& scales,
                                               const Options& options, std::error_code& ec) {
        ec.clear();
        std::vector<std::shared_ptr<detail::Endpoint>> made;
        std::set<std::string> seen;
        for (const auto& [address, port] : scales) {
            if (!detail::IsDotted(address) || !seen.insert(address).second) {
                ec = std::make_error_code(std::errc::invalid_argument);
                return {};
            }
            made.push_back(detail::Make(VEM_COMM_CLIENT, address, port, options));
        }
        std::vector<std::shared_ptr<detail::Endpoint>> claimed;
        for (auto& e : made) {
            const detail::Refusal refusal = detail::Claim(e);
            if (refusal != detail::Refusal::none) {
                for (auto& c : claimed) detail::Release(*c);
                ec = refusal == detail::Refusal::table_full ? make_error_code(errc::too_many_endpoints)
                                                            : std::make_error_code(std::errc::invalid_argument);
                return {};
            }
            claimed.push_back(e);
        }
        std::vector<SOCKET_INFO> records;
        for (auto& e : made) records.push_back(e->info);
        std::vector<uint16_t> flags(made.size(), 0);
        const int registered =
            made.empty() ? 0 : ::AddSocketInfo_Multi(static_cast<int>(made.size()), records.data(), flags.data());
        std::vector<std::optional<Client>> result;
        for (std::size_t i = 0; i < made.size(); ++i) {
            if (registered > 0 && flags[i] == 1) {
                HearEnds(*made[i]);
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
    bool check_ip(std::string_view address, uint16_t port, uint32_t count, std::error_code& ec) {
        ec.clear();
        if (!detail::IsDotted(address)) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return false;
        }
        return ::CheckIp(count, std::string(address).c_str(), port) == 1;
    }

    // Registered clients and servers in the whole process (accepted scales not counted).
    int socket_count() const { return ::GetSocketCount(); }

    // Closes every endpoint opened through this object that is still open,
    // side by side: about as long as closing one.
    void close_all() noexcept {
        if (!opened_) return;
        std::vector<std::weak_ptr<detail::Endpoint>> endpoints;
        {
            std::lock_guard<std::mutex> hold(opened_->lock);
            endpoints.swap(opened_->endpoints);
        }
        // Unlocked: an endpoint's callbacks may open or close endpoints while it is removed.
        std::vector<std::shared_ptr<detail::Endpoint>> open;
        try {
            for (auto& weak : endpoints)
                if (auto e = weak.lock(); e && e->open.load()) open.push_back(std::move(e));
        } catch (...) {
            for (auto& weak : endpoints)
                if (auto e = weak.lock()) detail::Close(*e);
        }
        detail::CloseTogether(open);
    }

private:
    // The endpoint, or (with `ec`, on failure) none, the code set.
    std::shared_ptr<detail::Endpoint> Open(uint8_t comm_type, std::string_view address, uint16_t port,
                                           Options options, std::error_code* ec = nullptr) {
        if (ec) ec->clear();
        if (!detail::IsDotted(address)) {
            if (ec) {
                *ec = std::make_error_code(std::errc::invalid_argument);
                return nullptr;
            }
            detail::Dotted(address, "address");
        }
        auto e = detail::Make(comm_type, std::string(address), port, std::move(options));
        const detail::Refusal refusal = detail::Claim(e);
        if (refusal != detail::Refusal::none) {
            const std::error_code code = refusal == detail::Refusal::table_full
                                             ? make_error_code(errc::too_many_endpoints)
                                             : std::make_error_code(std::errc::invalid_argument);
            if (ec) {
                *ec = code;
                return nullptr;
            }
            if (refusal == detail::Refusal::already_open) throw std::invalid_argument(detail::RefusalText(refusal, *e));
            throw Error(code, detail::RefusalText(refusal, *e));
        }
        int added = 0;
        {
            // A server's registration makes it the library's current server.
            detail::Turn turn;
            if (comm_type == VEM_COMM_SERVER) turn.Take(*e, false);
            added = ::AddSocketInfo(e->info);
        }
        if (added != 1) {
            detail::Release(*e);
            const std::error_code code = make_error_code(errc::not_registered);
            if (ec) {
                *ec = code;
                return nullptr;
            }
            throw RegistrationError(code, e->address + ":" + std::to_string(port) + " was not registered" +
                                              (comm_type == VEM_COMM_CLIENT ? ": the scale did not accept a probe" : ""));
        }
        if (comm_type == VEM_COMM_CLIENT) HearEnds(*e);
        e->open.store(true);
        Keep(e);
        return e;
    }

    // The clients of this layer hear at once when the scale's side ends
    // their connection (on_closed, and an ask() ends).
    static void HearEnds(const detail::Endpoint& e) { ::VemSetCloseReport(e.address.c_str(), VEM_COMM_CLIENT, 1); }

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
