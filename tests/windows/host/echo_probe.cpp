#include "echo_probe.h"

#include <cstring>
#include <optional>

#include "import_hook.h"

namespace echo_probe {

namespace {

using SocketCall = SOCKET(WINAPI*)(int, int, int);

SocketCall real_socket = nullptr;

// What an ordinary user gets on Windows: raw sockets need elevation.
SOCKET WINAPI RefuseRaw(int family, int type, int protocol) {
    if (type == SOCK_RAW) {
        ::WSASetLastError(WSAEACCES);
        return INVALID_SOCKET;
    }
    return real_socket(family, type, protocol);
}

// While it lives, the DLL's raw sockets are refused as for lack of privilege
// (ws2_32's socket, by name or by its ordinal 23).
class RawRefused {
public:
    explicit RawRefused(HMODULE dll) : hook_(dll, "ws2_32.dll", "socket", 23, reinterpret_cast<void*>(&RefuseRaw)) {
        real_socket = reinterpret_cast<SocketCall>(hook_.Original());
    }
    bool Active() const { return hook_.Active(); }

private:
    ImportHook hook_;
};

// What the echo service answers while an answer is injected: no reply with
// the error `lastError`, or one reply whose status is `status`.
struct Injected {
    bool reply;
    DWORD code;  // the error, or the reply's status
};
Injected injected{};

DWORD WINAPI InjectedEcho(HANDLE, IPAddr destination, LPVOID, WORD, PIP_OPTION_INFORMATION, LPVOID replies,
                          DWORD replySize, DWORD) {
    if (!injected.reply || replySize < sizeof(ICMP_ECHO_REPLY)) {
        ::SetLastError(injected.code);
        return 0;
    }
    auto* const reply = static_cast<ICMP_ECHO_REPLY*>(replies);
    std::memset(reply, 0, sizeof *reply);
    reply->Address = destination;
    reply->Status = injected.code;
    return 1;
}

bool RawIcmpOpens() {
    const SOCKET raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (raw == INVALID_SOCKET) return false;
    ::closesocket(raw);
    return true;
}

// Loopback's broadcast address: Linux neither sends an echo request there
// without SO_BROADCAST nor answers one; every unicast loopback address answers.
const char* const kSilent = "127.255.255.255";

}  // namespace

std::vector<std::string> Run(HMODULE dll, CheckIpCall checkIp, std::string& skipped) {
    std::vector<std::string> failures;
    struct Case {
        const char* what;
        bool refuseRaw;
        uint32_t count;
        const char* address;
        int expected;
        DWORD minMs;
        DWORD maxMs;  // wide: Wine on a loaded machine
        std::optional<Injected> inject;  // the echo service's answer, in place of the system's
    };
    const Case cases[] = {
        {"raw socket, live", false, 2, "127.0.0.1", 1, 0, 900, {}},
        {"raw socket, silent: a second per cycle", false, 2, kSilent, 0, 1900, 6000, {}},
        {"echo service, live", true, 2, "127.0.0.1", 1, 0, 900, {}},
        {"echo service, a host name", true, 1, "localhost", 1, 0, 900, {}},
        {"echo service, silent: a second per cycle", true, 2, kSilent, 0, 1900, 6000, {}},
        {"echo service, count 0 sends nothing", true, 0, "127.0.0.1", 0, 0, 900, {}},
        // No reply came, whichever way the system says it: 0, the cycle's second taken.
        {"echo service, timed out (11010)", true, 1, "127.0.0.1", 0, 900, 4000, Injected{false, 11010}},
        {"echo service, network unreachable (11002)", true, 1, "127.0.0.1", 0, 900, 4000, Injected{false, 11002}},
        {"echo service, host unreachable (11003)", true, 1, "127.0.0.1", 0, 900, 4000, Injected{false, 11003}},
        {"echo service, port unreachable (11005)", true, 1, "127.0.0.1", 0, 900, 4000, Injected{false, 11005}},
        {"echo service, destination unreachable (11040)", true, 1, "127.0.0.1", 0, 900, 4000, Injected{false, 11040}},
        {"echo service, ERROR_NETWORK_UNREACHABLE", true, 1, "127.0.0.1", 0, 900, 4000, Injected{false, 1231}},
        {"echo service, ERROR_HOST_UNREACHABLE", true, 1, "127.0.0.1", 0, 900, 4000, Injected{false, 1232}},
        {"echo service, ERROR_PORT_UNREACHABLE", true, 1, "127.0.0.1", 0, 900, 4000, Injected{false, 1234}},
        {"echo service, a reply saying host unreachable", true, 1, "127.0.0.1", 0, 900, 4000, Injected{true, 11003}},
        // The service itself failed: -1 at once.
        {"echo service fails: ERROR_NOT_ENOUGH_MEMORY", true, 1, "127.0.0.1", -1, 0, 900, Injected{false, 8}},
        {"echo service fails: ERROR_INVALID_PARAMETER", true, 1, "127.0.0.1", -1, 0, 900, Injected{false, 87}},
    };
    const bool raw = RawIcmpOpens();
    int ran = 0;
    for (const Case& c : cases) {
        if (!c.refuseRaw && !raw) continue;
        std::optional<RawRefused> refused;
        if (c.refuseRaw && !refused.emplace(dll).Active()) {
            failures.push_back(std::string(c.what) + ": the DLL's import of socket not found");
            continue;
        }
        std::optional<ImportHook> echo;
        if (c.inject) {
            injected = *c.inject;
            if (!echo.emplace(dll, "iphlpapi.dll", "IcmpSendEcho", -1, reinterpret_cast<void*>(&InjectedEcho))
                     .Active()) {
                failures.push_back(std::string(c.what) + ": the DLL's import of IcmpSendEcho not found");
                continue;
            }
        }
        ++ran;
        const DWORD start = ::GetTickCount();
        const int answer = checkIp(c.count, c.address, 0);
        const DWORD took = ::GetTickCount() - start;
        if (answer != c.expected)
            failures.push_back(std::string(c.what) + ": " + std::to_string(answer) + ", expected " +
                               std::to_string(c.expected));
        if (took < c.minMs || took > c.maxMs)
            failures.push_back(std::string(c.what) + ": took " + std::to_string(took) + " ms, expected " +
                               std::to_string(c.minMs) + " to " + std::to_string(c.maxMs));
    }
    if (ran == 0) skipped = "no echo probe could run here";
    return failures;
}

}  // namespace echo_probe
