// A host's exchange with a scale through the exported functions, and callbacks
// that call the library again from its own threads.
#include <atomic>
#include <string>

#include "manager_fixture.h"
#include "support/test_time.h"

namespace vemtest {
namespace {

using Exchange = ManagerTest;

TEST_F(Exchange, TypicalExchangeStepByStep) {
    // The scale takes a moment to answer, as a real one does, well inside the time-out.
    auto scale = ScriptedScale::Listen(kHostA);
    // 200 ms against the time-out of 1000 ms below leaves room for a slow machine.
    scale->SetBehaviour(Behaviour::AnswerLate, "ACK", 200ms);
    const SOCKET_INFO info = Record(kHostA, scale->Port(), VEM_COMM_CLIENT, 1000, 2);

    // Add: probed once, registered.
    ASSERT_EQ(AddSocketInfo(info), 1);
    EXPECT_EQ(GetSocketCount(), 1);
    // This first connection is the probe's; Connect makes the second.
    EXPECT_TRUE(scale->WaitForAccepted(1, Deadline(5000ms)));

    // Connect: "OnConnect".
    ASSERT_EQ(Connect(info), 1);
    EXPECT_TRUE(host_.WaitForState(VEM_STATE_ON_CONNECT, 1, Deadline(5000ms)));
    EXPECT_EQ(GetConnected(info), 1);

    // Send: "SendData", the answer reaches RecvProc, nothing is sent again.
    const std::string request = "W01";
    // A successful send returns the number of bytes, here the 3 of "W01".
    EXPECT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, request)), 3);
    EXPECT_TRUE(host_.WaitForState(VEM_STATE_SEND_DATA, 1, Deadline(5000ms)));
    ASSERT_TRUE(host_.WaitForReceived(3, Deadline(5000ms)));
    EXPECT_EQ(host_.ReceivedData(), "ACK");
    EXPECT_EQ(host_.Recvs()[0].ip, kHostA);
    // This wait is meant to run out. It lasts well past the 1000 ms time-out, when a re-send would
    // have been due if the answer had not ended the wait.
    EXPECT_FALSE(host_.WaitForState(VEM_STATE_RETRY, 1, 1800ms)) << "answered data was sent again";
    EXPECT_EQ(scale->Received(), request);

    // Without an answer: two re-sends, then "Retry Over".
    scale->SetBehaviour(Behaviour::Silent);
    const std::string unanswered = "W02";
    EXPECT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, unanswered)), 3);
    // The first send and both re-sends each wait 1000 ms, so "Retry Over" comes after about 3
    // seconds.
    ASSERT_TRUE(host_.WaitForState(VEM_STATE_RETRY_OVER, 1, Deadline(15000ms)));
    EXPECT_EQ(host_.CountStates(VEM_STATE_RETRY), 2);
    // 3 bytes of the first request and three copies of the second, 3 + 3 * 3 = 12.
    EXPECT_TRUE(scale->WaitForReceived(request.size() + 3 * unanswered.size(), Deadline(5000ms)));
    EXPECT_EQ(scale->Received(), request + unanswered + unanswered + unanswered);

    // Disconnect: the scale sees its connection end.
    EXPECT_EQ(Disconnect(info), VEM_WAIT_ENDED);
    EXPECT_EQ(GetConnected(info), 0);
    EXPECT_TRUE(scale->WaitForEnded(2, Deadline(5000ms)));  // the probe's and the exchange's

    // Delete: gone from the registry.
    EXPECT_EQ(DeleteSocketInfo(info), 1);
    EXPECT_EQ(GetSocketCount(), 0);
    EXPECT_EQ(GetConnected(info), 0);
    // An address no longer registered gives 0, not the -1 of refused data.
    EXPECT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, request)), 0);
}

// Deleting a connected endpoint closes its connection.
TEST_F(Exchange, DeleteOfAConnectedClientClosesItsConnection) {
    auto scale = ScriptedScale::Listen(kHostA);
    const SOCKET_INFO info = Record(kHostA, scale->Port(), VEM_COMM_CLIENT, 200, 1);
    ASSERT_EQ(AddSocketInfo(info), 1);
    ASSERT_EQ(Connect(info), 1);
    // The probe's connection and the real one. Waiting for both makes sure the scale holds the
    // second before the delete ends it.
    ASSERT_TRUE(scale->WaitForAccepted(2, Deadline(5000ms)));

    EXPECT_EQ(DeleteSocketInfo(info), 1);
    EXPECT_TRUE(scale->WaitForEnded(2, Deadline(5000ms)));
    EXPECT_EQ(GetSocketCount(), 0);
}

