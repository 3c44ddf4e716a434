// Stopping the listener, listening again, and the manager's deletion sequence.
#include <string>

#include "server_fixture.h"
#include "support/test_time.h"

namespace vemtest {
namespace {

using StopTest = ServerTest;


TEST_F(StopTest, StopEntersNothingItAcceptsThenEveryPeerGoes) {
    const int threads = ThreadCount();
    Listen();
    auto a = ConnectScale(kScaleA);
    auto b = ConnectScale(kScaleB);
    // An accept thread not yet back in accept() would leave without the wake-up.
    ASSERT_TRUE(WaitUntil(SomeThreadWaitsInAccept, Deadline(5000ms)));
    host_.Clear();

    EXPECT_EQ(server_->JProcDisconnect("", VEM_COMM_SERVER, 0), 1);
    // The wake-up was accepted only to end the accept loop: no peer, no report.
    EXPECT_EQ(host_.CountStates(VEM_STATE_ACCEPTED), 0);
    EXPECT_EQ(host_.States().size(), 0u);

    EXPECT_TRUE(a->WaitForEnded(1, Deadline(5000ms)));
    EXPECT_TRUE(b->WaitForEnded(1, Deadline(5000ms)));
    EXPECT_EQ(server_->PeerCount(), 0);
    EXPECT_EQ(server_->GetConnected(VEM_COMM_SERVER), 0);
    EXPECT_EQ(server_->JProcDisconnect("", VEM_COMM_SERVER, 0), 0);
    EXPECT_EQ(SendTo(kScaleA, "x"), 0);
    EXPECT_EQ(host_.CountStates(VEM_STATE_SEND_DATA), 0);
    a.reset();
    b.reset();
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threads; }, Deadline(5000ms)));
}

TEST_F(StopTest, ListensAgainOnTheSamePortRightAfterAStop) {
    Listen();
    auto a = ConnectScale(kScaleA);
    ASSERT_EQ(SendTo(kScaleA, "x"), 1);
    ASSERT_EQ(server_->JProcDisconnect("", VEM_COMM_SERVER, 0), 1);
    // The server closed first, so its old connections sit in TIME_WAIT.
    EXPECT_EQ(server_->JProcListen(), 1);
    EXPECT_TRUE(host_.WaitForState(VEM_STATE_ON_LISTEN, 2, Deadline(5000ms)));
    auto again = ConnectScale(kScaleA);
    ASSERT_TRUE(again->Send("back"));
    EXPECT_TRUE(host_.WaitForReceived(4, Deadline(5000ms)));
}

TEST_F(StopTest, AfterAPortChangeTheStopEndsByForceAndTheNextListenUsesTheNewPort) {
    Listen();
    const uint16_t oldPort = port_;
    auto a = ConnectScale(kScaleA);
    const uint16_t newPort = FreePort(kServerIP);
    ASSERT_NE(newPort, oldPort);
    SOCKET_INFO moved = info_;
    moved.wPort = newPort;
    EXPECT_EQ(server_->SetSocketInfo(moved), 1);
    // Still listening where it was.
    auto b = ConnectScale(kScaleB);
    // Only an accept thread that waits in accept() needs the wake-up to leave.
    ASSERT_TRUE(WaitUntil(SomeThreadWaitsInAccept, Deadline(5000ms)));

    const auto start = Clock::now();
    EXPECT_EQ(server_->JProcDisconnect("", VEM_COMM_SERVER, 0), 1);
    const auto took = MsSince(start);
    EXPECT_GE(took, 900);  // the wake-up missed; the bounded wait ran out
    EXPECT_LT(took, Deadline(8000ms).count());
    EXPECT_EQ(host_.CountStates(VEM_STATE_ACCEPTED), 2);  // no wake-up peer
    EXPECT_EQ(server_->PeerCount(), 0);
    EXPECT_EQ(server_->GetConnected(VEM_COMM_SERVER), 0);
    EXPECT_TRUE(a->WaitForEnded(1, Deadline(5000ms)));

    EXPECT_EQ(server_->JProcListen(), 1);
    EXPECT_EQ(ScriptedScale::ConnectTo(kServerIP, oldPort, kScaleA), nullptr);
    port_ = newPort;
    auto c = ConnectScale(kScaleA);
    EXPECT_EQ(SendTo(kScaleA, "new"), 3);
    EXPECT_TRUE(c->WaitForReceived(3, Deadline(5000ms)));
}

TEST_F(StopTest, DeletionSequenceEndsEveryThreadAndFreesEveryDescriptor) {
    EXPECT_EQ(server_->TerminateThreads(), 1);  // never listened
    const int threads = ThreadCount();
    const int descriptors = DescriptorCount();
    Listen();
    std::vector<std::unique_ptr<ScriptedScale>> scales;
    for (const char* from : {kScaleA, kScaleB, "127.0.0.4"}) scales.push_back(ConnectScale(from));
    EXPECT_EQ(server_->PeerCount(), 3);

    const auto start = Clock::now();
    EXPECT_EQ(server_->TerminateThreads(), 1);
    EXPECT_EQ(server_->RemovePeers(kServerIP, VEM_COMM_SERVER), 1);
    EXPECT_LT(MsSince(start), Deadline(5000ms).count());
    std::weak_ptr<vem::CBSDServerSocket> gone = server_;
    server_.reset();
    EXPECT_TRUE(WaitUntil([&] { return gone.expired(); }, Deadline(5000ms)));
    for (auto& scale : scales) EXPECT_TRUE(scale->WaitForEnded(1, Deadline(5000ms)));
    scales.clear();
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threads; }, Deadline(5000ms)));
    EXPECT_TRUE(WaitUntil([&] { return DescriptorCount() == descriptors; }, Deadline(5000ms)));
    EXPECT_EQ(host_.CountStates(VEM_STATE_ACCEPTED), 3);
}

}  // namespace
}  // namespace vemtest
