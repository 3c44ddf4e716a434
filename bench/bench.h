// What every benchmark shares: its options, rounds of the library against a
// raw-socket baseline measured in the same run, and the table it prints.
//
// Each figure is measured over several rounds, the library's and the
// baseline's taking turns, and printed as min / median / max of each side and
// of the ratio library / baseline per round (below 1: the library is faster
// or cheaper). No wait inside a measured window sleeps or spins between
// looks: the host's side is woken by the library's callback, the baseline's
// by its own receive, both through a futex (Counter).
#pragma once

#include <linux/futex.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/address.h"

namespace vembench {

using Clock = std::chrono::steady_clock;

inline double MicrosecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

// --quick: a smoke run of a few seconds with small counts, so that the
// benchmarks are run by the tests and cannot rot. --rounds N: rounds a side.
// --count N: how many scales, addresses or clients, where a benchmark has one.
struct Options {
    bool quick = false;
    int rounds = 5;
    int count = 0;

    static Options Parse(int argc, char** argv, int defaultRounds = 5) {
        Options options;
        options.rounds = defaultRounds;
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "--quick") == 0) {
                options.quick = true;
            } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
                options.rounds = std::max(1, std::atoi(argv[++i]));
            } else if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
                options.count = std::max(1, std::atoi(argv[++i]));
            } else {
                std::fprintf(stderr, "usage: %s [--quick] [--rounds N] [--count N]\n", argv[0]);
                std::exit(2);
            }
        }
        if (options.quick) options.rounds = 1;
        return options;
    }
    // The benchmark's size: --count, else full or small in a quick run.
    int Count(int full, int small) const { return count > 0 ? count : quick ? small : full; }
};

inline double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

inline Spread SpreadOf(const std::vector<double>& values) {
    if (values.empty()) return {};
    return {*std::min_element(values.begin(), values.end()), Percentile(values, 0.5),
            *std::max_element(values.begin(), values.end())};
}

// One figure, library and baseline, round by round.
struct Figure {
    Figure(std::string what_, std::string unit_) : what(std::move(what_)), unit(std::move(unit_)) {}
    std::string what;
    std::string unit;
    std::vector<double> library;
    std::vector<double> raw;
};

inline void PrintHeader(const char* title, const char* baseline) {
    std::printf("\n== %s\n   baseline: %s\n", title, baseline);
    std::printf("   %-38s %-6s %30s  %30s   %24s\n", "", "", "library min / median / max",
                "baseline min / median / max", "ratio min / median / max");
}

inline void Print(const Figure& figure) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(figure.library.size(), figure.raw.size()); ++i)
        if (figure.raw[i] > 0) ratios.push_back(figure.library[i] / figure.raw[i]);
    const Spread library = SpreadOf(figure.library);
    const Spread raw = SpreadOf(figure.raw);
    const Spread ratio = SpreadOf(ratios);
    std::printf("   %-38s %-6s %8.4g / %8.4g / %8.4g  %8.4g / %8.4g / %8.4g", figure.what.c_str(), figure.unit.c_str(),
                library.min, library.median, library.max, raw.min, raw.median, raw.max);
    if (ratios.empty())
        std::printf("    (no ratio: baseline 0)\n");
    else
        std::printf("   %6.3f / %6.3f / %6.3f\n", ratio.min, ratio.median, ratio.max);
    std::fflush(stdout);
}

// Processor time of the whole process, in milliseconds.
inline double ProcessCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The resident set in bytes, from the kernel's own count in
// /proc/self/status (given in KiB; kept in bytes so that a figure per peer
// is not rounded to whole KiB).
inline double ResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kib = 0;
            status >> kib;
            return kib * 1024.0;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

inline void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Gives the calling thread the priority the library asks for its receive
// and accept threads (kPriorityHighest: nice -2 where the system allows it,
// as platform/posix/thread.cpp does), so a baseline thread competes for the
// processor on the same terms.
inline void AsLibraryReceiveThread(int priority) {
    if (priority > 0) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -priority);
}

