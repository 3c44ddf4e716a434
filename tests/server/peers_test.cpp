// Accepted scales: their reports, their data, sending to them, closing and removing them.
#include <string>

#include "server_fixture.h"
#include "support/test_time.h"

namespace vemtest {
namespace {

class PeersTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (!HasFatalFailure()) Listen();
    }
};

TEST_F(PeersTest, AcceptedScaleIsReportedWithItsOwnAddressAndPort) {
    auto scale = ConnectScale(kScaleA);
    const auto accepted = host_.States(VEM_STATE_ACCEPTED);
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].text, std::string(kScaleA) + ":" + std::to_string(scale->Port()));
    EXPECT_EQ(accepted[0].ip, kServerIP);
    EXPECT_EQ(accepted[0].info.wID, 31);
    EXPECT_EQ(accepted[0].info.btCommand, VEM_STATE_REPORT_COMMAND);
    EXPECT_NE(accepted[0].thread, std::this_thread::get_id());
    EXPECT_EQ(server_->PeerCount(), 1);
}

TEST_F(PeersTest, ReceiveReportCarriesThePeerAndTheCommandAsAtAccept) {
    auto scale = ConnectScale(kScaleA);
    // A later change of the server's command byte reaches later scales only.
    info_.btCommand = 0x42;
    server_->SetSocketInfo(info_);
    auto later = ConnectScale(kScaleB);

    ASSERT_TRUE(scale->Send("0123456789"));
    ASSERT_TRUE(host_.WaitForReceived(10, Deadline(5000ms)));
    ASSERT_TRUE(later->Send("x"));
    ASSERT_TRUE(host_.WaitForReceived(11, Deadline(5000ms)));

    const auto recvs = host_.Recvs();
    ASSERT_EQ(recvs.size(), 2u);
    const Report& first = recvs[0];
    EXPECT_EQ(first.data, "0123456789");
    EXPECT_EQ(first.info.wLength, 10);
    EXPECT_TRUE(first.nul_after_data);
    EXPECT_EQ(first.ip, kScaleA);
    EXPECT_EQ(first.info.btCommType, VEM_COMM_PEER);
    EXPECT_EQ(first.info.btFlag, 1);
    EXPECT_EQ(first.info.btCommand, 0x41);
    EXPECT_EQ(first.info.dwTag1, 0u);
    EXPECT_EQ(first.info.dwTag2, 0u);
    EXPECT_EQ(first.info.dwTag3, 0u);
    EXPECT_EQ(first.info.dwTag4, 0u);
    EXPECT_EQ(recvs[1].ip, kScaleB);
    EXPECT_EQ(recvs[1].info.btCommand, 0x42);
}

TEST_F(PeersTest, LargeTransferArrivesInOrderInBlocksOfAtMost8193) {
    auto scale = ConnectScale(kScaleA);
    std::string bytes(3 * VEM_MAX_RECV_BLOCK + 1000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
    ASSERT_TRUE(scale->Send(bytes));
    ASSERT_TRUE(host_.WaitForReceived(bytes.size(), Deadline(10000ms)));
    EXPECT_EQ(host_.ReceivedData(), bytes);
    const auto recvs = host_.Recvs();
    EXPECT_GE(recvs.size(), 4u);
    for (const auto& r : recvs) {
        EXPECT_LE(r.info.wLength, VEM_MAX_RECV_BLOCK);
        EXPECT_TRUE(r.nul_after_data);
    }
}

TEST_F(PeersTest, TwoScalesAtOnceEachOnItsOwnThreadWithItsOwnData) {
    auto a = ScriptedScale::ConnectTo(kServerIP, port_, kScaleA);
    auto b = ScriptedScale::ConnectTo(kServerIP, port_, kScaleB);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(host_.WaitForState(VEM_STATE_ACCEPTED, 2, Deadline(5000ms)));
    const std::string fromA(5000, 'A');
    const std::string fromB(5000, 'B');
    std::thread sendA([&] { a->Send(fromA); });
    std::thread sendB([&] { b->Send(fromB); });
    sendA.join();
    sendB.join();
    ASSERT_TRUE(host_.WaitForReceived(10000, Deadline(5000ms)));

    std::string gotA, gotB;
    std::thread::id threadA, threadB;
    for (const auto& r : host_.Recvs()) {
        if (r.ip == kScaleA) {
            gotA += r.data;
            threadA = r.thread;
        } else if (r.ip == kScaleB) {
            gotB += r.data;
            threadB = r.thread;
        }
    }
    EXPECT_EQ(gotA, fromA);
    EXPECT_EQ(gotB, fromB);
    EXPECT_NE(threadA, threadB);

    // Sending reaches exactly the named scale.
    EXPECT_EQ(SendTo(kScaleB, "for B"), 5);
    EXPECT_TRUE(b->WaitForReceived(5, Deadline(5000ms)));
    EXPECT_EQ(b->Received(), "for B");
    EXPECT_EQ(a->ReceivedSize(), 0u);
}

TEST_F(PeersTest, SecondConnectionFromTheSameAddressRetiresTheFirst) {
    auto first = ConnectScale(kScaleA);
    auto second = ConnectScale(kScaleA);
    EXPECT_TRUE(first->WaitForEnded(1, Deadline(5000ms)));
    EXPECT_EQ(server_->PeerCount(), 1);
    EXPECT_EQ(SendTo(kScaleA, "new"), 3);
    EXPECT_TRUE(second->WaitForReceived(3, Deadline(5000ms)));
    EXPECT_EQ(first->ReceivedSize(), 0u);
    ASSERT_TRUE(second->Send("still here"));
    EXPECT_TRUE(host_.WaitForReceived(10, Deadline(5000ms)));
    EXPECT_EQ(host_.ReceivedData(), "still here");
}

TEST_F(PeersTest, SendDataNeedsTheExactAddressOfAPeer) {
    auto scale = ConnectScale(kScaleA);
    const std::string blankBefore = std::string(" ") + kScaleA;
    const std::string blankAfter = std::string(kScaleA) + " ";
    for (const char* key : {blankBefore.c_str(), blankAfter.c_str(), "ALL", "all", "127.0.0.9", ""}) {
        SCOPED_TRACE(std::string("key '") + key + "'");
        EXPECT_EQ(SendTo(key, "nothing"), 0);
    }
    EXPECT_EQ(host_.CountStates(VEM_STATE_SEND_DATA), 0);

    EXPECT_EQ(SendTo(kScaleA, "weigh"), 5);
    EXPECT_TRUE(scale->WaitForReceived(5, Deadline(5000ms)));
    EXPECT_EQ(scale->Received(), "weigh");
    const auto sent = host_.States(VEM_STATE_SEND_DATA);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, VEM_TEXT_SEND_DATA);
    EXPECT_EQ(sent[0].ip, kServerIP);
    EXPECT_EQ(sent[0].thread, std::this_thread::get_id());
}

