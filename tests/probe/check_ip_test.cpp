// CheckIp as a host calls it: the TCP probe and the echo path.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "probe/probe_support.h"
#include "support/kit.h"
#include "support/test_time.h"
#include "support/wait.h"
#include "vemtcpip.h"

namespace {

using namespace vemtest;
using probetest::IcmpAvailable;
using probetest::kNoIcmpReason;
using probetest::UnresolvableName;

// The count is ignored on the TCP path, and only the port's low 16 bits count.
TEST(TcpProbe, ReachableScaleSeesAConnectionOpenAndCloseWithNoData) {
    auto scale = ScriptedScale::Listen();
    ASSERT_TRUE(scale);
    struct Case {
        uint32_t count;
        int port;
    };
    const Case cases[] = {
        {3, scale->Port()},
        {0, scale->Port()},
        {1, static_cast<int>(0x70000u | scale->Port())},
    };
    int probes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count << ", port 0x" << std::hex << c.port);
        EXPECT_EQ(CheckIp(c.count, "127.0.0.1", c.port), 1);
        ++probes;
        // Every probe is a connection of its own, closed before CheckIp returns.
        EXPECT_TRUE(scale->WaitForAccepted(probes, Deadline(2s)));
        EXPECT_TRUE(scale->WaitForEnded(probes, Deadline(2s)));
    }
    EXPECT_EQ(scale->Accepted(), probes);
    EXPECT_EQ(scale->ReceivedSize(), 0u);
}

TEST(TcpProbe, UnreachableGivesZeroWithinTheOneSecond) {
    ClosedPort closed;
    SilentHost silent;
    const std::string silentAddress = silent.Address();
    struct Case {
        const char* what;
        const char* address;
        int port;
        long long minMs;
        long long maxMs;
    };
    const Case cases[] = {
        // Linux decides a refusal at once; the one-second wait is only a bound.
        {"closed port", "127.0.0.1", closed.Port(), 0, Deadline(700ms, 950ms).count()},
        {"silent address", silentAddress.c_str(), silent.Port(), 900, Deadline(2500ms).count()},
        // The TCP path takes dotted text only: a name is never looked up.
        {"host name", "scale.invalid", closed.Port(), 0, Deadline(700ms, 950ms).count()},
        {"empty address", "", closed.Port(), 0, Deadline(700ms, 950ms).count()},
        {"no address", nullptr, closed.Port(), 0, Deadline(700ms, 950ms).count()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = Clock::now();
        EXPECT_EQ(CheckIp(3, c.address, c.port), 0);
        const long long took = MsSince(start);
        EXPECT_GE(took, c.minMs);
        EXPECT_LE(took, c.maxMs);
    }
}

// Port 0, or any port whose low 16 bits are 0, sends echo requests instead.
TEST(EchoProbe, AnswersByCountAndAddress) {
    if (!IcmpAvailable()) GTEST_SKIP() << kNoIcmpReason;
    const std::string unresolvable = UnresolvableName();
    struct Case {
        uint32_t count;
        std::string host;
        int port;
        int expected;
        long long maxMs;
    };
    const Case cases[] = {
        {1, "127.0.0.1", 0, 1, Deadline(1500ms).count()},
        {1, "localhost", 0x10000, 1, Deadline(1500ms).count()},
        // Loopback replies at once: three cycles take no second.
        {3, "127.0.0.1", 0, 1, Deadline(2000ms, 2900ms).count()},
        // Nothing sent: no one-second wait either.
        {0, "127.0.0.1", 0, 0, Deadline(700ms, 950ms).count()},
        {2, unresolvable, 0, 0, Deadline(700ms, 950ms).count()},
        // Dotted text is read as on the TCP path; any other form of an
        // address names nothing, and is not handed to the name lookup.
        {1, "127.0.0.001", 0, 1, Deadline(1500ms).count()},
        {1, "0x7f.0.0.1", 0, 0, Deadline(700ms, 950ms).count()},
        {1, "127.1", 0, 0, Deadline(700ms, 950ms).count()},
        {1, "2130706433", 0, 0, Deadline(700ms, 950ms).count()},
        {1, "127.0.0.1 junk", 0, 0, Deadline(700ms, 950ms).count()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " to " << c.host << " port 0x" << std::hex << c.port);
        const auto start = Clock::now();
        EXPECT_EQ(CheckIp(c.count, c.host.c_str(), c.port), c.expected);
        EXPECT_LE(MsSince(start), c.maxMs);
    }
}

// Probes on several host threads at once share nothing: each answers for its
// own address, and a silent address holds up only its own caller.
TEST(Concurrency, ProbesOnSeveralThreadsAllAnswerRight) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 4;
    const bool icmp = IcmpAvailable();
    SilentHost silent;
    std::vector<std::unique_ptr<ScriptedScale>> scales;
    std::vector<std::unique_ptr<ClosedPort>> closed;
    for (int t = 0; t < kThreads; ++t) {
        scales.push_back(ScriptedScale::Listen());
        ASSERT_TRUE(scales.back());
        closed.push_back(std::make_unique<ClosedPort>());
    }
    std::atomic<int> wrong{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            if (CheckIp(0, "127.0.0.1", silent.Port()) != 0) ++wrong;
            for (int round = 0; round < kRounds; ++round) {
                if (CheckIp(0, "127.0.0.1", scales[t]->Port()) != 1) ++wrong;
                if (CheckIp(0, "127.0.0.1", closed[t]->Port()) != 0) ++wrong;
                if (icmp && CheckIp(1, "127.0.0.1", 0) != 1) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // One after another the silent probes alone would take kThreads seconds.
    EXPECT_LT(MsSince(start), Deadline(4000ms, 5500ms).count());
    EXPECT_EQ(wrong.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(scales[t]->WaitForEnded(kRounds, Deadline(2s)));
        EXPECT_EQ(scales[t]->Accepted(), kRounds) << "scale " << t;
    }
}

}  // namespace
