// A callback gets the stack a host's own thread has (1 MiB, Windows'
// default): one that keeps 900 KiB of locals returns on every kind of
// library thread that calls the host, where it overran the stack before.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "manager_fixture.h"

namespace vemtest {
namespace {

constexpr std::size_t kCallbackStackBytes = 900 * 1024;

// A host's deep callback: every page of its locals written, from the top of
// the frame down in steps shorter than a page, so that a stack too small
// meets its guard page (a crash) rather than whatever lies beyond it.
// Volatile, so that no compiler drops the block; too big for
// AddressSanitizer's fake stack, so it is on the thread's stack in every
// build (the sanitizers' builds reserve four times as much for the
// library's own bigger frames).
[[gnu::noinline]] int UseStack() {
    volatile unsigned char block[kCallbackStackBytes];
    for (std::size_t i = sizeof block; i > 0; i -= 512) block[i - 1] = static_cast<unsigned char>(i);
    block[0] = 1;
    block[sizeof block - 1] = 1;
    return block[0] + block[sizeof block - 1];
}

// Which reports returned from the deep callback, and on which threads.
class Deep {
public:
    explicit Deep(HostRecorder& host) {
        host.OnRecv([this](const Report& report) { Note("RecvProc " + std::to_string(report.info.btCommType)); });
        host.OnState([this](const Report& report) {
            Note("StateProc " + std::to_string(report.code));
            return 1;
        });
    }
    bool Returned(const std::string& what) {
        std::lock_guard lock(mutex_);
        return returned_.count(what) != 0;
    }
    std::size_t Threads() {
        std::lock_guard lock(mutex_);
        return threads_.size();
    }

private:
    void Note(const std::string& what) {
        if (UseStack() != 2) return;
        std::lock_guard lock(mutex_);
        returned_.insert(what);
        if (std::this_thread::get_id() != host_) threads_.insert(std::this_thread::get_id());
    }
    const std::thread::id host_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::set<std::string> returned_;
    std::set<std::thread::id> threads_;
};

using CallbackStack = ManagerTest;

// The client's receive thread (RecvProc) and its answer timer ("Retry").
TEST_F(CallbackStack, ClientThreadsGiveACallback900KiB) {
    Deep deep(host_);
    auto scale = ScriptedScale::Listen(kHostA);
    scale->SetBehaviour(Behaviour::Silent);
    const SOCKET_INFO info = Record(kHostA, scale->Port(), VEM_COMM_CLIENT, 100, 1);
    ASSERT_EQ(AddSocketInfo(info), 1);
    ASSERT_EQ(Connect(info), 1);
    ASSERT_TRUE(scale->WaitForAccepted(2, Deadline(5000ms)));
    ASSERT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, "W")), 1);
    EXPECT_TRUE(WaitUntil([&] { return deep.Returned("StateProc 7"); }, Deadline(5000ms))) << "the timer's Retry";
    ASSERT_TRUE(scale->Send("ACK"));
    EXPECT_TRUE(WaitUntil([&] { return deep.Returned("RecvProc 1"); }, Deadline(5000ms))) << "the receive thread's";
    EXPECT_EQ(deep.Threads(), 2u);
}

// The server's accept thread ("address:port") and a scale's receive thread.
TEST_F(CallbackStack, ServerThreadsGiveACallback900KiB) {
    Deep deep(host_);
    const uint16_t port = StartServer(kHostA);
    auto scale = ConnectScale(kHostA, port, kHostB);
    ASSERT_NE(scale, nullptr);
    EXPECT_TRUE(WaitUntil([&] { return deep.Returned("StateProc 12"); }, Deadline(5000ms))) << "the accept thread's";
    ASSERT_TRUE(scale->Send("W"));
    EXPECT_TRUE(WaitUntil([&] { return deep.Returned("RecvProc 7"); }, Deadline(5000ms))) << "the scale's thread's";
    EXPECT_EQ(deep.Threads(), 2u);
}

}  // namespace
}  // namespace vemtest
