// Sends that overlap on one client endpoint, through the exported functions:
// a re-send or a second host send while a large block is still going out to
// a scale that reads slowly, and new data sent while "Retry Over" is reported.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "manager_fixture.h"
#include "support/blocks.h"

namespace vemtest {
namespace {

using SendOverlap = ManagerTest;

constexpr std::size_t kLargeBlock = 4u << 20;

class SlowScale : public SendOverlap {
protected:
    // A scale that takes about a second to read 4 MiB: a send of that size
    // blocks in the library well past a time-out of 200 ms.
    void SetUp() override {
        SendOverlap::SetUp();
        vemkit::ScaleOptions options;
        options.script.readBytes = 16 * 1024;
        options.script.readPause = 4ms;
        scale_ = ScriptedScale::Listen(kHostA, 0, false, options);
        ASSERT_TRUE(scale_);
    }
    SOCKET_INFO Connected(uint16_t timeOut, uint16_t retryCount) {
        const SOCKET_INFO info = Record(kHostA, scale_->Port(), VEM_COMM_CLIENT, timeOut, retryCount);
        EXPECT_EQ(AddSocketInfo(info), 1);
        EXPECT_EQ(Connect(info), 1);
        EXPECT_TRUE(host_.WaitForState(VEM_STATE_ON_CONNECT, 1, Deadline(5000ms)));
        return info;
    }
    std::unique_ptr<ScriptedScale> scale_;
};

// The large block's time-out comes due while the block is still going out:
// the re-send is not queued behind it but skipped and counted, so "Retry"
// comes on schedule, during the send, the block goes out once, and "Retry
// Over" follows a time-out after it.
TEST_F(SlowScale, ResendDueWhileABlockStillGoesOutIsSkippedAndReported) {
    Connected(200, 1);
    const std::string small = Block('A', 64);
    const std::string large = Block('B', kLargeBlock);
    ASSERT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, small)), 64);
    std::this_thread::sleep_for(150ms);  // the small one's time-out is near
    const auto start = Clock::now();
    EXPECT_EQ(SendData(LongData(kHostA, large)), static_cast<int>(kLargeBlock));
    const long long blocked = MsSince(start);
    const int retriesDuringTheBlock = host_.CountStates(VEM_STATE_RETRY);

    ASSERT_TRUE(host_.WaitForState(VEM_STATE_RETRY_OVER, 1, Deadline(5000ms)));
    ASSERT_TRUE(scale_->WaitForReceived(small.size() + large.size(), Deadline(20000ms)));
    // Where the kernel's buffers took the block within its time-out, it is
    // re-sent a time-out later, as any data is: a second copy that began is
    // waited for whole.
    if (scale_->WaitForReceived(small.size() + large.size() + 1, Deadline(1000ms))) {
        ASSERT_TRUE(scale_->WaitForReceived(small.size() + 2 * large.size(), Deadline(20000ms)));
    }
    std::string ids;
    ASSERT_TRUE(CutIntoBlocks(scale_->Received(), {small, large}, ids)) << "the send blocked " << blocked << " ms";
    // The small one may have been re-sent once before the block, on a loaded machine.
    EXPECT_TRUE(ids == "AB" || ids == "AAB" || ids == "ABB" || ids == "AABB")
        << ids << ", the send blocked " << blocked << " ms";
    // A block that clearly outlasted its time-out had its "Retry" while it went out.
    if (blocked > 200 + Deadline(300ms).count()) {
        EXPECT_GE(retriesDuringTheBlock, 1) << "the send blocked " << blocked << " ms";
        EXPECT_EQ(ids.find("BB"), std::string::npos) << "a re-send queued behind the block";
    }
}

