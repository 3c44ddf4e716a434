// Faults of the scale and hosts that call back in from the endpoint's own threads.
#include <atomic>
#include <mutex>

#include "client_fixture.h"
#include "platform/thread.h"
#include "support/test_time.h"

namespace vemtest {
namespace {

using FaultTest = ClientTest;

// The debug lines that say why the receive thread ended, without their start.
std::vector<std::string> ReceiveEnds(const DebugLog& log, uint16_t port) {
    const std::string start = "CBSDSocket::RecvThreadProc " + std::string(kLoopback) + ":" + std::to_string(port) + ": ";
    std::vector<std::string> ends;
    for (const auto& line : log.Lines())
        if (line.rfind(start, 0) == 0) ends.push_back(line.substr(start.size()));
    return ends;
}

TEST_F(FaultTest, ScaleClosesTheConnection) {
    auto& client = Connected(Record(300, 1));
    ASSERT_TRUE(scale->Send("LAST"));
    ASSERT_TRUE(host.WaitForReceived(4, Deadline(2000ms)));
    scale->Close();
    ASSERT_TRUE(scale->WaitForEnded(1, Deadline(2000ms)));
    // The host hears nothing of the close; its developer reads it here.
    const auto closed = [&] { return !ReceiveEnds(log, scale->Port()).empty(); };
    for (const auto until = Clock::now() + Deadline(2000ms); !closed() && Clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ReceiveEnds(log, scale->Port()), std::vector<std::string>{"closed by the scale"});

    Send("DATA");
    // The missing answer still ends in "Retry Over"; the endpoint stays connected.
    ASSERT_TRUE(host.WaitForState(VEM_STATE_RETRY_OVER, 1, Deadline(3000ms)));
    EXPECT_EQ(client.GetConnected(), 1);
    EXPECT_EQ(host.RecvCount(), 1u);
    for (const auto& r : host.States())
        EXPECT_TRUE(r.code == VEM_STATE_ON_CONNECT || r.code == VEM_STATE_SEND_DATA || r.code == VEM_STATE_RETRY ||
                    r.code == VEM_STATE_RETRY_OVER)
            << r.code;
    EXPECT_EQ(host.CountStates(VEM_STATE_ON_CONNECT), 1);
}

// More than the socket buffers hold, so the reset comes while the send is under way.
TEST_F(FaultTest, ScaleResetsInTheMiddleOfASend) {
    auto& client = Connected(Record());
    scale->SetBehaviour(Behaviour::ResetOnReceive);
    const std::string block(16 * 1024 * 1024, 'R');
    DATA_INFO data = MakeDataInfo(kLoopback, VEM_COMM_CLIENT, block, VEM_COMMAND_LONG);
    data.dwLength = static_cast<uint32_t>(block.size());
    const int first = client.JProcSendData(data);
    EXPECT_LT(first, static_cast<int>(block.size()));
    EXPECT_EQ(Send("again"), -1);
    EXPECT_EQ(host.CountStates(VEM_STATE_SEND_DATA), 2) << "reported whatever the send gave";
    EXPECT_EQ(client.GetConnected(), 1);
    EXPECT_EQ(client.JProcDisconnect(0), vem::platform::kWaitEnded);
    // The reset is told once, to the send or to the receive, whichever
    // meets it first: the receive then reads the end of the stream.
    const std::vector<std::string> ends = ReceiveEnds(log, scale->Port());
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(ends[0] == "closed by the scale" || ends[0].rfind("receive failed: ", 0) == 0) << ends[0];
}

TEST_F(FaultTest, RecvProcSendsFromInsideItsCallback) {
    auto& client = Connected(Record());
    std::atomic<int> result{-2};
    host.OnRecv([&](const Report&) {
        if (result.load() == -2) result = client.JProcSendData(MakeDataInfo(kLoopback, VEM_COMM_CLIENT, "REPLY"));
    });
    ASSERT_TRUE(scale->Send("PING"));
    ASSERT_TRUE(scale->WaitForReceived(5, Deadline(2000ms)));
    EXPECT_EQ(scale->Received(), "REPLY");
    EXPECT_TRUE(WaitUntil([&] { return result.load() == 5; }, Deadline(2000ms))) << result.load();
    const auto sendData = host.States(VEM_STATE_SEND_DATA);
    ASSERT_EQ(sendData.size(), 1u);
    EXPECT_EQ(sendData[0].thread, host.Recvs()[0].thread);
}

// The host deletes the endpoint while its RecvProc is still busy: the host's
// thread is held only for the bounded waits, and the receive thread, when its
// callback returns, still has a live endpoint to leave from.
TEST_F(FaultTest, DeleteWhileRecvProcBlocks) {
    Connected(Record(1000, 2));
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
    host.OnRecv([&](const Report&) {
        entered = true;
        std::this_thread::sleep_for(Deadline(3s));
        left = true;
    });
    ASSERT_TRUE(scale->Send("BLOCK"));
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }, Deadline(2000ms)));

    const auto start = Clock::now();
    endpoint->Retire(vem::CBSDSocketBase::Leaving::Deleted);
    std::weak_ptr<vem::CBSDSocket> gone = endpoint;
    endpoint.reset();
    EXPECT_LT(MsSince(start), Deadline(2800ms).count());
    EXPECT_FALSE(left.load()) << "the host waited for its own callback";
    EXPECT_FALSE(gone.expired()) << "freed under a running thread";
    EXPECT_TRUE(WaitUntil([&] { return gone.expired(); }, Deadline(6000ms)));
    EXPECT_TRUE(left.load());
}