// The send is made inside RecvProc, on a library thread, while the report of the first answer is
// still being delivered.
TEST_F(Exchange, SendDataFromRecvProc) {
    auto scale = ScriptedScale::Listen(kHostA);
    scale->SetBehaviour(Behaviour::Answer, "A");
    const SOCKET_INFO info = Record(kHostA, scale->Port(), VEM_COMM_CLIENT);
    ASSERT_EQ(AddSocketInfo(info), 1);
    ASSERT_EQ(Connect(info), 1);

    const std::string second = "second";
    // -100 stands for "not called yet", a value that none of the expected results equals. It lets
    // the callback act once and the test thread see when it has.
    std::atomic<int> sent{-100};
    host_.OnRecv([&](const Report&) {
        // The scale answers "second" too, so without this check each answer would cause another
        // send.
        if (sent.load() == -100) sent = SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, second));
    });
    ASSERT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, "first")), 5);
    ASSERT_TRUE(WaitUntil([&] { return sent.load() != -100; }, Deadline(5000ms)));
    EXPECT_EQ(sent.load(), 6);
    // 5 bytes of "first" and 6 of "second".
    EXPECT_TRUE(scale->WaitForReceived(11, Deadline(5000ms)));
    EXPECT_EQ(scale->Received(), "firstsecond");

    // And the library goes on working.
    host_.OnRecv(nullptr);
    EXPECT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, "third")), 5);
    EXPECT_TRUE(scale->WaitForReceived(16, Deadline(5000ms)));
    EXPECT_EQ(GetConnected(info), 1);
}

// With 150 ms and one re-send, "Retry Over" comes about 300 ms after the send. The Disconnect then
// runs on the thread that reports it, and must still return VEM_WAIT_ENDED instead of waiting for
// itself.
TEST_F(Exchange, DisconnectFromStateProcOnRetryOver) {
    auto scale = ScriptedScale::Listen(kHostA);
    const SOCKET_INFO info = Record(kHostA, scale->Port(), VEM_COMM_CLIENT, 150, 1);
    ASSERT_EQ(AddSocketInfo(info), 1);
    ASSERT_EQ(Connect(info), 1);

    std::atomic<int> disconnected{-100};
    host_.OnState([&](const Report& report) {
        if (report.code == VEM_STATE_RETRY_OVER && disconnected.load() == -100) disconnected = Disconnect(info);
        return 1;
    });
    ASSERT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, "W")), 1);
    ASSERT_TRUE(WaitUntil([&] { return disconnected.load() != -100; }, Deadline(10000ms)));
    EXPECT_EQ(disconnected.load(), VEM_WAIT_ENDED);
    EXPECT_EQ(GetConnected(info), 0);
    EXPECT_TRUE(scale->WaitForEnded(2, Deadline(5000ms)));

    // The endpoint connects and sends again.
    host_.OnState(nullptr);
    EXPECT_EQ(Connect(info), 1);
    EXPECT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, "again")), 5);
    // The scale counts bytes over all its connections: "W", its one re-send, then the 5 of
    // "again".
    EXPECT_TRUE(scale->WaitForReceived(1 + 1 + 5, Deadline(5000ms)));
}