// A block that takes long to go out but less than its time-out: the
// time-out counts from when its last bytes went, not from when the send
// began, so its re-send reaches the scale a whole time-out after the send
// returned. (The "Retry" report comes only once the re-send has gone.)
TEST_F(SlowScale, ATimeOutCountsFromWhenTheBlockHasGone) {
    constexpr long long kTimeOutMs = 2500;
    Connected(static_cast<uint16_t>(kTimeOutMs), 1);
    const std::string large = Block('E', kLargeBlock);
    const auto start = Clock::now();
    ASSERT_EQ(SendData(LongData(kHostA, large)), static_cast<int>(kLargeBlock));
    const auto gone = Clock::now();
    const long long blocked = MsSince(start);
    ASSERT_TRUE(scale_->WaitForReceived(large.size() + 1, Deadline(20000ms)));
    const long long resentAfter = MsSince(gone);
    if (blocked >= kTimeOutMs) GTEST_SKIP() << "the block took " << blocked << " ms, beyond its time-out";
    EXPECT_GE(resentAfter, kTimeOutMs - 50) << "the send blocked " << blocked << " ms";
}

// A scale that stops taking data while the host's RecvProc sends to it and
// another host thread sends behind that: both senders block, yet "Retry" and
// "Retry Over" come on schedule for the blocked send, and a Disconnect frees
// both senders within its own time. The second sender gets -1, as to a
// socket that was shut down under it.
TEST_F(SendOverlap, ScaleThatStopsReadingIsReportedAndDisconnectFreesTheSenders) {
    vemkit::DeafScale deaf(kHostA);
    const SOCKET_INFO info = Record(kHostA, deaf.Port(), VEM_COMM_CLIENT, 200, 2);
    ASSERT_EQ(AddSocketInfo(info), 1);
    ASSERT_EQ(Connect(info), 1);
    ASSERT_TRUE(host_.WaitForState(VEM_STATE_ON_CONNECT, 1, Deadline(5000ms)));

    // More than the buffers on the way hold.
    const std::string block = Block('X', 32u << 20);
    std::atomic<bool> sending{false};
    std::atomic<int> firstResult{-2};
    std::atomic<int> secondResult{-2};
    Clock::time_point start{};
    host_.OnRecv([&](const Report&) {
        start = Clock::now();
        sending.store(true);
        firstResult.store(SendData(LongData(kHostA, block)));
    });
    std::thread second;
    // On any way out, the senders are freed and joined.
    struct Senders {
        HostRecorder& host;
        const SOCKET_INFO& info;
        std::thread& second;
        ~Senders() {
            Disconnect(info);
            if (second.joinable()) second.join();
            host.OnRecv(nullptr);
        }
    } senders{host_, info, second};

    ASSERT_TRUE(deaf.Greet("G", 5000));
    ASSERT_TRUE(WaitUntil([&] { return host_.CountStates(VEM_STATE_RETRY) >= 1; }, Deadline(5000ms)))
        << "no \"Retry\" while the RecvProc's send is blocked; RecvProc called: " << sending.load();
    ASSERT_TRUE(sending.load());
    second = std::thread([&] { secondResult.store(SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, "W01"))); });
    ASSERT_TRUE(host_.WaitForState(VEM_STATE_RETRY_OVER, 1, Deadline(5000ms)));
    std::vector<long long> times;
    for (const Report& report : host_.States())
        if (report.code == VEM_STATE_RETRY || report.code == VEM_STATE_RETRY_OVER)
            times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(report.time - start).count());
    ASSERT_EQ(times.size(), 3u);
    // Every 200 ms from the blocked send, within wide bounds.
    for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_GE(times[i], 200 * static_cast<long long>(i + 1) - 50) << i;
        EXPECT_LT(times[i], 200 * static_cast<long long>(i + 1) + Deadline(1000ms).count()) << i;
    }
    EXPECT_EQ(host_.CountStates(VEM_STATE_RETRY), 2);
    EXPECT_EQ(firstResult.load(), -2) << "the send went on to a scale that takes nothing";
    EXPECT_EQ(secondResult.load(), -2) << "the second send did not wait for the first";

    const auto disconnecting = Clock::now();
    EXPECT_EQ(Disconnect(info), VEM_WAIT_ENDED);
    EXPECT_LT(MsSince(disconnecting), 400 + Deadline(1000ms).count());
    // The blocked send ends with what went before the shut-down, never the whole block.
    EXPECT_GT(firstResult.load(), 0);
    EXPECT_LT(firstResult.load(), static_cast<int>(block.size()));
    ASSERT_TRUE(WaitUntil([&] { return secondResult.load() != -2; }, Deadline(2000ms))) << "the second sender is still blocked";
    EXPECT_EQ(secondResult.load(), -1);
    EXPECT_EQ(GetConnected(info), 0);
}

