// The extension: a client's connection state, and the report a host opts in
// to when the scale's side ends the connection. A host that does not opt in
// sees what it always saw.
#include <string>
#include <thread>

#include "manager_fixture.h"

namespace vemtest {
namespace {

class Extension : public ManagerTest {
protected:
    // A client connected to a scale at kHostA, "OnConnect" seen.
    SOCKET_INFO ConnectedClient() {
        scale_ = ScriptedScale::Listen(kHostA);
        SOCKET_INFO info = Record(kHostA, scale_->Port(), VEM_COMM_CLIENT);
        info.wID = 17;
        info.wTag1 = 0x1234;
        EXPECT_EQ(AddSocketInfo(info), 1);
        EXPECT_EQ(Connect(info), 1);
        EXPECT_TRUE(host_.WaitForState(VEM_STATE_ON_CONNECT, 1, Deadline(2000ms)));
        // The probe's connection and this one: the scale's cues act on the latest.
        EXPECT_TRUE(scale_->WaitForAccepted(2, Deadline(2000ms)));
        EXPECT_EQ(State(), VEM_CONNECTION_RECEIVING);
        return info;
    }

    static int State() { return VemGetConnectionState(kHostA, VEM_COMM_CLIENT); }

    // Until the client's state is no longer "receiving".
    static int StateOnceEnded() {
        int state = VEM_CONNECTION_RECEIVING;
        EXPECT_TRUE(WaitUntil([&] { return (state = State()) != VEM_CONNECTION_RECEIVING; }, Deadline(2000ms)));
        return state;
    }

    std::unique_ptr<ScriptedScale> scale_;
};

struct End {
    const char* name;
    void (ScriptedScale::*end)();
    int state;
    const char* text;
};

const End kEnds[] = {
    {"the scale closes", &ScriptedScale::Close, VEM_CONNECTION_SCALE_CLOSED, VEM_TEXT_SCALE_CLOSED},
    {"the scale resets", &ScriptedScale::Reset, VEM_CONNECTION_RECEIVE_FAILED, VEM_TEXT_RECEIVE_FAILED},
};

TEST_F(Extension, WithoutTheOptInTheEndIsAStateOnly) {
    for (const End& e : kEnds) {
        SCOPED_TRACE(e.name);
        const SOCKET_INFO info = ConnectedClient();
        ((*scale_).*e.end)();
        EXPECT_EQ(StateOnceEnded(), e.state);
        EXPECT_EQ(GetConnected(info), 1) << "GetConnected says 1 as it always did";
        // Once the receive thread has ended, which the Disconnect waits for,
        // a report it was to make has been made.
        EXPECT_EQ(Disconnect(info), VEM_WAIT_ENDED);
        EXPECT_EQ(host_.States().size(), 1u) << "only OnConnect";
        EXPECT_EQ(State(), VEM_CONNECTION_NONE);
        EXPECT_EQ(DeleteSocketInfo(info), 1);
        host_.Clear();
    }
}

TEST_F(Extension, OptedInTheEndIsReportedOnceOnTheReceiveThread) {
    for (const End& e : kEnds) {
        SCOPED_TRACE(e.name);
        const SOCKET_INFO info = ConnectedClient();
        EXPECT_EQ(VemSetCloseReport(kHostA, VEM_COMM_CLIENT, 1), 1);
        ((*scale_).*e.end)();
        ASSERT_TRUE(host_.WaitForState(VEM_STATE_CLOSED, 1, Deadline(2000ms)));
        EXPECT_EQ(State(), e.state) << "set before the report";
        const auto reports = host_.States(VEM_STATE_CLOSED);
        ASSERT_EQ(reports.size(), 1u);
        const auto& report = reports[0];
        EXPECT_EQ(report.text, e.text);
        EXPECT_EQ(report.info.wID, 17);
        EXPECT_EQ(report.info.wTag1, 0x1234);
        EXPECT_EQ(report.ip, kHostA);
        EXPECT_EQ(report.info.btCommand, VEM_STATE_REPORT_COMMAND);
        EXPECT_NE(report.thread, std::this_thread::get_id());
        EXPECT_EQ(GetConnected(info), 1);
        EXPECT_EQ(Disconnect(info), VEM_WAIT_ENDED);
        EXPECT_EQ(host_.CountStates(VEM_STATE_CLOSED), 1);
        EXPECT_EQ(DeleteSocketInfo(info), 1);
        host_.Clear();
    }
}

// The host's own ends are not the scale's: a Disconnect, a delete, the opt-in taken back.
TEST_F(Extension, TheHostsOwnEndsAreNotReported) {
    SOCKET_INFO info = ConnectedClient();
    EXPECT_EQ(VemSetCloseReport(kHostA, VEM_COMM_CLIENT, 1), 1);
    EXPECT_EQ(Disconnect(info), VEM_WAIT_ENDED);
    EXPECT_EQ(State(), VEM_CONNECTION_NONE);
    EXPECT_EQ(Connect(info), 1);
    EXPECT_EQ(State(), VEM_CONNECTION_RECEIVING);
    EXPECT_EQ(VemSetCloseReport(kHostA, VEM_COMM_CLIENT, 0), 1);
    ASSERT_TRUE(scale_->WaitForAccepted(3, Deadline(2000ms)));  // the scale closes its latest
    scale_->Close();
    EXPECT_EQ(StateOnceEnded(), VEM_CONNECTION_SCALE_CLOSED);
    EXPECT_EQ(Connect(info), 1);
    EXPECT_EQ(VemSetCloseReport(kHostA, VEM_COMM_CLIENT, 1), 1);
    EXPECT_EQ(DeleteSocketInfo(info), 1);
    EXPECT_EQ(host_.CountStates(VEM_STATE_CLOSED), 0);
}

// A layer's reconnect: Connect from inside the report, on the receive thread.
TEST_F(Extension, ConnectFromInsideTheReportReconnects) {
    const SOCKET_INFO info = ConnectedClient();
    ASSERT_EQ(VemSetCloseReport(kHostA, VEM_COMM_CLIENT, 1), 1);
    host_.OnState([&](const Report& report) {
        if (report.code == VEM_STATE_CLOSED) Connect(info);
        return 0;
    });
    scale_->Close();
    ASSERT_TRUE(host_.WaitForState(VEM_STATE_ON_CONNECT, 2, Deadline(5000ms)));
    EXPECT_TRUE(scale_->WaitForAccepted(3, Deadline(2000ms)));  // the probe's, the first and the new connection
    EXPECT_EQ(State(), VEM_CONNECTION_RECEIVING);
    EXPECT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, "AGAIN")), 5);
    EXPECT_TRUE(scale_->WaitForReceived(5, Deadline(2000ms)));
    EXPECT_EQ(host_.CountStates(VEM_STATE_CLOSED), 1);
}

