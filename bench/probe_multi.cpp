// One multi-probe of many loopback addresses against a baseline measured in
// the same run: all attempts start together and share one wait, so N records
// should cost about what one record costs.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "probe/probe_support.h"
#include "probe/tcp_probe.h"
#include "support/kit.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRecords = 1000;
constexpr int kListeners = 8;  // backlog 128 each stays within every kernel's limit
constexpr int kRuns = 3;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Half the records reach a listener, half a closed port. Fresh listeners each
// time: the connections of a run stay queued on them.
struct Targets {
    std::vector<std::unique_ptr<probetest::QuietListener>> listeners;
    std::vector<std::unique_ptr<vemtest::ClosedPort>> closed;
    std::vector<SOCKET_INFO> records;

    explicit Targets(int count) {
        for (int i = 0; i < kListeners; ++i) {
            listeners.push_back(std::make_unique<probetest::QuietListener>(128));
            closed.push_back(std::make_unique<vemtest::ClosedPort>());
        }
        for (int i = 0; i < count; ++i) {
            SOCKET_INFO record{};
            record.szIP = const_cast<char*>("127.0.0.1");
            record.btCommType = VEM_COMM_CLIENT;
            record.wPort = i % 2 == 0 ? listeners[(i / 2) % kListeners]->Port() : closed[(i / 2) % kListeners]->Port();
            records.push_back(record);
        }
    }
};

// Milliseconds of one multi-probe; reachable counts the flags it set.
double TimeMultiProbe(int count, int& reachable) {
    Targets targets(count);
    std::vector<uint16_t> flags(static_cast<std::size_t>(count), 0);
    const auto start = Clock::now();
    vem::ProbeTcpMulti(count, targets.records.data(), flags.data());
    const double took = MsSince(start);
    reachable = 0;
    for (const uint16_t flag : flags) reachable += flag;
    return took;
}

double TimeSequentialProbes(int count, int& reachable) {
    Targets targets(count * 2);
    const auto start = Clock::now();
    reachable = 0;
    for (int i = 0; i < count; ++i) reachable += vem::ProbeTcp("127.0.0.1", targets.records[2 * i].wPort);
    return MsSince(start);
}

double Best(double (*measure)(int, int&), int count, int& reachable) {
    double best = 1e300;
    for (int run = 0; run < kRuns; ++run) {
        const double took = measure(count, reachable);
        if (took < best) best = took;
    }
    return best;
}

}  // namespace

int main() {
    RaiseDescriptorLimit();
    int oneReachable = 0;
    int manyReachable = 0;
    int sequentialReachable = 0;
    const double one = Best(TimeMultiProbe, 1, oneReachable);
    const double many = Best(TimeMultiProbe, kRecords, manyReachable);
    const double sequential = Best(TimeSequentialProbes, kRecords / 2, sequentialReachable);
    std::printf("multi-probe, 1 record:            %8.1f ms (%d reachable)\n", one, oneReachable);
    std::printf("multi-probe, %d records:        %8.1f ms (%d of %d reachable)\n", kRecords, many, manyReachable,
                kRecords / 2);
    std::printf("%d single probes one by one:     %8.1f ms (%d reachable)\n", kRecords / 2, sequential,
                sequentialReachable);
    std::printf("ratio %d records / 1 record:      %8.2f\n", kRecords, many / one);
    std::printf("ratio multi-probe / one by one:     %8.2f\n", many / sequential);
    return manyReachable == kRecords / 2 && oneReachable == 1 ? 0 : 1;
}
