// The echo probe inside a network namespace of its own, where 127.0.5.11
// leaves its echo requests unanswered while 127.0.5.10 (local, as all of
// 127.0.0.0/8) replies. Run by namespace_probe_test, one process per kind of
// ICMP socket:
//
//   probe_namespace_scenes raw|datagram <vemtcp or ->
//
// raw keeps the root's CAP_NET_RAW; datagram drops it for good (bounding set
// too, so that vemtcp cannot regain it) and lets every group use Linux's ICMP
// datagram socket. Prints one line per scene, "<scene> <values...>"; exits 77
// with "skip <reason>" when the namespace cannot be made here.
#include <linux/capability.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "vemtcpip.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSilent = "127.0.5.11";
constexpr const char* kLive = "127.0.5.10";

int Skip(const std::string& reason) {
    std::printf("skip %s\n", reason.c_str());
    return 77;
}

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string FindIp() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(path, X_OK) == 0) return path;
    return {};
}

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool WriteSysctl(const char* path, const char* value) {
    std::ofstream file(path);
    file << value;
    file.close();
    return !file.fail();
}

// Out of every capability set and the bounding set, so that no program this
// process starts can raise it again.
bool DropNetRaw() {
    if (prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0) != 0) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t bit = 1u << (CAP_NET_RAW % 32);
    data[CAP_NET_RAW / 32].effective &= ~bit;
    data[CAP_NET_RAW / 32].permitted &= ~bit;
    data[CAP_NET_RAW / 32].inheritable &= ~bit;
    return syscall(SYS_capset, &header, data) == 0;
}

bool Opens(int type) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void TimedProbe(const char* scene, uint32_t count, const char* address) {
    const auto start = Clock::now();
    const int answer = CheckIp(count, address, 0);
    std::printf("%s %d %lld\n", scene, answer, MsSince(start));
}

// The silent address probed while the live one is probed again and again
// beside it: the live host's requests and replies arrive during the silent
// probe's whole wait.
void SilentBesideLive() {
    std::atomic<bool> silentDone{false};
    int rounds = 0, ones = 0;
    std::thread live([&] {
        for (; rounds < 150 && !silentDone.load(); ++rounds) {
            if (CheckIp(1, kLive, 0) == 1) ++ones;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const auto start = Clock::now();
    const int silent = CheckIp(1, kSilent, 0);
    const long long took = MsSince(start);
    silentDone = true;
    live.join();
    std::printf("silent-beside-live %d %lld\n", silent, took);
    std::printf("live-beside-silent %d %d\n", ones, rounds);
}

// vemtcp probes both addresses at the same time, one CheckIp each.
void ToolProbe(const std::string& tool) {
    const std::string command = tool + " probe --count 1 " + kSilent + " " + kLive + " 2>&1";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) {
        std::printf("tool -1 - -\n");
        return;
    }
    std::string silent = "-", live = "-";
    char line[512];
    for (int lines = 0; lines < 50 && std::fgets(line, sizeof line, out) != nullptr; ++lines) {
        char address[64] = {}, port[16] = {}, reachable[16] = {};
        if (std::sscanf(line, "%63s %15s %15s", address, port, reachable) != 3) continue;
        if (std::strcmp(address, kSilent) == 0) silent = reachable;
        if (std::strcmp(address, kLive) == 0) live = reachable;
    }
    const int status = pclose(out);
    std::printf("tool %d %s %s\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, silent.c_str(), live.c_str());
}

// Why vemtcp says each is down: a route that says "unreachable" and one that
// says "prohibited", each by TCP and by ICMP echo. One line per probe:
// "reason <address> <tcp|icmp> <reason, blanks as _>".
void ToolReasons(const std::string& tool, const std::string& ip) {
    if (!Run(ip + " route add unreachable 127.0.5.12/32 table local") ||
        !Run(ip + " route add prohibit 127.0.5.13/32 table local")) {
        std::printf("reason - - routes\n");
        return;
    }
    const std::string command =
        tool + " probe --json --count 1 127.0.5.12:4001 127.0.5.13:4001 127.0.5.12 127.0.5.13 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return;
    char line[2048];
    for (int lines = 0; lines < 50 && std::fgets(line, sizeof line, out) != nullptr; ++lines) {
        const std::string text = line;
        if (text.find("\"event\":\"probe\"") == std::string::npos) continue;
        const auto field = [&](const std::string& key) {
            const std::size_t at = text.find("\"" + key + "\":");
            if (at == std::string::npos) return std::string("-");
            std::size_t from = at + key.size() + 3;
            const bool quoted = text[from] == '"';
            from += quoted;
            std::string value = text.substr(from, text.find(quoted ? "\"" : ",", from) - from);
            for (char& c : value)
                if (c == ' ') c = '_';
            return value;
        };
        std::printf("reason %s %s %s\n", field("address").c_str(), field("by").c_str(), field("reason").c_str());
    }
    pclose(out);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 3) return Skip("usage: probe_namespace_scenes raw|datagram <vemtcp or ->");
    const bool datagram = std::strcmp(argv[1], "datagram") == 0;
    const std::string ip = FindIp();
    if (ip.empty()) return Skip("iproute2's ip is not installed");
    if (unshare(CLONE_NEWNET) != 0)
        return Skip(std::string("no network namespace can be made here: ") + std::strerror(errno));
    // A fresh namespace has lo down. Up, it holds 127.0.0.0/8; 127.0.5.11 is
    // then taken out of it by a route of its own: its requests go out on lo
    // and come back to no one who answers.
    if (!Run(ip + " link set lo up") ||
        !Run(ip + " route add " + kSilent + "/32 dev lo src 127.0.0.1 table local"))
        return Skip("lo cannot be set up in the namespace");
    if (datagram) {
        if (!WriteSysctl("/proc/sys/net/ipv4/ping_group_range", "0 2147483647")) return Skip("ping_group_range is read-only");
        if (!DropNetRaw()) return Skip("CAP_NET_RAW cannot be dropped");
        if (Opens(SOCK_RAW)) return Skip("a raw ICMP socket still opens without CAP_NET_RAW");
    } else if (!Opens(SOCK_RAW)) {
        return Skip("no raw ICMP socket for this user");
    }
    if (!Opens(datagram ? SOCK_DGRAM : SOCK_RAW)) return Skip("the ICMP socket does not open");

    // Nobody answers, though a raw socket sees its own request come back.
    if (!WriteSysctl("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1")) return Skip("icmp_echo_ignore_all is read-only");
    TimedProbe("own-request-only", 1, "127.0.0.1");
    WriteSysctl("/proc/sys/net/ipv4/icmp_echo_ignore_all", "0");

    TimedProbe("live", 2, kLive);
    TimedProbe("silent", 1, kSilent);
    SilentBesideLive();
    if (std::strcmp(argv[2], "-") != 0) {
        ToolProbe(argv[2]);
        ToolReasons(argv[2], ip);
    }
    return 0;
}