// What the two functions reach: a client or a server under its own address.
TEST_F(Extension, ReachesEndpointsByTheirOwnAddress) {
    EXPECT_EQ(VemGetConnectionState(kHostA, VEM_COMM_CLIENT), VEM_CONNECTION_NONE);
    EXPECT_EQ(VemSetCloseReport(kHostA, VEM_COMM_CLIENT, 1), 0) << "no endpoint there";
    EXPECT_EQ(VemGetConnectionState(nullptr, VEM_COMM_CLIENT), VEM_CONNECTION_NONE);
    EXPECT_EQ(VemSetCloseReport(nullptr, VEM_COMM_CLIENT, 1), 0);

    auto scale = ScriptedScale::Listen(kHostB);
    ASSERT_EQ(AddSocketInfo(Record(kHostB, scale->Port(), VEM_COMM_CLIENT)), 1);
    EXPECT_EQ(VemGetConnectionState(kHostB, VEM_COMM_CLIENT), VEM_CONNECTION_NONE) << "registered, not connected";
    EXPECT_EQ(VemSetCloseReport(kHostB, VEM_COMM_CLIENT, 1), 1);

    const uint16_t port = FreePort(kHostC);
    ASSERT_EQ(AddSocketInfo(Record(kHostC, port, VEM_COMM_SERVER)), 1);
    EXPECT_EQ(VemGetConnectionState(kHostC, VEM_COMM_SERVER), VEM_CONNECTION_NONE);
    ASSERT_EQ(Connect(Record(kHostC, port, VEM_COMM_SERVER)), 1);
    EXPECT_EQ(VemGetConnectionState(kHostC, VEM_COMM_SERVER), VEM_CONNECTION_RECEIVING) << "listening";
    EXPECT_EQ(VemSetCloseReport(kHostC, VEM_COMM_SERVER, 1), 0) << "not offered for a server";
    for (const char* address : {kHostB, kHostC})
        for (int type : {VEM_COMM_PEER, 0, 2, 255}) {
            EXPECT_EQ(VemGetConnectionState(address, type), VEM_CONNECTION_NONE) << address << " " << type;
            EXPECT_EQ(VemSetCloseReport(address, type, 1), 0) << address << " " << type;
        }
}

}  // namespace
}  // namespace vemtest
