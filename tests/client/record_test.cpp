// The endpoint's copy of its record: what it gives back and what the setters change.
#include <cstring>

#include "client_fixture.h"
#include "kit/records.h"

namespace vemtest {
namespace {

// Fits both callback fields and serves only as an address that differs from the record's own
// callbacks.
int VEMTCPIP_CALL OtherProc(DATA_INFO) { return 0; }

SOCKET_INFO FullRecord(char* userText) {
    return vemkit::FullSocketRecord(MakeSocketInfo("10.1.2.3", 4001, VEM_COMM_CLIENT), userText);
}

// Runs without a connection: the getters read the stored record, and the setters change it at
// once. A retry count of 0 is accepted as a value, not refused or replaced by a default.
TEST(ClientRecord, NewEndpointGivesTheRecordsValues) {
    char text[] = "user";
    vem::CBSDSocket client;
    client.SetSocketInfo(FullRecord(text));
    EXPECT_EQ(client.GetConnected(), 0);
    EXPECT_EQ(client.GetTimeOut(), 1400);
    EXPECT_EQ(client.GetRetryCount(), 3);
    EXPECT_EQ(client.GetIP(), "10.1.2.3");
    EXPECT_EQ(client.SetTimeOut(500), 1);
    EXPECT_EQ(client.GetTimeOut(), 500);
    EXPECT_EQ(client.SetRetryCount(0), 1);
    EXPECT_EQ(client.GetRetryCount(), 0);
}

TEST(ClientRecord, GetSocketInfoFillsFieldsAndBuffersButNotGapsOrPointers) {
    char text[] = "front counter";
    vem::CBSDSocket client;
    client.SetSocketInfo(FullRecord(text));

    SOCKET_INFO out;
    // The fill marks every byte, so one that GetSocketInfo leaves alone can be told from one it
    // wrote. It has to come before the two pointers are set, or it would overwrite them.
    std::memset(&out, 0xEE, sizeof out);
    char ipBuffer[32];
    char userBuffer[32];
    // The caller provides the memory for both texts, and GetSocketInfo is given no sizes, so each
    // buffer must have room for its text and the closing NUL; "front counter" needs 14 bytes.
    out.szIP = ipBuffer;
    out.szUserText = userBuffer;
    // Success is 0 here, unlike the setters, which return 1 when they store.
    EXPECT_EQ(client.GetSocketInfo(&out), 0);

    const SOCKET_INFO in = FullRecord(text);
    EXPECT_EQ(out.wID, in.wID);
    EXPECT_EQ(out.wPort, in.wPort);
    EXPECT_EQ(out.wTag1, in.wTag1);
    EXPECT_EQ(out.wTag2, in.wTag2);
    EXPECT_EQ(out.wTimeOut, in.wTimeOut);
    EXPECT_EQ(out.wRetryCount, in.wRetryCount);
    EXPECT_EQ(out.btCommType, in.btCommType);
    EXPECT_EQ(out.btNotifyMode, in.btNotifyMode);
    EXPECT_EQ(out.btSocketType, in.btSocketType);
    EXPECT_EQ(out.btCommand, in.btCommand);
    EXPECT_EQ(out.btTag, in.btTag);
    EXPECT_EQ(out.dwRecvTarget, in.dwRecvTarget);
    EXPECT_EQ(out.dwStateTarget, in.dwStateTarget);
    EXPECT_EQ(out.RecvProc, in.RecvProc);
    EXPECT_EQ(out.StateProc, in.StateProc);
    EXPECT_EQ(out.dwTag1, in.dwTag1);
    EXPECT_EQ(out.dwTag2, in.dwTag2);
    EXPECT_EQ(out.dwTag3, in.dwTag3);
    EXPECT_EQ(out.dwTag4, in.dwTag4);
    // The texts are copied into the caller's buffers, and the pointers themselves must not be
    // exchanged for the endpoint's own.
    EXPECT_EQ(out.szIP, ipBuffer);
    EXPECT_EQ(out.szUserText, userBuffer);
    EXPECT_STREQ(ipBuffer, "10.1.2.3");
    EXPECT_STREQ(userBuffer, "front counter");
    // The unused gaps of the caller's record keep what the caller had there.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&out);
    // The gap starts at the end of wID and runs up to szIP. Taking it from offsetof keeps the
    // check right when pointer size changes the layout.
    const std::size_t afterId = offsetof(SOCKET_INFO, wID) + sizeof out.wID;
    for (std::size_t i = afterId; i < offsetof(SOCKET_INFO, szIP); ++i) EXPECT_EQ(bytes[i], 0xEE) << i;
    for (std::size_t i = offsetof(SOCKET_INFO, btCommand) + 1; i < offsetof(SOCKET_INFO, dwRecvTarget); ++i)
        EXPECT_EQ(bytes[i], 0xEE) << i;
    for (unsigned char b : out.btUnused) EXPECT_EQ(b, 0xEE);

    // A stored record without user text gives an empty text.
    SOCKET_INFO noText = FullRecord(nullptr);
    // userBuffer still holds "front counter" from the first call, so an empty result proves that a
    // terminator was written and the buffer was not just skipped.
    client.SetSocketInfo(noText);
    client.GetSocketInfo(&out);
    EXPECT_STREQ(userBuffer, "");
}

// Which fields each setter stores by the mode of the record it is given.
TEST(ClientRecord, CallbackSettersStoreByNotifyMode) {
    // result is what the setter must return, and it also decides below whether any field is
    // expected to change.
    struct Case {
        const char* name;
        bool recvSetter;
        uint8_t mode;
        int result;
    };
    const Case cases[] = {
        {"recv mode 0", true, VEM_NOTIFY_CALLBACK, 1}, {"recv mode 1", true, VEM_NOTIFY_TARGET, 1},
        {"recv mode 2", true, 2, 0},                   {"state mode 0", false, VEM_NOTIFY_CALLBACK, 1},
        {"state mode 1", false, VEM_NOTIFY_TARGET, 1}, {"state mode 2", false, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char text[] = "t";
        vem::CBSDSocket client;
        const SOCKET_INFO before = FullRecord(text);
        client.SetSocketInfo(before);

        // Both callbacks and both targets get new values whichever setter is under test, so a
        // setter that also stores the other callback's field is caught. Fields not named here are
        // zero.
        SOCKET_INFO change{};
        change.btNotifyMode = c.mode;
        change.RecvProc = &OtherProc;
        change.StateProc = &OtherProc;
        change.dwRecvTarget = 0x2001;
        change.dwStateTarget = 0x2002;
        EXPECT_EQ(c.recvSetter ? client.SetRecvProc(change) : client.SetStateProc(change), c.result);

        char ip[32];
        SOCKET_INFO after{};
        // Both texts may share one buffer because neither is checked; the pointers are set only so
        // that GetSocketInfo has somewhere to write.
        after.szIP = ip;
        after.szUserText = ip;
        client.GetSocketInfo(&after);
        // For "recv mode 1", stored and target are true and callback is false: dwRecvTarget must
        // become 0x2001, while dwStateTarget and both callbacks keep their earlier values. With
        // mode 2 all three are false and nothing may change.
        const bool stored = c.result == 1;
        EXPECT_EQ(after.btNotifyMode, stored ? c.mode : before.btNotifyMode);
        const bool callback = stored && c.mode == VEM_NOTIFY_CALLBACK;
        const bool target = stored && c.mode == VEM_NOTIFY_TARGET;
        EXPECT_EQ(after.RecvProc, callback && c.recvSetter ? &OtherProc : before.RecvProc);
        EXPECT_EQ(after.StateProc, callback && !c.recvSetter ? &OtherProc : before.StateProc);
        EXPECT_EQ(after.dwRecvTarget, target && c.recvSetter ? 0x2001u : before.dwRecvTarget);
        EXPECT_EQ(after.dwStateTarget, target && !c.recvSetter ? 0x2002u : before.dwStateTarget);
        // The change record carries a time-out of 0, so an unchanged value shows that the setter
        // does not copy the whole record.
        EXPECT_EQ(after.wTimeOut, before.wTimeOut);
    }
}

// A report of an endpoint carries the report's fixed fields; datagram endpoints say 2.
TEST(ClientRecord, StateReportFields) {
    for (uint8_t socketType : {VEM_SOCKET_STREAM, VEM_SOCKET_DATAGRAM}) {
        SCOPED_TRACE(static_cast<int>(socketType));
        // A fresh recorder in each round lets the counts of one report below refer to this socket
        // type alone.
        HostRecorder host;
        vem::CBSDSocket client;
        SOCKET_INFO info = MakeSocketInfo(kLoopback, 4001, VEM_COMM_CLIENT, socketType);
        info.wID = 21;
        info.wTag1 = 22;
        info.wTag2 = 23;
        client.SetSocketInfo(info);
        host.SetStateResult(9);
        // Called directly, with no connection or timer thread involved. The host's answer, 9, must
        // come back unchanged, since the retry logic acts on whether it is zero.
        EXPECT_EQ(client.CallStateProc(VEM_STATE_RETRY, VEM_TEXT_RETRY), 9);
        const auto states = host.States();
        ASSERT_EQ(states.size(), 1u);
        const Report& r = states[0];
        EXPECT_EQ(r.code, VEM_STATE_RETRY);
        EXPECT_EQ(r.text, "Retry");
        EXPECT_EQ(r.info.wID, 21);
        EXPECT_EQ(r.ip, kLoopback);
        // The record's btCommType is the same in both rounds, so the 2 follows from the socket
        // type.
        EXPECT_EQ(r.info.btCommType, socketType == VEM_SOCKET_STREAM ? 1 : 2);
        EXPECT_EQ(r.info.btCommand, VEM_STATE_REPORT_COMMAND);
        EXPECT_EQ(r.info.wTag1, 22);
        EXPECT_EQ(r.info.wTag2, 23);
        // The length is that of the STATE_DATA structure, not of the text "Retry".
        EXPECT_EQ(r.info.wLength, sizeof(STATE_DATA));  // 8 on the 32-bit target

        // Mode 0 with no StateProc, and mode 1, report nothing and give 0.
        info.StateProc = nullptr;
        client.SetSocketInfo(info);
        EXPECT_EQ(client.CallStateProc(VEM_STATE_RETRY, VEM_TEXT_RETRY), 0);
        // Builds the record anew so that StateProc is set again; the silence that follows is then
        // due to mode 1 and not to the null callback of the previous step.
        info = MakeSocketInfo(kLoopback, 4001, VEM_COMM_CLIENT, socketType);
        info.btNotifyMode = VEM_NOTIFY_TARGET;
        client.SetSocketInfo(info);
        EXPECT_EQ(client.CallStateProc(VEM_STATE_RETRY, VEM_TEXT_RETRY), 0);
        // Still the single report from the first call, so neither silent case reached the host.
        EXPECT_EQ(host.States().size(), 1u);
    }
}

}  // namespace
}  // namespace vemtest