// Two host threads send a large block each at the same moment: each goes out whole.
TEST_F(SlowScale, TwoHostSendsGoOutOneAfterTheOther) {
    Connected(0, 0);
    const std::string first = Block('C', kLargeBlock);
    const std::string second = Block('D', kLargeBlock);
    std::atomic<int> ready{0};
    auto sender = [&](const std::string& block) {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        EXPECT_EQ(SendData(LongData(kHostA, block)), static_cast<int>(kLargeBlock));
    };
    std::thread one(sender, std::cref(first));
    std::thread two(sender, std::cref(second));
    one.join();
    two.join();

    ASSERT_TRUE(scale_->WaitForReceived(2 * kLargeBlock, Deadline(20000ms)));
    std::string ids;
    ASSERT_TRUE(CutIntoBlocks(scale_->Received(), {first, second}, ids));
    EXPECT_TRUE(ids == "CD" || ids == "DC") << ids;
    EXPECT_EQ(host_.CountStates(VEM_STATE_SEND_DATA), 2);
}

// New data sent while "Retry Over" is reported for earlier data, from inside
// the report or from another host thread during it: the host answers 1, which
// marks the earlier wait over, and the new data still gets its own re-sends
// and its own "Retry Over".
enum class SentFrom { InsideTheReport, AnotherThread };

class NewDataDuringRetryOver : public SendOverlap, public ::testing::WithParamInterface<SentFrom> {};

TEST_P(NewDataDuringRetryOver, GetsAWaitOfItsOwn) {
    auto scale = ScriptedScale::Listen(kHostA);
    ASSERT_TRUE(scale);
    const SOCKET_INFO info = Record(kHostA, scale->Port(), VEM_COMM_CLIENT, 150, 2);
    ASSERT_EQ(AddSocketInfo(info), 1);
    ASSERT_EQ(Connect(info), 1);
    ASSERT_TRUE(host_.WaitForState(VEM_STATE_ON_CONNECT, 1, Deadline(5000ms)));

    const std::string earlier = "OLD";
    const std::string later = "NEW";
    std::atomic<int> overs{0};
    host_.OnState([&](const Report& report) {
        if (report.code != VEM_STATE_RETRY_OVER || ++overs != 1) return 1;
        const DATA_INFO data = MakeDataInfo(kHostA, VEM_COMM_CLIENT, later);
        if (GetParam() == SentFrom::InsideTheReport) {
            EXPECT_EQ(SendData(data), 3);
        } else {
            std::thread other([&] { EXPECT_EQ(SendData(data), 3); });
            other.join();
        }
        return 1;
    });
    ASSERT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, earlier)), 3);

    ASSERT_TRUE(host_.WaitForState(VEM_STATE_RETRY_OVER, 2, Deadline(5000ms))) << "no \"Retry Over\" for the new data";
    EXPECT_FALSE(host_.WaitForState(VEM_STATE_RETRY_OVER, 3, 600ms)) << "the host answered 1: once each";
    std::vector<int> codes;
    for (const Report& report : host_.States()) codes.push_back(report.code);
    EXPECT_EQ(codes, (std::vector<int>{VEM_STATE_ON_CONNECT, VEM_STATE_SEND_DATA, VEM_STATE_RETRY, VEM_STATE_RETRY,
                                       VEM_STATE_RETRY_OVER, VEM_STATE_SEND_DATA, VEM_STATE_RETRY, VEM_STATE_RETRY,
                                       VEM_STATE_RETRY_OVER}));
    EXPECT_TRUE(scale->WaitForReceived(18, Deadline(2000ms)));
    EXPECT_EQ(scale->Received(), earlier + earlier + earlier + later + later + later);
}

INSTANTIATE_TEST_SUITE_P(Ways, NewDataDuringRetryOver,
                         ::testing::Values(SentFrom::InsideTheReport, SentFrom::AnotherThread),
                         [](const ::testing::TestParamInfo<SentFrom>& info) {
                             return info.param == SentFrom::InsideTheReport ? "InsideTheReport" : "AnotherThread";
                         });

}  // namespace
}  // namespace vemtest
