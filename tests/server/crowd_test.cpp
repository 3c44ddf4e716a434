// Many scales at one server, through the exported functions: a burst all
// accepted at once, waves from new addresses that leave nothing behind, what
// the server keeps of scales that have gone, and sends to one scale from
// several host threads.
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <set>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "manager/manager_fixture.h"
#include "support/process_counts.h"
#include "support/scale_crowd.h"
#include "support/test_time.h"

namespace vemtest {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep memory of their own for every freed block and every
// thread that ran (AddressSanitizer's quarantine, ThreadSanitizer's thread
// state), so resident memory grows with each wave whatever the library does;
// the address space still shows stacks left mapped.
constexpr bool kResidentMemoryIsOurs = false;
// The library's threads reserve four times their stack there.
constexpr int kStackScale = 4;
#else
constexpr bool kResidentMemoryIsOurs = true;
constexpr int kStackScale = 1;
#endif

// Each thread that allocates may give the C library's allocator an arena of
// its own (64 MiB of address space each, up to eight per core), which would
// hide the thread stacks that the waves look for: one arena for the whole
// program, set before any test runs.
const int kOneArena = mallopt(M_ARENA_MAX, 1);

// What the server keeps of scales that closed: the latest this many.
constexpr int kClosedPeersKept = 1024;

class Crowds : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        // The waves hold two descriptors per scale; the limit may be 1024.
        RaiseDescriptorLimit();
        // ThreadSanitizer starts a helper thread with the process's first
        // thread; start one first, so that thread counts compare like with like.
        std::thread([] {}).join();
    }

    // The scales of a crowd connect at once; all of them must be accepted.
    void Connect(ScaleCrowd& crowd, uint16_t port, Ms within) {
        const int before = host_.CountStates(VEM_STATE_ACCEPTED);
        ASSERT_EQ(crowd.ConnectAll(kHostA, port, Deadline(10000ms)), crowd.Size());
        EXPECT_TRUE(host_.WaitForState(VEM_STATE_ACCEPTED, before + crowd.Size(), Deadline(within)))
            << host_.CountStates(VEM_STATE_ACCEPTED) - before << " of " << crowd.Size() << " accepted";
    }

    // Waits until the threads and descriptors are back at what they were.
    static void ExpectBackTo(int threads, int descriptors) {
        EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threads; }, Deadline(10000ms)))
            << ThreadCount() << " threads against " << threads;
        EXPECT_TRUE(WaitUntil([&] { return DescriptorCount() == descriptors; }, Deadline(10000ms)))
            << DescriptorCount() << " descriptors against " << descriptors;
    }

    static int SendTo(const std::string& peer, const std::string& text) {
        return SendData(MakeDataInfo(peer.c_str(), VEM_COMM_SERVER, text));
    }
};

// After a power cut every scale of a shop reconnects within a second, and
// many wait for the host to speak first.
TEST_F(Crowds, BurstOfSilentScalesIsAcceptedWhole) {
    const uint16_t port = StartServer(kHostA);
    ScaleCrowd crowd(20, 200);
    Connect(crowd, port, 2000ms);

    std::set<std::string> addresses;
    for (const auto& report : host_.States(VEM_STATE_ACCEPTED))
        addresses.insert(report.text.substr(0, report.text.find(':')));
    EXPECT_EQ(addresses.size(), 200u);
    EXPECT_TRUE(addresses.count(crowd.Address(0)) && addresses.count(crowd.Address(199)));
    // Every one of them is a peer the host can reach.
    for (const int i : {0, 99, 199}) EXPECT_EQ(SendTo(crowd.Address(i), "w"), 1) << crowd.Address(i);
}

TEST_F(Crowds, WavesOfScalesFromNewAddressesLeaveNothingBehind) {
    const uint16_t port = StartServer(kHostA);
    const int threads = ThreadCount();
    const int descriptors = DescriptorCount();
    MemoryUse first;
    for (int wave = 0; wave < 3; ++wave) {
        SCOPED_TRACE("wave " + std::to_string(wave + 1));
        ScaleCrowd crowd(30 + wave, 300);
        Connect(crowd, port, 10000ms);
        EXPECT_EQ(ThreadCount(), threads + 300);
        crowd.CloseAll();
        ExpectBackTo(threads, descriptors);
        const MemoryUse now = Memory();
        if (wave == 0) {
            first = now;
            continue;
        }
        // An ended thread that is never joined keeps its whole stack mapped
        // (8 MiB each) and some of it resident: 300 of them show plainly.
        EXPECT_LT(now.addressSpaceKiB, first.addressSpaceKiB + kStackScale * 64 * 1024);
        if (kResidentMemoryIsOurs) {
            EXPECT_LT(now.residentKiB, first.residentKiB + 3 * 1024);
        }
    }
}

