// The multi-probe: every attempt started before one wait, flags written only
// for the records found reachable, every socket closed on every way out.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "manager/socket_manager.h"
#include "probe/probe_support.h"
#include "probe/tcp_probe.h"
#include "support/host_recorder.h"
#include "support/kit.h"
#include "support/test_time.h"
#include "support/wait.h"

namespace {

using namespace vemtest;
using probetest::LateListener;
using probetest::OpenDescriptors;
using probetest::QuietListener;

enum class Target { Listening, Closed, Silent, Name };

// Loopback scales of each kind, shared by the records of one test.
class Scales {
public:
    SOCKET_INFO Record(Target target) const {
        switch (target) {
        case Target::Listening:
            return MakeSocketInfo("127.0.0.1", listening_.Port(), VEM_COMM_CLIENT);
        case Target::Closed:
            return MakeSocketInfo("127.0.0.1", closed_.Port(), VEM_COMM_CLIENT);
        case Target::Silent:
            return MakeSocketInfo("127.0.0.1", silent_.Port(), VEM_COMM_CLIENT);
        case Target::Name:
            break;
        }
        return MakeSocketInfo("scale.invalid", closed_.Port(), VEM_COMM_CLIENT);
    }
    std::vector<SOCKET_INFO> Records(const std::vector<Target>& targets) const {
        std::vector<SOCKET_INFO> records;
        for (const Target target : targets) records.push_back(Record(target));
        return records;
    }

private:
    QuietListener listening_{512};
    ClosedPort closed_;
    SilentHost silent_;
};

TEST(MultiProbe, FlagsReachableRecordsAndClosesEverySocket) {
    using enum Target;
    struct Case {
        const char* what;
        std::vector<Target> targets;
        std::vector<uint16_t> flagsBefore;
        std::vector<uint16_t> flagsAfter;
        int result;
        long long maxMs;
    };
    const Case cases[] = {
        {"second unreachable, flags cleared", {Listening, Closed, Listening}, {0, 0, 0}, {1, 0, 1}, 1, 2500},
        {"flags the host set stay", {Listening, Closed, Listening}, {0, 5, 7}, {1, 5, 1}, 1, 2500},
        // Once every attempt is refused there is nothing left to wait for.
        {"nothing reachable", {Closed, Closed}, {0, 3}, {0, 3}, 0, 2500},
        // The wait ends with the first established connection, not at its deadline.
        {"a silent scale does not hold the answer back", {Silent, Listening, Silent}, {0, 0, 0}, {0, 1, 0}, 1,
         2500},
        // A connect that fails at once fails the probe as a whole.
        {"a record that is no address", {Listening, Name, Listening}, {0, 0, 0}, {0, 0, 0}, 0, 2500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scales scales;
        std::vector<SOCKET_INFO> records = scales.Records(c.targets);
        std::vector<uint16_t> flags = c.flagsBefore;
        vem::CVEMSocketManager manager;
        const int descriptors = OpenDescriptors();
        const auto start = Clock::now();
        EXPECT_EQ(manager.JProcCheckIpMulti(static_cast<int>(records.size()), records.data(), flags.data()), c.result);
        EXPECT_LE(MsSince(start), Deadline(Ms(c.maxMs), 3000ms).count());
        EXPECT_EQ(flags, c.flagsAfter);
        EXPECT_EQ(OpenDescriptors(), descriptors);
    }
}

TEST(MultiProbe, NothingToProbeGivesZero) {
    Scales scales;
    SOCKET_INFO record = scales.Record(Target::Listening);
    uint16_t flag = 9;
    vem::CVEMSocketManager manager;
    EXPECT_EQ(manager.JProcCheckIpMulti(0, &record, &flag), 0);
    EXPECT_EQ(manager.JProcCheckIpMulti(-1, &record, &flag), 0);
    EXPECT_EQ(manager.JProcCheckIpMulti(1, nullptr, &flag), 0);
    EXPECT_EQ(manager.JProcCheckIpMulti(1, &record, nullptr), 0);
    EXPECT_EQ(flag, 9);
}

// Many records cost one pause and one wait, not a wait per record: with a
// few silent ones among them, waits one after another would take seconds each.
TEST(MultiProbe, ManyRecordsTakeOnePauseAndOneWait) {
    constexpr int kRecords = 200;
    constexpr int kSilent = 4;
    Scales scales;
    std::vector<Target> targets;
    for (int i = 0; i < kRecords; ++i)
        targets.push_back(i < kSilent ? Target::Silent : (i % 2 == 0 ? Target::Listening : Target::Closed));
    std::vector<SOCKET_INFO> records = scales.Records(targets);
    std::vector<uint16_t> flags(kRecords, 0);
    vem::CVEMSocketManager manager;
    const auto start = Clock::now();
    EXPECT_EQ(manager.JProcCheckIpMulti(kRecords, records.data(), flags.data()), 1);
    const long long took = MsSince(start);
    EXPECT_GE(took, vem::kMultiProbeSettleMs - 10);
    EXPECT_LE(took, vem::kMultiProbeSettleMs + vem::kMultiProbeWaitMs + Deadline(1500ms).count());
    for (int i = 0; i < kRecords; ++i)
        EXPECT_EQ(flags[i], targets[i] == Target::Listening ? 1 : 0) << "record " << i;
}

// A refusal is decided at once on Linux, a reachable scale may take longer:
// the refusal must not end the wait before the slower handshake completes.
TEST(MultiProbe, ARefusalDoesNotEndTheWaitForASlowerHandshake) {
    LateListener late;
    ASSERT_TRUE(late.Full()) << "the accept queue could not be filled";
    ClosedPort closed;
    std::vector<SOCKET_INFO> records = {MakeSocketInfo("127.0.0.1", closed.Port(), VEM_COMM_CLIENT),
                                        MakeSocketInfo("127.0.0.1", late.Port(), VEM_COMM_CLIENT)};
    std::vector<uint16_t> flags(2, 0);
    vem::CVEMSocketManager manager;
    const auto start = Clock::now();
    auto probe = std::async(std::launch::async,
                            [&] { return manager.JProcCheckIpMulti(2, records.data(), flags.data()); });
    // Scripted: the queue opens well after the refusal was decided, and well
    // before the client sends its SYN again.
    std::this_thread::sleep_for(300ms);
    late.Open();
    ASSERT_EQ(probe.wait_for(Deadline(6s)), std::future_status::ready);
    EXPECT_EQ(probe.get(), 1);
    EXPECT_EQ(flags, (std::vector<uint16_t>{0, 1}));
    EXPECT_LE(MsSince(start), vem::kMultiProbeSettleMs + vem::kMultiProbeWaitMs + Deadline(1500ms).count());
}

TEST(MultiProbe, ConcurrentProbesKeepToTheirOwnRecords) {
    constexpr int kThreads = 4;
    Scales scales;
    std::vector<std::vector<SOCKET_INFO>> records;
    std::vector<std::vector<uint16_t>> flags;
    std::vector<std::vector<uint16_t>> expected;
    for (int t = 0; t < kThreads; ++t) {
        // A different pattern on each thread.
        std::vector<Target> targets = {Target::Listening, Target::Closed, Target::Closed, Target::Listening};
        targets[t] = targets[t] == Target::Listening ? Target::Closed : Target::Listening;
        records.push_back(scales.Records(targets));
        flags.emplace_back(targets.size(), 0);
        std::vector<uint16_t> want;
        for (const Target target : targets) want.push_back(target == Target::Listening ? 1 : 0);
        expected.push_back(want);
    }
    vem::CVEMSocketManager manager;
    std::vector<std::thread> threads;
    std::vector<int> results(kThreads, -1);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            results[t] = manager.JProcCheckIpMulti(static_cast<int>(records[t].size()), records[t].data(),
                                                   flags[t].data());
        });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(results[t], 1) << "thread " << t;
        EXPECT_EQ(flags[t], expected[t]) << "thread " << t;
    }
}

}  // namespace
