// Listening, the record copy and the server's state reports.
#include <cstring>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "support/debug_log.h"
#include "support/test_time.h"

namespace vemtest {
namespace {

using ListenTest = ServerTest;

struct RefusedListen {
    const char* name;
    const char* ip;  // null: the server's own address
    bool portZero;
    uint8_t socketType;
    int result;
};

TEST_F(ListenTest, RefusedListenLeavesTheServerStoppedAndSilent) {
    const RefusedListen cases[] = {
        {"empty address", "", false, VEM_SOCKET_STREAM, 0},
        {"port 0", nullptr, true, VEM_SOCKET_STREAM, 0},
        {"socket type 3", nullptr, false, 3, -1},
        {"address not dotted", "localhost", false, VEM_SOCKET_STREAM, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SOCKET_INFO info = info_;
        if (c.ip != nullptr) info.szIP = const_cast<char*>(c.ip);
        if (c.portZero) info.wPort = 0;
        info.btSocketType = c.socketType;
        server_->SetSocketInfo(info);
        const int threads = ThreadCount();
        EXPECT_EQ(server_->JProcListen(), c.result);
        EXPECT_EQ(server_->GetConnected(VEM_COMM_SERVER), 0);
        EXPECT_EQ(ThreadCount(), threads);
        EXPECT_EQ(server_->JProcDisconnect("", VEM_COMM_SERVER, 0), 0);
    }
    EXPECT_TRUE(host_.States().empty());
}

// A host's developer learns why from the debug output: the system's reason.
TEST_F(ListenTest, PortHeldByAnotherListenerGivesMinusOneAndSaysWhy) {
    auto other = ScriptedScale::Listen(kServerIP);
    ASSERT_NE(other, nullptr);
    info_.wPort = other->Port();
    server_->SetSocketInfo(info_);
    DebugLog log;
    EXPECT_EQ(server_->JProcListen(), -1);
    EXPECT_EQ(server_->GetConnected(VEM_COMM_SERVER), 0);
    EXPECT_TRUE(host_.States().empty());
    const std::string expected = "CBSDServerSocket::JProcListen bind " + std::string(kServerIP) + ":" +
                                 std::to_string(other->Port()) + ": address in use (system error 98)";
    EXPECT_EQ(log.Lines(), std::vector<std::string>{expected});
}

TEST_F(ListenTest, ListeningReportsOnListenOnceAndASecondListenStartsNothing) {
    const int threads = ThreadCount();
    Listen();
    EXPECT_EQ(ThreadCount(), threads + 1);
    EXPECT_EQ(server_->GetConnected(VEM_COMM_SERVER), 1);

    EXPECT_EQ(server_->JProcListen(), 0);
    EXPECT_EQ(ThreadCount(), threads + 1);
    EXPECT_EQ(host_.CountStates(VEM_STATE_ON_LISTEN), 1);

    const Report report = host_.States(VEM_STATE_ON_LISTEN).at(0);
    EXPECT_EQ(report.text, VEM_TEXT_ON_LISTEN);
    EXPECT_EQ(report.ip, kServerIP);
    EXPECT_EQ(report.info.wID, 31);
    EXPECT_EQ(report.info.btCommType, 1);
    EXPECT_EQ(report.info.btCommand, VEM_STATE_REPORT_COMMAND);
    EXPECT_EQ(report.info.wTag1, 0x1111);
    EXPECT_EQ(report.info.wTag2, 0x2222);
    EXPECT_EQ(report.info.wLength, sizeof(STATE_DATA));
    EXPECT_EQ(report.thread, std::this_thread::get_id());
}

TEST_F(ListenTest, DatagramServerIsBoundButAcceptsNothing) {
    info_.btSocketType = VEM_SOCKET_DATAGRAM;
    server_->SetSocketInfo(info_);
    const int threads = ThreadCount();
    EXPECT_EQ(server_->JProcListen(), 1);
    EXPECT_EQ(server_->GetConnected(VEM_COMM_SERVER), 1);
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(server_->JProcListen(), 0);
    EXPECT_TRUE(host_.States().empty());
    EXPECT_EQ(ScriptedScale::ConnectTo(kServerIP, port_, kScaleA), nullptr);
    // Bound: a datagram socket of its own cannot have the port.
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = vemkit::Ipv4(kServerIP, port_);
    EXPECT_NE(bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    close(probe);
    EXPECT_EQ(server_->JProcDisconnect("", VEM_COMM_SERVER, 0), 1);
    EXPECT_EQ(server_->GetConnected(VEM_COMM_SERVER), 0);
}

TEST_F(ListenTest, GetConnectedAndDisconnectByCommType) {
    Listen();
    for (int type : {1, 6, 7, 0}) EXPECT_EQ(server_->GetConnected(type), -1) << type;
    for (int type : {1, 6, 0}) EXPECT_EQ(server_->JProcDisconnect(kServerIP, type, 0), 0) << type;
    EXPECT_EQ(server_->GetConnected(VEM_COMM_SERVER), 1);
}

TEST_F(ListenTest, GetSocketInfoFillsTextsAndLeavesTheCallersTagsAndGaps) {
    char userText[] = "till 4, bakery";
    info_.szUserText = userText;
    info_.wTimeOut = 700;
    info_.wRetryCount = 3;
    info_.btTag = 0x5A;
    info_.dwRecvTarget = 0xAABBCCDD;
    info_.dwStateTarget = 0x11223344;
    info_.dwTag1 = 1;  // the server keeps these but never hands them back
    server_->SetSocketInfo(info_);
    EXPECT_EQ(server_->SetTimeOut(900), 1);
    EXPECT_EQ(server_->SetRetryCount(4), 1);
    EXPECT_EQ(server_->GetTimeOut(), 900);
    EXPECT_EQ(server_->GetRetryCount(), 4);

    SOCKET_INFO out;
    std::memset(&out, 0xEE, sizeof out);
    char ipBuffer[32];
    char textBuffer[32];
    std::memset(ipBuffer, 'x', sizeof ipBuffer);
    std::memset(textBuffer, 'x', sizeof textBuffer);
    out.szIP = ipBuffer;
    out.szUserText = textBuffer;
    SOCKET_INFO before = out;

    EXPECT_EQ(server_->GetSocketInfo(&out), 0);
    EXPECT_EQ(out.szIP, ipBuffer);
    EXPECT_EQ(out.szUserText, textBuffer);
    EXPECT_STREQ(ipBuffer, kServerIP);
    EXPECT_STREQ(textBuffer, userText);
    EXPECT_EQ(out.wID, 31);
    EXPECT_EQ(out.wPort, port_);
    EXPECT_EQ(out.wTag1, 0x1111);
    EXPECT_EQ(out.wTag2, 0x2222);
    EXPECT_EQ(out.wTimeOut, 900);
    EXPECT_EQ(out.wRetryCount, 4);
    EXPECT_EQ(out.btCommType, VEM_COMM_SERVER);
    EXPECT_EQ(out.btNotifyMode, VEM_NOTIFY_CALLBACK);
    EXPECT_EQ(out.btSocketType, VEM_SOCKET_STREAM);
    EXPECT_EQ(out.btCommand, 0x41);
    EXPECT_EQ(out.btTag, 0x5A);
    EXPECT_EQ(out.dwRecvTarget, 0xAABBCCDDu);
    EXPECT_EQ(out.dwStateTarget, 0x11223344u);
    EXPECT_EQ(out.RecvProc, &HostRecorder::RecvProc);
    EXPECT_EQ(out.StateProc, &HostRecorder::StateProc);
    // From dwTag1 to the end, and the gaps, the caller's bytes stay.
    const auto* got = reinterpret_cast<const unsigned char*>(&out);
    const auto* had = reinterpret_cast<const unsigned char*>(&before);
    const std::size_t tags = offsetof(SOCKET_INFO, dwTag1);
    EXPECT_EQ(std::memcmp(got + tags, had + tags, sizeof out - tags), 0);
    EXPECT_EQ(got[offsetof(SOCKET_INFO, wID) + 2], 0xEE);
    EXPECT_EQ(got[offsetof(SOCKET_INFO, btTag) + 1], 0xEE);

    // No user text: an empty one.
    info_.szUserText = nullptr;
    server_->SetSocketInfo(info_);
    EXPECT_EQ(server_->GetSocketInfo(&out), 0);
    EXPECT_STREQ(textBuffer, "");
}

TEST_F(ListenTest, NotifyModeOneSilencesBothCallbacksAndModeZeroRestoresThem) {
    SOCKET_INFO mode = info_;
    mode.btNotifyMode = 2;
    EXPECT_EQ(server_->SetRecvProc(mode), 0);
    EXPECT_EQ(server_->SetStateProc(mode), 0);

    mode.btNotifyMode = VEM_NOTIFY_TARGET;
    mode.dwStateTarget = 77;
    EXPECT_EQ(server_->SetStateProc(mode), 1);
    ASSERT_EQ(server_->JProcListen(), 1);
    const int listening = ThreadCount();
    {
        // No report tells of the accept; the scale's and the peer's threads do.
        auto quiet = ScriptedScale::ConnectTo(kServerIP, port_, kScaleA);
        ASSERT_NE(quiet, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return ThreadCount() == listening + 2; }, Deadline(5000ms)));
        ASSERT_TRUE(quiet->Send("quiet"));
        quiet->Close();
        // The peer's thread ends only after it read the data and the close.
        ASSERT_TRUE(WaitUntil([&] { return ThreadCount() == listening; }, Deadline(5000ms)));
    }
    EXPECT_TRUE(host_.Reports().empty());

    mode.btNotifyMode = VEM_NOTIFY_CALLBACK;
    EXPECT_EQ(server_->SetRecvProc(mode), 1);
    auto scale = ConnectScale(kScaleA);
    ASSERT_TRUE(scale->Send("heard"));
    EXPECT_TRUE(host_.WaitForReceived(5, Deadline(5000ms)));
    EXPECT_EQ(host_.ReceivedData(), "heard");

    SOCKET_INFO out{};
    server_->GetSocketInfo(&out);
    EXPECT_EQ(out.dwStateTarget, 77u);
}

}  // namespace
}  // namespace vemtest