// The i-th of many loopback addresses, 127.block.(i / 250).(1 + i % 250), in
// host byte order, and as dotted text.
inline uint32_t ManyLoopback(uint32_t block, int i) {
    return (127u << 24) | (block << 16) | ((static_cast<uint32_t>(i) / 250u) << 8) | (1u + static_cast<uint32_t>(i) % 250u);
}
inline std::string DottedText(uint32_t hostOrder) {
    const std::string withPort = vemkit::AddressText(vemkit::Ipv4(hostOrder, 0));
    return withPort.substr(0, withPort.find(':'));
}

// A listening socket at address on an ephemeral port; the process ends when
// there is none.
inline int Listener(const std::string& address, int backlog) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in at = vemkit::Ipv4(address, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(fd, backlog) != 0) {
        std::perror("listener");
        _exit(1);
    }
    return fd;
}

// A blocking socket connected from `from` (any port) to `to`; the process
// ends when it cannot be made.
inline int Connected(const std::string& from, const std::string& to, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in source = vemkit::Ipv4(from, 0);
    const sockaddr_in target = vemkit::Ipv4(to, port);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        std::perror("connect");
        _exit(1);
    }
    return fd;
}

// A count that threads raise and one thread waits on, through the kernel's
// futex directly: std::atomic's wait (libstdc++) first spins, pausing and
// then calling sched_yield, which on two cores takes the processor from the
// very threads being measured. A raise makes the wake-up call only while
// someone waits.
class Counter {
public:
    void Add(int n = 1) {
        value_.fetch_add(n);
        if (waiters_.load() > 0)
            (void)syscall(SYS_futex, static_cast<const void*>(&value_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
    int Value() const { return value_.load(); }
    // Waits until the count reaches target, asleep in the kernel between
    // raises. A run that gets stuck is ended by its alarm.
    void WaitFor(int target) const {
        for (int now = value_.load(); now < target; now = value_.load()) {
            // Counted before the wait: a raise after the look above either
            // sees the waiter, or has changed the value the wait expects.
            waiters_.fetch_add(1);
            (void)syscall(SYS_futex, static_cast<const void*>(&value_), FUTEX_WAIT_PRIVATE, now, nullptr, nullptr, 0);
            waiters_.fetch_sub(1);
        }
    }

private:
    static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
    std::atomic<int> value_{0};
    mutable std::atomic<int> waiters_{0};
};

// Runs measure in a child process of its own and hands back the numbers it
// produced: each round starts from a fresh process, so that neither side
// inherits the other's cached thread stacks, heap or queued connections.
// Call it while the process has no threads of its own. A child that does not
// finish within timeout seconds is killed and its round is lost (empty).
inline std::vector<double> InChild(const std::function<std::vector<double>()>& measure, int timeoutSeconds = 60) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) return {};
    if (child == 0) {
        close(pipeFds[0]);
        alarm(static_cast<unsigned>(timeoutSeconds));
        const std::vector<double> values = measure();
        const std::size_t bytes = values.size() * sizeof(double);
        (void)!write(pipeFds[1], values.data(), bytes);
        close(pipeFds[1]);
        std::fflush(stdout);
        _exit(0);  // the endpoints are not stopped: their stop is not what is measured
    }
    close(pipeFds[1]);
    std::vector<double> values;
    double value = 0;
    while (read(pipeFds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) values.push_back(value);
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "a measuring process failed (status %d)\n", status);
        return {};
    }
    return values;
}

// Rounds of the library and of its baseline taking turns, each round in a
// process of its own (InChild), each giving one value for every figure, in
// order. False when a round failed. The two sides go first in turn, so that
// neither is always the one that runs right after the other's process (and
// whatever of its end the kernel is still doing then).
inline bool RoundsInChildren(int rounds, const std::function<std::vector<double>()>& library,
                             const std::function<std::vector<double>()>& raw, const std::vector<Figure*>& figures) {
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> libraryValues, rawValues;
        if (round % 2 == 0) {
            libraryValues = InChild(library);
            rawValues = InChild(raw);
        } else {
            rawValues = InChild(raw);
            libraryValues = InChild(library);
        }
        if (libraryValues.size() != figures.size() || rawValues.size() != figures.size()) return false;
        for (std::size_t i = 0; i < figures.size(); ++i) {
            figures[i]->library.push_back(libraryValues[i]);
            figures[i]->raw.push_back(rawValues[i]);
        }
    }
    return true;
}

}  // namespace vembench