// A host that recovers a scale by connecting again from inside a callback
// (the usual answer to "Retry Over"), on either of the endpoint's threads.
TEST_F(Exchange, ConnectFromACallbackMakesANewConnection) {
    enum class From { RetryOver, RecvProc };
    for (const From from : {From::RetryOver, From::RecvProc}) {
        SCOPED_TRACE(from == From::RetryOver ? "StateProc, Retry Over" : "RecvProc");
        // The second round starts with no reports, or the count of two "OnConnect" below would
        // include those of the first.
        host_.Clear();
        auto scale = ScriptedScale::Listen(kHostA);
        const SOCKET_INFO info = Record(kHostA, scale->Port(), VEM_COMM_CLIENT, 150, 1);
        ASSERT_EQ(AddSocketInfo(info), 1);
        ASSERT_EQ(Connect(info), 1);
        ASSERT_TRUE(scale->WaitForAccepted(2, Deadline(5000ms)));  // the probe's and the connection's

        std::atomic<int> connected{-100};
        const auto connect = [&] {
            // Connects once only, so that the counts of connections below are exact.
            if (connected.load() == -100) connected = Connect(info);
        };
        if (from == From::RetryOver) {
            host_.OnState([&](const Report& report) {
                if (report.code == VEM_STATE_RETRY_OVER) connect();
                return 1;
            });
            ASSERT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, "W")), 1);
        } else {
            host_.OnRecv([&](const Report&) { connect(); });
            // The scale speaks first here, which brings RecvProc up without any send from the
            // host.
            ASSERT_TRUE(scale->Send("hello"));
        }
        ASSERT_TRUE(WaitUntil([&] { return connected.load() != -100; }, Deadline(10000ms)));
        EXPECT_EQ(connected.load(), 1);
        // One from the test's own Connect, one from the callback's.
        EXPECT_EQ(host_.CountStates(VEM_STATE_ON_CONNECT), 2);
        EXPECT_TRUE(scale->WaitForAccepted(3, Deadline(5000ms)));
        // Of three connections, the probe's and the replaced one have ended; the new one is still
        // open.
        EXPECT_TRUE(scale->WaitForEnded(2, Deadline(5000ms))) << "the old connection stayed open";
        EXPECT_EQ(GetConnected(info), 1);

        // The new connection carries the exchange.
        host_.OnState(nullptr);
        host_.OnRecv(nullptr);
        EXPECT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, "again")), 5);
        // A search instead of a byte count, because the rounds differ: after "Retry Over" the
        // scale already holds copies of "W", after RecvProc nothing.
        EXPECT_TRUE(WaitUntil([&] { return scale->Received().find("again") != std::string::npos; },
                              Deadline(5000ms)));
        // Frees the address for the next round, whose scale is a new one that may have another
        // port.
        EXPECT_EQ(DeleteSocketInfo(info), 1);
    }
}

// The endpoint is deleted from the thread that is delivering its data, so the delete has to finish
// without waiting for that callback to return.
TEST_F(Exchange, DeleteOwnEndpointFromRecvProc) {
    auto scale = ScriptedScale::Listen(kHostA);
    const SOCKET_INFO info = Record(kHostA, scale->Port(), VEM_COMM_CLIENT, 200, 2);
    ASSERT_EQ(AddSocketInfo(info), 1);
    ASSERT_EQ(Connect(info), 1);
    ASSERT_TRUE(scale->WaitForAccepted(2, Deadline(5000ms)));

    std::atomic<int> deleted{-100};
    host_.OnRecv([&](const Report&) {
        if (deleted.load() == -100) deleted = DeleteSocketInfo(info);
    });
    ASSERT_TRUE(scale->Send("bye"));
    ASSERT_TRUE(WaitUntil([&] { return deleted.load() != -100; }, Deadline(10000ms)));
    EXPECT_EQ(deleted.load(), 1);
    // The endpoint is out of the registry as soon as the delete has returned, while the closing of
    // its connection is waited for below.
    EXPECT_EQ(GetSocketCount(), 0);
    EXPECT_TRUE(scale->WaitForEnded(2, Deadline(5000ms)));

    // The address can be registered and used again.
    host_.OnRecv(nullptr);
    ASSERT_EQ(AddSocketInfo(info), 1);
    EXPECT_EQ(Connect(info), 1);
    EXPECT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, "hello")), 5);
    // Only what the host sent counts, so "bye" from the scale adds nothing and 5 is the length of
    // "hello".
    EXPECT_TRUE(scale->WaitForReceived(5, Deadline(5000ms)));
}

