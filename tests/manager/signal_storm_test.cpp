// A host whose threads take signals all the time, as one with a watchdog's
// SIGALRM, a profiler's SIGPROF or a library's own signal does: its handler
// is installed without SA_RESTART, and a thread of the host sends the signal
// to every thread of the process, the library's own included, about every
// millisecond. Every block still goes out whole (a send interrupted after
// part of it went carries on), and every wait, pause and time-out of the
// library keeps its time. Each case is a process of its own (CTest runs them
// one by one), so the handler is this host's alone.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manager_fixture.h"
#include "probe/probe_support.h"
#include "support/blocks.h"

namespace vemtest {
namespace {

constexpr int kSignal = SIGALRM;

// Async-signal-safe: a lock-free counter and nothing else.
std::atomic<long> g_caught{0};
static_assert(std::atomic<long>::is_always_lock_free);
extern "C" void CountSignal(int) { g_caught.fetch_add(1, std::memory_order_relaxed); }

// The host's storm: the signal to every task of the process, again and again,
// for as long as it lives (and never longer than a bound).
class Storm {
public:
    Storm() : thread_([this] { Blow(); }) {}
    ~Storm() {
        stop_ = true;
        thread_.join();
    }
    Storm(const Storm&) = delete;
    Storm& operator=(const Storm&) = delete;

private:
    void Blow() {
        const pid_t process = getpid();
        const pid_t self = gettid();
        const auto end = Clock::now() + Deadline(60s);
        while (!stop_ && Clock::now() < end) {
            if (DIR* tasks = opendir("/proc/self/task")) {
                while (const dirent* task = readdir(tasks)) {
                    const auto thread = static_cast<pid_t>(std::atoi(task->d_name));
                    if (thread > 0 && thread != self) tgkill(process, thread, kSignal);
                }
                closedir(tasks);
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;  // last: it starts once the rest is there
};

class SignalStorm : public ManagerTest {
protected:
    static void SetUpTestSuite() {
        struct sigaction action {};
        action.sa_handler = CountSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: an interrupted call returns EINTR, or the part it had done
        // Kept for the process's life: a signal still on its way must never meet the default action.
        ASSERT_EQ(sigaction(kSignal, &action, nullptr), 0);
    }
    void SetUp() override {
        ManagerTest::SetUp();
        caughtBefore_ = g_caught.load();
        storm_.emplace();
    }
    void TearDown() override {
        ManagerTest::TearDown();  // the endpoints' end is made under the storm as well
        storm_.reset();
        // Far fewer than the storm sends: a case the signals did not reach shows nothing.
        EXPECT_GT(g_caught.load() - caughtBefore_, 50);
    }

    SOCKET_INFO Connected(const char* address, uint16_t port, uint16_t timeOut = 0, uint16_t retryCount = 0) {
        const SOCKET_INFO info = Record(address, port, VEM_COMM_CLIENT, timeOut, retryCount);
        EXPECT_EQ(AddSocketInfo(info), 1);
        EXPECT_EQ(Connect(info), 1);
        EXPECT_TRUE(host_.WaitForState(VEM_STATE_ON_CONNECT, 1, Deadline(5000ms)));
        return info;
    }

    std::optional<Storm> storm_;
    long caughtBefore_ = 0;
};

// A scale on Ethernet that starts reading 0.8 s after data came (after every
// quiet spell): a large send waits for it, and then again and again while it
// reads, since the host's buffers for such a connection are small.
vemkit::ScaleOptions LateReader() {
    vemkit::ScaleOptions options;
    options.segmentBytes = 1460;
    options.script.readDelay = 800ms;
    return options;
}

constexpr std::size_t kLargeBlock = 8u << 20;

TEST_F(SignalStorm, AClientsLargeBlockGoesOutWhole) {
    const auto scale = ScriptedScale::Listen(kHostA, 0, false, LateReader());
    ASSERT_TRUE(scale);
    Connected(kHostA, scale->Port());
    const std::string block = Block('A', kLargeBlock);
    ASSERT_EQ(SendData(LongData(kHostA, block)), static_cast<int>(block.size()));
    ASSERT_TRUE(scale->WaitForReceived(block.size(), Deadline(20000ms))) << scale->ReceivedSize();
    std::string ids;
    EXPECT_TRUE(CutIntoBlocks(scale->Received(), {block}, ids));
    EXPECT_EQ(ids, "A");
}

// The time-out (2 s, twice what the send takes) passes once the block went,
// so the re-send is not skipped for a busy wire: it waits for the scale as
// the send did, and the scale gets the block twice, whole.
TEST_F(SignalStorm, AReSentLargeBlockGoesOutWhole) {
    const auto scale = ScriptedScale::Listen(kHostA, 0, false, LateReader());
    ASSERT_TRUE(scale);
    Connected(kHostA, scale->Port(), 2000, 1);
    const std::string block = Block('R', kLargeBlock);
    ASSERT_EQ(SendData(LongData(kHostA, block)), static_cast<int>(block.size()));
    // "Retry" comes once the re-send went.
    ASSERT_TRUE(host_.WaitForState(VEM_STATE_RETRY, 1, Deadline(20000ms)));
    ASSERT_TRUE(scale->WaitForReceived(2 * block.size(), Deadline(20000ms))) << scale->ReceivedSize();
    std::string ids;
    EXPECT_TRUE(CutIntoBlocks(scale->Received(), {block}, ids));
    EXPECT_EQ(ids, "RR");
}

// A server's blocks are at most 65535 bytes: 94 of them, 6 MB, far more than
// the buffers on the way hold, so that most wait for the scale.
TEST_F(SignalStorm, AServersBlocksToAScaleThatReadsLateGoOutWhole) {
    const uint16_t port = StartServer(kHostA);
    const auto scale = ConnectScale(kHostA, port, kHostB, LateReader());
    ASSERT_TRUE(scale);
    std::vector<std::string> blocks;
    std::string expected;
    for (char id = '!'; id <= '~'; ++id) {
        blocks.push_back(Block(id, 65535));
        expected.push_back(id);
    }
    for (const std::string& block : blocks)
        ASSERT_EQ(SendData(MakeDataInfo(kHostB, VEM_COMM_SERVER, block)), 65535) << "block " << block.substr(0, 3);
    ASSERT_TRUE(scale->WaitForReceived(blocks.size() * 65535, Deadline(20000ms))) << scale->ReceivedSize();
    std::string ids;
    EXPECT_TRUE(CutIntoBlocks(scale->Received(), blocks, ids));
    EXPECT_EQ(ids, expected);
}

// The other blocking calls were already taken up again after a signal; they stay so.

TEST_F(SignalStorm, ConnectReceiveAndDisconnectKeepTheirTime) {
    const auto scale = ScriptedScale::Listen(kHostA);
    ASSERT_TRUE(scale);
    scale->SetBehaviour(Behaviour::Echo);
    const SOCKET_INFO info = Connected(kHostA, scale->Port());
    // Echoed as the scale reads it, in pieces: every byte comes back through RecvProc, in order.
    const std::string block = Block('E', 300000);
    ASSERT_EQ(SendData(LongData(kHostA, block)), static_cast<int>(block.size()));
    ASSERT_TRUE(host_.WaitForReceived(block.size(), Deadline(10000ms)));
    EXPECT_TRUE(host_.ReceivedData() == block) << host_.ReceivedData().size() << " bytes came back";

    // Two pauses of 200 ms, which a signal must not cut short.
    const auto start = Clock::now();
    EXPECT_EQ(Disconnect(info), VEM_WAIT_ENDED);
    const long long took = MsSince(start);
    EXPECT_GE(took, 2 * 200);
    EXPECT_LT(took, 400 + Deadline(1000ms).count());
    EXPECT_EQ(GetConnected(info), 0);
}

TEST_F(SignalStorm, TheAnswerTimerKeepsItsSchedule) {
    const auto scale = ScriptedScale::Listen(kHostA);
    ASSERT_TRUE(scale);
    Connected(kHostA, scale->Port(), 200, 2);
    const auto start = Clock::now();
    ASSERT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, "W01")), 3);
    ASSERT_TRUE(host_.WaitForState(VEM_STATE_RETRY_OVER, 1, Deadline(5000ms)));
    std::vector<uint16_t> codes;
    std::vector<long long> times;
    for (const Report& report : host_.States())
        if (report.code == VEM_STATE_RETRY || report.code == VEM_STATE_RETRY_OVER) {
            codes.push_back(report.code);
            times.push_back(std::chrono::duration_cast<Ms>(report.time - start).count());
        }
    ASSERT_EQ(codes, (std::vector<uint16_t>{VEM_STATE_RETRY, VEM_STATE_RETRY, VEM_STATE_RETRY_OVER}));
    // Every 200 ms, never early: the timer's sleep goes on to its deadline after a signal.
    for (std::size_t i = 0; i < times.size(); ++i) {
        const long long due = 200 * static_cast<long long>(i + 1);
        EXPECT_GE(times[i], due - 20) << i;
        EXPECT_LT(times[i], due + Deadline(1000ms).count()) << i;
    }
    EXPECT_TRUE(scale->WaitForReceived(9, Deadline(2000ms))) << "the data went out " << scale->ReceivedSize() / 3.0
                                                             << " times";
}

TEST_F(SignalStorm, AServerAcceptsReceivesAndStops) {
    const uint16_t port = StartServer(kHostA);
    for (const char* from : {kHostB, kHostC}) {
        const auto scale = ConnectScale(kHostA, port, from);
        ASSERT_TRUE(scale);
        const std::string text = std::string("weight from ") + from;
        ASSERT_TRUE(scale->Send(text));
        ASSERT_TRUE(host_.WaitFor([&](const std::vector<Report>& reports) {
            for (const Report& report : reports)
                if (report.kind == Report::Kind::Recv && report.ip == from && report.data == text) return true;
            return false;
        }, Deadline(5000ms))) << from;
    }
    const SOCKET_INFO server = Record(kHostA, port, VEM_COMM_SERVER);
    EXPECT_EQ(Disconnect(server), 1);
    EXPECT_EQ(GetConnected(server), 0);
}

TEST_F(SignalStorm, ProbesWaitTheirTime) {
    const auto scale = ScriptedScale::Listen(kHostA);
    ASSERT_TRUE(scale);
    ClosedPort closed(kHostA);
    ClosedPort closedB(kHostB);
    SilentHost silent;
    EXPECT_EQ(CheckIp(1, kHostA, scale->Port()), 1);
    EXPECT_EQ(CheckIp(1, kHostA, closed.Port()), 0);
    const std::string silentAddress = silent.Address();
    const auto start = Clock::now();
    EXPECT_EQ(CheckIp(1, silentAddress.c_str(), silent.Port()), 0);
    EXPECT_GE(MsSince(start), 900) << "the one-second wait was cut short";
    if (probetest::IcmpAvailable()) {
        EXPECT_EQ(CheckIp(2, kHostA, 0), 1);
    }

    SOCKET_INFO infos[] = {Record(kHostA, scale->Port(), VEM_COMM_CLIENT), Record(kHostB, closedB.Port(), VEM_COMM_CLIENT)};
    uint16_t flags[2] = {};
    EXPECT_EQ(AddSocketInfo_Multi(2, infos, flags), 1);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[1], 0);
}

}  // namespace
}  // namespace vemtest
