// Connecting and disconnecting a client endpoint.
#include <cstdio>
#include <cstdlib>

#include "client_fixture.h"
#include "platform/thread.h"
#include "support/test_time.h"

namespace vemtest {
namespace {

using ConnectTest = ClientTest;

// Every way a connect can fail, with what it gives: no report, not connected,
// and where the socket layer refused, why, in the debug output.
TEST_F(ConnectTest, FailedConnectsGiveTheirResultAndReportNothing) {
    ClosedPort closed;
    struct Case {
        const char* name;
        const char* ip;
        uint16_t port;
        uint8_t socketType;
        int result;
        const char* reason;  // the debug line's, null for none
    };
    const Case cases[] = {
        {"empty address", "", scale->Port(), VEM_SOCKET_STREAM, 0, nullptr},
        {"port 0", kLoopback, 0, VEM_SOCKET_STREAM, 0, nullptr},
        {"nothing listens", kLoopback, closed.Port(), VEM_SOCKET_STREAM, -1, ""},
        {"socket type 3", kLoopback, scale->Port(), 3, -1, "not supported"},
        {"socket type 0", kLoopback, scale->Port(), 0, -1, "not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DebugLog connectLog;
        auto& client = Make(MakeSocketInfo(c.ip, c.port, VEM_COMM_CLIENT, c.socketType));
        EXPECT_EQ(client.JProcConnect(), c.result);
        EXPECT_EQ(client.GetConnected(), 0);
        const std::string prefix = "CBSDSocket::JProcConnect failed: ";
        std::vector<std::string> failures;
        for (const auto& line : connectLog.Lines())
            if (line.rfind(prefix, 0) == 0) failures.push_back(line.substr(prefix.size()));
        if (c.reason == nullptr) {
            EXPECT_TRUE(failures.empty());
        } else {
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_FALSE(failures[0].empty());
            EXPECT_NE(failures[0].find(c.reason), std::string::npos) << failures[0];
        }
        Delete();
    }
    EXPECT_TRUE(host.Reports().empty());
    EXPECT_EQ(scale->Accepted(), 0);
}

TEST_F(ConnectTest, ConnectReportsOnConnectOnceOnTheCallingThread) {
    SOCKET_INFO info = Record();
    info.wID = 31;
    auto& client = Make(info);
    EXPECT_EQ(client.JProcConnect(), 1);
    EXPECT_EQ(client.GetConnected(), 1);
    EXPECT_TRUE(scale->WaitForAccepted(1, Deadline(2000ms)));
    const auto states = host.States();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].code, VEM_STATE_ON_CONNECT);
    EXPECT_EQ(states[0].text, "OnConnect");
    EXPECT_EQ(states[0].info.wID, 31);
    EXPECT_EQ(states[0].thread, std::this_thread::get_id());
}

// A datagram endpoint only fixes its peer: it connects with nothing there.
TEST_F(ConnectTest, DatagramConnectsWithoutAScale) {
    ClosedPort nothing;
    auto& client = Make(MakeSocketInfo(kLoopback, nothing.Port(), VEM_COMM_CLIENT, VEM_SOCKET_DATAGRAM));
    EXPECT_EQ(client.JProcConnect(), 1);
    EXPECT_EQ(client.GetConnected(), 1);
    const auto states = host.States(VEM_STATE_ON_CONNECT);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].info.btCommType, 2);
}

TEST_F(ConnectTest, DisconnectOfConnectedEndpointLogsThreeStepsAndPauses) {
    auto& client = Connected(Record(1000, 2));
    const auto start = Clock::now();
    EXPECT_EQ(client.JProcDisconnect(0), vem::platform::kWaitEnded);
    const auto took = MsSince(start);
    EXPECT_GE(took, 400);
    EXPECT_LT(took, 2400 + Deadline(1000ms).count());
    EXPECT_EQ(client.GetConnected(), 0);
    EXPECT_TRUE(scale->WaitForEnded(1, Deadline(2000ms)));

    // "SS:m CBSDSocket::JProcDisconnect step": seconds two digits, milliseconds not zero-filled.
    std::vector<std::string> steps;
    for (const auto& text : log.Lines()) {
        int second = -1;
        int millisecond = -1;
        char ms[8] = {};
        char step[16] = {};
        int end = 0;
        if (std::sscanf(text.c_str(), "%2d:%7[0-9] CBSDSocket::JProcDisconnect %15s%n", &second, ms, step, &end) != 3)
            continue;
        millisecond = std::atoi(ms);
        EXPECT_EQ(static_cast<std::size_t>(end), text.size()) << text;
        EXPECT_EQ(text[2], ':') << text;
        EXPECT_LT(second, 60);
        EXPECT_LT(millisecond, 1000);
        EXPECT_EQ(std::string(ms), std::to_string(millisecond)) << "milliseconds are not zero-filled";
        steps.push_back(step);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"begin", "step1", "step2"}));
    for (const auto& text : log.Lines())
        EXPECT_EQ(text.find("RecvThreadProc"), std::string::npos) << "a disconnect of our own is no scale's close";
    // Each line starts with its own newline.
    EXPECT_EQ(log.Text().substr(0, 1), "\n");
    EXPECT_EQ(host.States().size(), 1u) << "a disconnect reports nothing";
}

TEST_F(ConnectTest, DisconnectOfIdleEndpointLogsOnlyBegin) {
    auto& client = Make(Record());
    const auto start = Clock::now();
    EXPECT_EQ(client.JProcDisconnect(0), 0);
    EXPECT_LT(MsSince(start), 200);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("CBSDSocket::JProcDisconnect begin"), std::string::npos);
}

TEST_F(ConnectTest, SecondConnectDisconnectsFirstAndReportsAgain) {
    auto& client = Connected(Record(1000, 1));
    const auto start = Clock::now();
    EXPECT_EQ(client.JProcConnect(), 1);
    EXPECT_GE(MsSince(start), 400);
    EXPECT_EQ(host.CountStates(VEM_STATE_ON_CONNECT), 2);
    EXPECT_TRUE(scale->WaitForAccepted(2, Deadline(2000ms)));
    EXPECT_TRUE(scale->WaitForEnded(1, Deadline(2000ms)));
    EXPECT_EQ(log.Lines().size(), 3u);

    // The new connection receives; the old receive thread is gone.
    ASSERT_TRUE(scale->Send("after"));
    EXPECT_TRUE(host.WaitForReceived(5, Deadline(2000ms)));
    EXPECT_EQ(host.ReceivedData(), "after");
}

}  // namespace
}  // namespace vemtest