// A peer's RecvProc answers its scale, then removes it; the server goes on.
TEST_F(Exchange, PeerRecvProcSendsAndRemovesItsOwnPeer) {
    const uint16_t port = StartServer(kHostA);
    auto scale = ConnectScale(kHostA, port, kHostA);  // a peer under the server's own address
    auto other = ConnectScale(kHostA, port, kHostB);
    ASSERT_TRUE(scale && other);

    std::atomic<int> answered{-100};
    std::atomic<int> removed{-100};
    host_.OnRecv([&](const Report& report) {
        // Passes over reports from the other scale and any after the first, since the peer can be
        // answered and removed only once.
        if (report.ip != kHostA || answered.load() != -100) return;
        // Before the delete, which takes away the connection this answer needs.
        answered = SendData(MakeDataInfo(kHostA, VEM_COMM_PEER, "OK"));
        SOCKET_INFO peer = Record(kHostA, port, VEM_COMM_PEER);
        removed = DeleteSocketInfo(peer);
    });
    ASSERT_TRUE(scale->Send("W"));
    ASSERT_TRUE(WaitUntil([&] { return removed.load() != -100; }, Deadline(10000ms)));
    EXPECT_EQ(answered.load(), 2);
    EXPECT_EQ(removed.load(), 1);
    EXPECT_TRUE(scale->WaitForReceived(2, Deadline(5000ms)));
    // One connection, not two as for a client: the scale connects to the server here, so there is
    // no probe.
    EXPECT_TRUE(scale->WaitForEnded(1, Deadline(5000ms)));

    host_.OnRecv(nullptr);
    // The server alone: the other scale is still connected, and peers are not in this count.
    EXPECT_EQ(GetSocketCount(), 1);
    // Data for a server's scale goes by the scale's address, with VEM_COMM_SERVER here as with
    // VEM_COMM_PEER above.
    EXPECT_EQ(SendData(MakeDataInfo(kHostB, VEM_COMM_SERVER, "still")), 5);
    EXPECT_TRUE(other->WaitForReceived(5, Deadline(5000ms)));
}

// Bytes at a null pointer cannot be read: -1, and nothing else happens. The
// answer wait under way keeps its data, its re-send and its time.
TEST_F(Exchange, NullDataIsRefusedAndLeavesTheWaitUnderWayAlone) {
    auto scale = ScriptedScale::Listen(kHostA);
    const SOCKET_INFO info = Record(kHostA, scale->Port(), VEM_COMM_CLIENT, 400, 1);
    ASSERT_EQ(AddSocketInfo(info), 1);
    DATA_INFO none = MakeDataInfo(kHostA, VEM_COMM_CLIENT, "");
    none.pData = nullptr;
    none.wLength = 3;
    DATA_INFO longNone = none;
    // The long form has its length in dwLength. With wLength at 0, the refusal has to come from
    // the null pointer with the long length.
    longNone.btCommand = VEM_COMMAND_LONG;
    longNone.wLength = 0;
    longNone.dwLength = 5;
    EXPECT_EQ(SendData(none), -1) << "not connected";

    ASSERT_EQ(Connect(info), 1);
    // Taken before the send, so the time measured covers the whole wait.
    const auto start = Clock::now();
    ASSERT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, "OLD")), 3);
    EXPECT_EQ(SendData(none), -1);
    EXPECT_EQ(SendData(longNone), -1);
    ASSERT_TRUE(host_.WaitForState(VEM_STATE_RETRY_OVER, 1, Deadline(5000ms)));
    // Two waits of 400 ms make 800, one after the send and one after the re-send; the rest is
    // slack.
    EXPECT_LT(MsSince(start), 800 + Deadline(700ms).count());
    // Only "OLD" is reported; the two refused sends leave no state behind.
    EXPECT_EQ(host_.CountStates(VEM_STATE_SEND_DATA), 1);
    EXPECT_EQ(host_.CountStates(VEM_STATE_RETRY), 1);
    EXPECT_TRUE(scale->WaitForReceived(6, Deadline(5000ms)));
    EXPECT_EQ(scale->Received(), "OLDOLD");

    // A server's scale likewise: no send, no "SendData".
    const uint16_t port = StartServer(kHostB);
    auto peer = ConnectScale(kHostB, port, kHostC);
    ASSERT_TRUE(peer);
    DATA_INFO toPeer = none;
    toPeer.szIP = const_cast<char*>(kHostC);
    toPeer.btCommType = VEM_COMM_SERVER;
    EXPECT_EQ(SendData(toPeer), -1);
    // The same scale takes real data right afterwards, so the -1 was for the null pointer and not
    // for a missing connection.
    EXPECT_EQ(SendData(MakeDataInfo(kHostC, VEM_COMM_SERVER, "OK")), 2);
    EXPECT_TRUE(peer->WaitForReceived(2, Deadline(5000ms)));
    EXPECT_EQ(peer->Received(), "OK");
    // "OLD" and "OK", counted over both endpoints since the start of the test.
    EXPECT_EQ(host_.CountStates(VEM_STATE_SEND_DATA), 2);
}

}  // namespace
}  // namespace vemtest