// A scale that closed stays known, so that a send to it fails rather than
// find nobody; but scales from ever new addresses must not grow the table
// without end: the oldest closed ones give way.
TEST_F(Crowds, ServerKeepsTheLatestClosedScales) {
    const uint16_t port = StartServer(kHostA);
    const int threads = ThreadCount();
    const int descriptors = DescriptorCount();
    constexpr int kBatches = 11;
    constexpr int kPerBatch = 100;
    std::vector<std::string> firstBatch;
    std::string last;
    for (int batch = 0; batch < kBatches; ++batch) {
        ScaleCrowd crowd(40 + batch, kPerBatch);
        Connect(crowd, port, 10000ms);
        // One batch closes only after the one before has been taken in.
        crowd.CloseAll();
        ExpectBackTo(threads, descriptors);
        if (batch == 0)
            for (int i = 0; i < kPerBatch; ++i) firstBatch.push_back(crowd.Address(i));
        last = crowd.Address(kPerBatch - 1);
        if (HasFailure()) return;
    }
    int gone = 0;
    int closed = 0;
    for (const auto& address : firstBatch) {
        const int sent = SendTo(address, "x");
        gone += sent == 0 ? 1 : 0;
        closed += sent == -1 ? 1 : 0;
    }
    EXPECT_EQ(gone, kBatches * kPerBatch - kClosedPeersKept);
    EXPECT_EQ(closed, kPerBatch - gone);
    EXPECT_EQ(SendTo(last, "x"), -1);
    EXPECT_EQ(host_.CountStates(VEM_STATE_SEND_DATA), closed + 1);
}

struct Ending {
    const char* name;
    bool reset;
};

class ScaleEnds : public Crowds, public ::testing::WithParamInterface<Ending> {};

// Closed or reset, the connection is over: its thread and its descriptor go
// at once, and the host still learns from a send that the scale has gone.
TEST_P(ScaleEnds, ItsThreadAndDescriptorGoAndTheScaleStaysKnownAsClosed) {
    const uint16_t port = StartServer(kHostA);
    const int threads = ThreadCount();
    const int descriptors = DescriptorCount();
    ScaleCrowd crowd(50, 1);
    Connect(crowd, port, 5000ms);
    crowd.CloseAll(GetParam().reset);
    ExpectBackTo(threads, descriptors);
    EXPECT_EQ(SendTo(crowd.Address(0), "x"), -1);
    EXPECT_EQ(host_.CountStates(VEM_STATE_SEND_DATA), 1);

    ScaleCrowd again(50, 1);
    Connect(again, port, 5000ms);
    EXPECT_EQ(SendTo(again.Address(0), "x"), 1);
}

