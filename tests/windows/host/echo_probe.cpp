#include "echo_probe.h"

#include <cstring>
#include <optional>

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

// The DLL's import slot of ws2_32's socket (by name, or by its ordinal 23).
void** SocketImportSlot(HMODULE module) {
    auto* const base = reinterpret_cast<unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return nullptr;
    for (auto* dll = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); dll->Name != 0; ++dll) {
        if (_stricmp(reinterpret_cast<const char*>(base + dll->Name), "ws2_32.dll") != 0) continue;
        const DWORD names = dll->OriginalFirstThunk != 0 ? dll->OriginalFirstThunk : dll->FirstThunk;
        auto* name = reinterpret_cast<IMAGE_THUNK_DATA*>(base + names);
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
        for (int i = 0; i < 1000 && name->u1.AddressOfData != 0; ++i, ++name, ++slot) {
            const bool found =
                IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)
                    ? IMAGE_ORDINAL(name->u1.Ordinal) == 23
                    : std::strcmp(reinterpret_cast<const char*>(
                                      reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData)->Name),
                                  "socket") == 0;
            if (found) return reinterpret_cast<void**>(&slot->u1.Function);
        }
    }
    return nullptr;
}

bool Replace(void** slot, void* with) {
    DWORD protection = 0;
    if (!::VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection)) return false;
    *slot = with;
    ::VirtualProtect(slot, sizeof *slot, protection, &protection);
    return true;
}

// While it lives, the DLL's raw sockets are refused as for lack of privilege.
class RawRefused {
public:
    explicit RawRefused(HMODULE dll) : slot_(SocketImportSlot(dll)) {
        if (slot_ == nullptr) return;
        real_socket = reinterpret_cast<SocketCall>(*slot_);
        active_ = Replace(slot_, reinterpret_cast<void*>(&RefuseRaw));
    }
    ~RawRefused() {
        if (active_) Replace(slot_, reinterpret_cast<void*>(real_socket));
    }
    RawRefused(const RawRefused&) = delete;
    RawRefused& operator=(const RawRefused&) = delete;
    bool Active() const { return active_; }

private:
    void** slot_;
    bool active_ = false;
};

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
    };
    const Case cases[] = {
        {"raw socket, live", false, 2, "127.0.0.1", 1, 0, 900},
        {"raw socket, silent: a second per cycle", false, 2, kSilent, 0, 1900, 6000},
        {"echo service, live", true, 2, "127.0.0.1", 1, 0, 900},
        {"echo service, a host name", true, 1, "localhost", 1, 0, 900},
        {"echo service, silent: a second per cycle", true, 2, kSilent, 0, 1900, 6000},
        {"echo service, count 0 sends nothing", true, 0, "127.0.0.1", 0, 0, 900},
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