TEST_F(PeersTest, ScaleThatClosesStaysAPeerThatCannotBeSentTo) {
    const int listening = ThreadCount();
    {
        auto scale = ConnectScale(kScaleA);
        scale->Close();
        // Its thread and the scale's own end; then the close is taken in.
        ASSERT_TRUE(WaitUntil([&] { return ThreadCount() == listening; }, Deadline(5000ms)));
    }
    EXPECT_EQ(server_->PeerCount(), 1);
    EXPECT_EQ(SendTo(kScaleA, "gone"), -1);
    EXPECT_EQ(host_.CountStates(VEM_STATE_SEND_DATA), 1);
    const int reportsBefore = static_cast<int>(host_.States().size());

    auto again = ConnectScale(kScaleA);
    EXPECT_EQ(static_cast<int>(host_.States().size()), reportsBefore + 1);  // only the accept
    EXPECT_EQ(SendTo(kScaleA, "back"), 4);
    EXPECT_TRUE(again->WaitForReceived(4, Deadline(5000ms)));
}

TEST_F(PeersTest, DisconnectPeerKeysAreUpperCasedAndTrimmed) {
    EXPECT_EQ(server_->JProcDisconnect("ALL", VEM_COMM_PEER, 0), 0);  // no peers yet
    auto a = ConnectScale(kScaleA);
    auto b = ConnectScale(kScaleB);
    EXPECT_EQ(server_->JProcDisconnect("127.0.0.9", VEM_COMM_PEER, 0), 0);
    EXPECT_EQ(server_->JProcDisconnect(std::string("\t") + kScaleA + " ", VEM_COMM_PEER, 0), 1);
    EXPECT_TRUE(a->WaitForEnded(1, Deadline(5000ms)));
    EXPECT_EQ(b->Ended(), 0);
    EXPECT_EQ(server_->JProcDisconnect(" all ", VEM_COMM_PEER, 0), 1);
    EXPECT_TRUE(b->WaitForEnded(1, Deadline(5000ms)));
    // Closed peers stay in the table, and a send to them fails.
    EXPECT_EQ(server_->PeerCount(), 2);
    EXPECT_EQ(SendTo(kScaleA, "x"), -1);
    EXPECT_EQ(SendTo(kScaleB, "x"), -1);
    EXPECT_EQ(server_->JProcDisconnect(" all ", VEM_COMM_PEER, 0), 1);  // already closed: not again
    EXPECT_EQ(host_.CountStates(VEM_STATE_ACCEPTED), 2);
}

TEST_F(PeersTest, RemovePeersByCommTypeAndKey) {
    EXPECT_EQ(server_->RemovePeers("ALL", VEM_COMM_SERVER), 1);  // also with none
    auto a = ConnectScale(kScaleA);
    auto b = ConnectScale(kScaleB);
    EXPECT_EQ(server_->RemovePeers(kScaleA, VEM_COMM_CLIENT), 0);
    EXPECT_EQ(server_->RemovePeers("127.0.0.9", VEM_COMM_PEER), 0);
    EXPECT_EQ(server_->PeerCount(), 2);

    EXPECT_EQ(server_->RemovePeers(std::string(" ") + kScaleA, VEM_COMM_PEER), 1);
    EXPECT_TRUE(a->WaitForEnded(1, Deadline(5000ms)));
    EXPECT_EQ(server_->PeerCount(), 1);
    EXPECT_EQ(SendTo(kScaleA, "x"), 0);  // gone, not merely closed

    EXPECT_EQ(server_->RemovePeers("whatever", VEM_COMM_SERVER), 1);
    EXPECT_TRUE(b->WaitForEnded(1, Deadline(5000ms)));
    EXPECT_EQ(server_->PeerCount(), 0);
    // The server goes on accepting.
    auto c = ConnectScale(kScaleA);
    EXPECT_EQ(server_->PeerCount(), 1);
}

}  // namespace
}  // namespace vemtest