INSTANTIATE_TEST_SUITE_P(ClosedOrReset, ScaleEnds,
                         ::testing::Values(Ending{"Closed", false}, Ending{"Reset", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Host threads send to one scale that reads slowly: once a send blocks
// part-way, no other's bytes may slip in between.
TEST_F(Crowds, SendsToOneScaleFromSeveralHostThreadsArriveWhole) {
    const uint16_t port = StartServer(kHostA);
    ScaleCrowd crowd(60, 1);
    Connect(crowd, port, 5000ms);
    const int fd = crowd.Fd(0);
    const std::string peer = crowd.Address(0);

    constexpr int kSenders = 4;
    constexpr std::size_t kBlock = 65000;
    constexpr int kBlocksEach = 60;  // each block marked by its own byte value
    constexpr std::size_t kTotal = kSenders * kBlocksEach * kBlock;
    std::string received;
    // Small, paced reads: the senders block again and again, and each time
    // either may go on first.
    std::thread reader([&] {
        const auto deadline = Clock::now() + Deadline(60s);
        char buffer[16384];
        while (received.size() < kTotal && Clock::now() < deadline) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(50us);
        }
    });
    std::vector<std::thread> senders;
    for (int sender = 0; sender < kSenders; ++sender)
        senders.emplace_back([&, sender] {
            for (int block = 0; block < kBlocksEach; ++block)
                SendTo(peer, std::string(kBlock, static_cast<char>(1 + sender * kBlocksEach + block)));
        });
    for (auto& sender : senders) sender.join();
    reader.join();

    ASSERT_EQ(received.size(), kTotal);
    int next[kSenders] = {};
    for (std::size_t at = 0; at < kTotal; at += kBlock) {
        const char mark = received[at];
        ASSERT_EQ(received.find_first_not_of(mark, at), at + kBlock < kTotal ? at + kBlock : std::string::npos)
            << "the block at " << at << " was broken into";
        const int sender = (static_cast<unsigned char>(mark) - 1) / kBlocksEach;
        ASSERT_EQ((static_cast<unsigned char>(mark) - 1) % kBlocksEach, next[sender]++) << "out of order at " << at;
    }
    EXPECT_EQ(host_.CountStates(VEM_STATE_SEND_DATA), kSenders * kBlocksEach);
}

// A scale reconnects while the host is still busy with what its old
// connection delivered: the old peer is retired, but nobody waits there for
// its thread, so the scales connecting meanwhile are taken in at once.
TEST_F(Crowds, AStuckPeerWhoseScaleReconnectsHoldsUpNoOtherScale) {
    const uint16_t port = StartServer(kHostA);
    // The hook's state outlives the test's scope: the stuck thread leaves it last.
    struct Stuck {
        std::atomic<bool> in{false};
        std::atomic<bool> release{false};
        std::atomic<bool> out{false};
    };
    const auto stuck = std::make_shared<Stuck>();
    host_.OnRecv([stuck](const Report& report) {
        if (report.data != "stuck") return;
        stuck->in = true;
        WaitUntil([&] { return stuck->release.load(); }, Deadline(20000ms));
        stuck->out = true;
    });
    ScaleCrowd first(70, 1);
    Connect(first, port, 5000ms);
    ASSERT_EQ(send(first.Fd(0), "stuck", 5, 0), 5);
    ASSERT_TRUE(WaitUntil([&] { return stuck->in.load(); }, Deadline(5000ms)));

    // A burst of the same size without a reconnect first: what taking in 51
    // scales costs this build on this machine, so that only the wait shows.
    const auto burst = [&](std::initializer_list<ScaleCrowd*> crowds) {
        const std::size_t before = static_cast<std::size_t>(host_.CountStates(VEM_STATE_ACCEPTED));
        const auto start = Clock::now();
        for (ScaleCrowd* crowd : crowds)
            EXPECT_EQ(crowd->ConnectAll(kHostA, port, Deadline(10000ms)), crowd->Size());
        EXPECT_TRUE(host_.WaitForState(VEM_STATE_ACCEPTED, static_cast<int>(before) + 51, Deadline(5000ms)));
        std::vector<std::pair<Clock::duration, std::string>> reports;
        const auto states = host_.States(VEM_STATE_ACCEPTED);
        for (std::size_t i = before; i < states.size(); ++i) reports.emplace_back(states[i].time - start, states[i].text);
        return reports;
    };
    ScaleCrowd control(72, 51);
    Clock::duration alone{};
    for (const auto& [after, text] : burst({&control})) alone = std::max(alone, after);

    ScaleCrowd again(70, 1);  // the same address as the stuck one
    ScaleCrowd others(71, 50);
    // Waiting for the stuck thread would take its bounded second.
    const auto within = alone + Deadline(50ms, 900ms);
    const auto reports = burst({&again, &others});
    EXPECT_EQ(reports.size(), 51u);
    for (const auto& [after, text] : reports) EXPECT_LT(after, within) << text;

    // The old connection is closed, the new one is the peer.
    char byte;
    EXPECT_TRUE(WaitUntil([&] { return recv(first.Fd(0), &byte, 1, MSG_DONTWAIT) == 0; }, Deadline(5000ms)));
    EXPECT_EQ(SendTo(again.Address(0), "w"), 1);
    EXPECT_EQ(recv(again.Fd(0), &byte, 1, 0), 1);
    stuck->release = true;
    EXPECT_TRUE(WaitUntil([&] { return stuck->out.load(); }, Deadline(5000ms)));
}

}  // namespace
}  // namespace vemtest