// Answering "Retry Over" by disconnecting, on the timer thread: that thread's
// own wait is skipped, the rest is done, and the answer is awaited again on
// the next connection.
TEST_F(FaultTest, StateProcDisconnectsItsEndpointOnRetryOver) {
    auto& client = Connected(Record(200, 1));
    std::atomic<int> result{-5};
    std::atomic<long long> took{-1};
    host.OnState([&](const Report& r) {
        if (r.code == VEM_STATE_RETRY_OVER && result.load() == -5) {
            const auto start = Clock::now();
            result = client.JProcDisconnect(0);
            took = MsSince(start);
        }
        return 1;
    });
    Send("Q");
    ASSERT_TRUE(WaitUntil([&] { return took.load() >= 0; }, Deadline(4000ms)));
    EXPECT_EQ(result.load(), vem::platform::kWaitEnded);
    EXPECT_GE(took.load(), 400);
    EXPECT_LT(took.load(), 1400) << "waited for itself";
    EXPECT_EQ(client.GetConnected(), 0);
    EXPECT_TRUE(scale->WaitForEnded(1, Deadline(2000ms)));

    EXPECT_EQ(client.JProcConnect(), 1);
    EXPECT_TRUE(host.WaitForState(VEM_STATE_RETRY, 2, Deadline(2000ms)));
    EXPECT_TRUE(scale->WaitForReceived(3, Deadline(2000ms)));
    EXPECT_EQ(scale->Received(), "QQQ");
}

TEST_F(FaultTest, RecvProcDeletesItsOwnEndpoint) {
    Connected(Record(1000, 1));
    std::mutex mutex;
    std::shared_ptr<vem::CBSDSocket> owner = std::move(endpoint);
    std::weak_ptr<vem::CBSDSocket> gone = owner;
    std::atomic<bool> done{false};
    host.OnRecv([&](const Report&) {
        std::shared_ptr<vem::CBSDSocket> mine;
        {
            std::lock_guard lock(mutex);
            mine = std::move(owner);
        }
        if (!mine) return;
        mine->Retire(vem::CBSDSocketBase::Leaving::Deleted);
        mine.reset();
        done = true;
    });
    ASSERT_TRUE(scale->Send("BYE"));
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }, Deadline(5000ms))) << "deadlock on its own thread";
    EXPECT_TRUE(WaitUntil([&] { return gone.expired(); }, Deadline(5000ms)));
    EXPECT_TRUE(scale->WaitForEnded(1, Deadline(2000ms)));
}

}  // namespace
}  // namespace vemtest
