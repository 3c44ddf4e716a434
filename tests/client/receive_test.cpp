// What the receive thread hands the host.
#include "client_fixture.h"
#include "support/test_time.h"

namespace vemtest {
namespace {

using ReceiveTest = ClientTest;

// No send goes before this receipt, so its command comes from the record (0x33) and its wParam is
// the default. The record's IDs and tags all differ from one another, so a report that swaps two
// of them fails here.
TEST_F(ReceiveTest, ReceiptBeforeAnySendCarriesTheRecordsFields) {
    SOCKET_INFO info = Record();
    info.wID = 41;
    info.wTag1 = 42;
    info.wTag2 = 43;
    info.btCommand = 0x33;
    info.dwTag1 = 0xD1;
    info.dwTag2 = 0xD2;
    info.dwTag3 = 0xD3;
    info.dwTag4 = 0xD4;
    Connected(info);
    ASSERT_TRUE(scale->Send("0123456789"));
    ASSERT_TRUE(host.WaitForReceived(10, Deadline(2000ms)));

    const auto recvs = host.Recvs();
    ASSERT_EQ(recvs.size(), 1u);
    const Report& r = recvs[0];
    EXPECT_EQ(r.data, "0123456789");
    EXPECT_TRUE(r.nul_after_data);
    EXPECT_EQ(r.info.wLength, 10);
    EXPECT_EQ(r.info.wParam, VEM_DEFAULT_RECV_PARAM);
    EXPECT_EQ(r.info.btCommand, 0x33);
    EXPECT_EQ(r.info.btCommType, VEM_COMM_CLIENT);
    EXPECT_EQ(r.info.btFlag, 1);
    EXPECT_EQ(r.info.wID, 41);
    EXPECT_EQ(r.info.wTag1, 42);
    EXPECT_EQ(r.info.wTag2, 43);
    EXPECT_EQ(r.info.dwTag1, 0xD1u);
    EXPECT_EQ(r.info.dwTag2, 0xD2u);
    EXPECT_EQ(r.info.dwTag3, 0xD3u);
    EXPECT_EQ(r.info.dwTag4, 0xD4u);
    // The byte count travels in wLength alone; dwLength stays 0 even though ten bytes arrived.
    EXPECT_EQ(r.info.dwLength, 0u);
    EXPECT_EQ(r.ip, kLoopback);
    // The callback runs on a thread other than the one that made the connection, so whatever a
    // host's RecvProc shares with its own code needs guarding.
    EXPECT_NE(r.thread, std::this_thread::get_id());
}

TEST_F(ReceiveTest, LargeBurstArrivesInOrderInBoundedBlocks) {
    Connected(Record());
    std::string burst(20000, '\0');
    // Steps of 7 through 26 letters give A, H, O, V, C and so on, repeating only after 26 bytes,
    // so neighbouring bytes differ and a lost or reordered stretch shows up in the final
    // comparison.
    for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>('A' + (i * 7) % 26);
    ASSERT_TRUE(scale->Send(burst));
    ASSERT_TRUE(host.WaitForReceived(burst.size(), Deadline(5000ms)));
    const auto recvs = host.Recvs();
    // Only a lower bound can hold, because a stream keeps no message borders and may be cut into
    // more blocks than the size limit demands.
    EXPECT_GE(recvs.size(), 3u);
    for (const auto& r : recvs) {
        EXPECT_LE(r.info.wLength, VEM_MAX_RECV_BLOCK);
        EXPECT_EQ(r.data.size(), r.info.wLength);
        EXPECT_TRUE(r.nul_after_data);
    }
    EXPECT_EQ(host.ReceivedData(), burst);
}

// The command and wParam of the last send travel with the next receipt.
TEST_F(ReceiveTest, LastSendDecidesCommandAndParamOfReports) {
    SOCKET_INFO info = Record();
    info.btCommand = 0x33;
    Connected(info);
    scale->SetBehaviour(Behaviour::Answer, "ok");
    struct Case {
        uint8_t command;
        uint16_t param;
        uint8_t reportedCommand;
        uint16_t reportedParam;
    };
    // A non-zero command or param is reported as sent. Param 0 becomes the default, and command 0
    // falls back to the record's 0x33; that row follows 0x42, so a command left over from the
    // previous send would be noticed.
    const Case cases[] = {
        {0x41, 7, 0x41, 7},
        {0x42, 0, 0x42, VEM_DEFAULT_RECV_PARAM},
        {0, 9, 0x33, 9},  // command 0: the record's command again
        {0x4C, 65535, 0x4C, 65535},
    };
    std::size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.command));
        const std::string ask = "ask";
        DATA_INFO data = MakeDataInfo(kLoopback, VEM_COMM_CLIENT, ask, c.command, c.param);
        // The 'L' row (0x4C) takes its length from dwLength, so it must be set for that row to
        // send 3 bytes.
        data.dwLength = 3;
        EXPECT_EQ(endpoint->JProcSendData(data), 3);
        ++n;
        // The count runs over all rounds at two bytes per "ok", so the third round waits for 6.
        // Waiting also keeps the next send from changing the command before this answer is
        // reported.
        ASSERT_TRUE(host.WaitForReceived(2 * n, Deadline(2000ms)));
        const auto last = host.Recvs().back();
        EXPECT_EQ(last.info.btCommand, c.reportedCommand);
        EXPECT_EQ(last.info.wParam, c.reportedParam);
    }
}

// One mode byte for both callbacks, whichever setter wrote it.
TEST_F(ReceiveTest, NotifyModeOneThroughEitherSetterSilencesBoth) {
    for (bool silenceThroughRecv : {true, false}) {
        SCOPED_TRACE(silenceThroughRecv ? "SetRecvProc" : "SetStateProc");
        auto& client = Connected(Record());
        scale->SetBehaviour(Behaviour::Answer, "ok");
        // Drops the reports made while connecting, so that the check for silence below sees only
        // what comes after it.
        host.Clear();

        SOCKET_INFO mode = Record();
        // Mode 2 is refused with 0; the accepted modes return 1.
        mode.btNotifyMode = 2;
        EXPECT_EQ(silenceThroughRecv ? client.SetRecvProc(mode) : client.SetStateProc(mode), 0);
        mode.btNotifyMode = VEM_NOTIFY_TARGET;
        EXPECT_EQ(silenceThroughRecv ? client.SetRecvProc(mode) : client.SetStateProc(mode), 1);
        const std::size_t before = scale->ReceivedSize();
        EXPECT_EQ(Send("quiet"), 5);
        ASSERT_TRUE(scale->WaitForReceived(before + 5, Deadline(2000ms)));
        // A passing run waits the full 300 ms, and neither the "SendData" report nor the answer
        // may show up in it.
        EXPECT_FALSE(host.WaitFor([](const auto& reports) { return !reports.empty(); }, 300ms));

        // Back to mode 0 through the other setter: both callbacks again.
        mode.btNotifyMode = VEM_NOTIFY_CALLBACK;
        EXPECT_EQ(silenceThroughRecv ? client.SetStateProc(mode) : client.SetRecvProc(mode), 1);
        EXPECT_EQ(Send("loud"), 4);
        EXPECT_TRUE(host.WaitForState(VEM_STATE_SEND_DATA, 1, Deadline(2000ms)));
        EXPECT_TRUE(host.WaitForReceived(2, Deadline(2000ms)));
        EXPECT_EQ(host.ReceivedData(), "ok") << "the answer in mode 1 was consumed unreported";
        Delete();
    }
}

}  // namespace
}  // namespace vemtest
