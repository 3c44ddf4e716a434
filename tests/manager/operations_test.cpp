// Per-endpoint operations: which endpoint each key and type reaches, through
// the exported functions.
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kit/records.h"
#include "manager_fixture.h"
#include "support/test_time.h"

namespace vemtest {
namespace {

using Operations = ManagerTest;
using RecordOperations = ManagerTest;

int TimeOutOf(const char* address, uint8_t commType) { return GetTimeOut(Record(address, 0, commType)); }

struct Operation {
    const char* name;
    std::function<int(SOCKET_INFO)> call;
};

// Every operation that names its endpoint by a record.
std::vector<Operation> EveryOperation() {
    static const std::string bytes = "W";
    return {
        {"Connect", [](SOCKET_INFO i) { return Connect(i); }},
        {"Disconnect", [](SOCKET_INFO i) { return Disconnect(i); }},
        {"GetConnected", [](SOCKET_INFO i) { return GetConnected(i); }},
        {"SetRecvProc", [](SOCKET_INFO i) { return SetRecvProc(i); }},
        {"SetStateProc", [](SOCKET_INFO i) { return SetStateProc(i); }},
        {"SetTimeOut", [](SOCKET_INFO i) { return SetTimeOut(i); }},
        {"GetTimeOut", [](SOCKET_INFO i) { return GetTimeOut(i); }},
        {"SetRetryCount", [](SOCKET_INFO i) { return SetRetryCount(i); }},
        {"GetRetryCount", [](SOCKET_INFO i) { return GetRetryCount(i); }},
        {"SendData", [](SOCKET_INFO i) { return SendData(MakeDataInfo(i.szIP, i.btCommType, bytes)); }},
        {"SetSocketInfo", [](SOCKET_INFO i) { return SetSocketInfo(i.szIP, 0, i); }},
        {"DeleteSocketInfo", [](SOCKET_INFO i) { return DeleteSocketInfo(i); }},
    };
}

TEST_F(Operations, EmptyRegistryReachesNothing) {
    for (int type : {VEM_COMM_CLIENT, VEM_COMM_SERVER, VEM_COMM_PEER})
        for (const auto& op : EveryOperation())
            EXPECT_EQ(op.call(Record(kHostA, 4001, static_cast<uint8_t>(type), 100, 1)), 0) << op.name << " " << type;
    EXPECT_EQ(GetSocketCount(), 0);
}

// A client and a server under one address; types that name neither reach neither.
TEST_F(Operations, UnservedTypesReachNothing) {
    auto scale = ScriptedScale::Listen(kHostA);
    ASSERT_EQ(AddSocketInfo(Record(kHostA, scale->Port(), VEM_COMM_CLIENT, 111)), 1);
    ASSERT_EQ(AddSocketInfo(Record(kHostA, 4001, VEM_COMM_SERVER, 222)), 1);
    for (int type : {0, 2, 3, 6, 8, 255})
        for (const auto& op : EveryOperation())
            EXPECT_EQ(op.call(Record(kHostA, scale->Port(), static_cast<uint8_t>(type), 999, 9)), 0)
                << op.name << " " << type;
    EXPECT_EQ(GetSocketCount(), 2);
    EXPECT_EQ(TimeOutOf(kHostA, VEM_COMM_CLIENT), 111);
    EXPECT_EQ(TimeOutOf(kHostA, VEM_COMM_SERVER), 222);
    EXPECT_EQ(GetConnected(Record(kHostA, 0, VEM_COMM_CLIENT)), 0);
}

TEST_F(Operations, ServerTypeUsesTheServerAddressExceptInConnect) {
    const uint16_t port = FreePort(kHostA);
    ASSERT_EQ(AddSocketInfo(Record(kHostA, port, VEM_COMM_SERVER, 123, 4)), 1);
    const SOCKET_INFO elsewhere = Record(kNobody, port, VEM_COMM_SERVER, 321, 9);

    EXPECT_EQ(GetTimeOut(elsewhere), 123);
    EXPECT_EQ(GetRetryCount(elsewhere), 4);
    EXPECT_EQ(SetTimeOut(elsewhere), 1);
    EXPECT_EQ(SetRetryCount(elsewhere), 1);
    EXPECT_EQ(TimeOutOf(kHostA, VEM_COMM_SERVER), 321);
    EXPECT_EQ(GetRetryCount(Record(kHostA, 0, VEM_COMM_SERVER)), 9);
    EXPECT_EQ(SetRecvProc(elsewhere), 1);
    EXPECT_EQ(SetStateProc(elsewhere), 1);
    EXPECT_EQ(GetConnected(elsewhere), 0);

    EXPECT_EQ(Connect(elsewhere), 0) << "Connect looks the server up by the record's own address";
    ASSERT_EQ(Connect(Record(kHostA, port, VEM_COMM_SERVER)), 1);
    EXPECT_TRUE(host_.WaitForState(VEM_STATE_ON_LISTEN, 1, Deadline(5000ms)));
    EXPECT_EQ(GetConnected(elsewhere), 1);

    // With type 5 the record's address names a scale of that server.
    auto scale = ConnectScale(kHostA, port, kHostB);
    ASSERT_TRUE(scale);
    EXPECT_EQ(SendData(MakeDataInfo(kHostB, VEM_COMM_SERVER, "to-b")), 4);
    EXPECT_TRUE(scale->WaitForReceived(4, Deadline(5000ms)));
    EXPECT_EQ(scale->Received(), "to-b");
    ASSERT_TRUE(scale->Send("from-b"));
    ASSERT_TRUE(host_.WaitForReceived(6, Deadline(5000ms)));
    EXPECT_EQ(host_.Recvs()[0].ip, kHostB);
    EXPECT_EQ(host_.Recvs()[0].info.btCommType, VEM_COMM_PEER);

    EXPECT_EQ(Disconnect(elsewhere), 1);
    EXPECT_EQ(GetConnected(elsewhere), 0);
    EXPECT_TRUE(scale->WaitForEnded(1, Deadline(5000ms)));
}

TEST_F(Operations, ServerTypeReachesNothingWhileTheServerAddressNamesNoServer) {
    ASSERT_EQ(AddSocketInfo(Record(kHostA, 4001, VEM_COMM_SERVER, 123)), 1);
    // Re-setting a record under an unknown address still moves the server address.
    EXPECT_EQ(SetSocketInfo(kNobody, 0, Record(kNobody, 4001, VEM_COMM_SERVER, 5)), 0);
    for (const auto& op : EveryOperation()) {
        if (std::string(op.name) == "Connect" || std::string(op.name) == "SetSocketInfo") continue;
        EXPECT_EQ(op.call(Record(kHostA, 4001, VEM_COMM_SERVER, 7, 7)), 0) << op.name;
    }
    EXPECT_EQ(GetSocketCount(), 1);

    ASSERT_EQ(SetSocketInfo(kHostA, 0, Record(kHostA, 4001, VEM_COMM_SERVER, 124)), 1);
    EXPECT_EQ(TimeOutOf(kNobody, VEM_COMM_SERVER), 124);
}

// Type 7 searches the servers under the record's own address, which is also
// the peer the server acts on.
TEST_F(Operations, PeerTypeReachesAServerOnlyUnderItsOwnAddress) {
    const uint16_t port = StartServer(kHostA, 123, 4);
    auto same = ConnectScale(kHostA, port, kHostA);
    auto other = ConnectScale(kHostA, port, kHostB);
    ASSERT_TRUE(same && other);

    const SOCKET_INFO peerB = Record(kHostB, port, VEM_COMM_PEER, 999, 9);
    for (const auto& op : EveryOperation())
        EXPECT_EQ(op.call(peerB), 0) << op.name;

    const SOCKET_INFO peerA = Record(kHostA, port, VEM_COMM_PEER, 999, 9);
    EXPECT_EQ(GetConnected(peerA), -1);
    EXPECT_EQ(GetTimeOut(peerA), 123);
    EXPECT_EQ(GetRetryCount(peerA), 4);
    for (auto setter : {&SetTimeOut, &SetRetryCount, &SetRecvProc, &SetStateProc, &Connect})
        EXPECT_EQ(setter(peerA), 0);
    EXPECT_EQ(GetTimeOut(peerA), 123);
    EXPECT_EQ(GetRetryCount(peerA), 4);

    EXPECT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_PEER, "to-a")), 4);
    EXPECT_TRUE(same->WaitForReceived(4, Deadline(5000ms)));
    EXPECT_EQ(Disconnect(peerA), 1);
    EXPECT_TRUE(same->WaitForEnded(1, Deadline(5000ms)));
    EXPECT_EQ(GetConnected(Record(kHostA, 0, VEM_COMM_SERVER)), 1);
    EXPECT_EQ(SendData(MakeDataInfo(kHostB, VEM_COMM_SERVER, "to-b")), 4);
    EXPECT_TRUE(other->WaitForReceived(4, Deadline(5000ms)));
}

TEST_F(Operations, SettersChangeOnlyTheEndpointNamed) {
    auto a = ScriptedScale::Listen(kHostA);
    auto b = ScriptedScale::Listen(kHostB);
    ASSERT_EQ(AddSocketInfo(Record(kHostA, a->Port(), VEM_COMM_CLIENT, 100, 1)), 1);
    ASSERT_EQ(AddSocketInfo(Record(kHostB, b->Port(), VEM_COMM_CLIENT, 200, 2)), 1);
    EXPECT_EQ(SetTimeOut(Record(kHostA, 0, VEM_COMM_CLIENT, 150)), 1);
    EXPECT_EQ(SetRetryCount(Record(kHostA, 0, VEM_COMM_CLIENT, 0, 5)), 1);
    EXPECT_EQ(TimeOutOf(kHostA, VEM_COMM_CLIENT), 150);
    EXPECT_EQ(GetRetryCount(Record(kHostA, 0, VEM_COMM_CLIENT)), 5);
    EXPECT_EQ(TimeOutOf(kHostB, VEM_COMM_CLIENT), 200);
    EXPECT_EQ(GetRetryCount(Record(kHostB, 0, VEM_COMM_CLIENT)), 2);
}

// A new address in the record leaves the maps alone: the old key finds the
// endpoint, which now connects to the new address, until a removal rebuilds
// the map from the endpoints' own addresses.
TEST_F(RecordOperations, SetSocketInfoWithANewAddressKeepsTheOldKey) {
    auto a = ScriptedScale::Listen(kHostA);
    auto b = ScriptedScale::Listen(kHostB);
    auto c = ScriptedScale::Listen(kHostC);
    ASSERT_EQ(AddSocketInfo(Record(kHostA, a->Port(), VEM_COMM_CLIENT, 100)), 1);
    EXPECT_EQ(SetSocketInfo(kNobody, 0, Record(kNobody, 1, VEM_COMM_CLIENT)), 0);
    ASSERT_EQ(SetSocketInfo(kHostA, 0, Record(kHostB, b->Port(), VEM_COMM_CLIENT, 77)), 1);
    EXPECT_EQ(GetSocketCount(), 1);
    EXPECT_EQ(TimeOutOf(kHostA, VEM_COMM_CLIENT), 77);
    EXPECT_EQ(TimeOutOf(kHostB, VEM_COMM_CLIENT), 0);

    ASSERT_EQ(Connect(Record(kHostA, 0, VEM_COMM_CLIENT)), 1);
    EXPECT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, "W")), 1);
    EXPECT_TRUE(b->WaitForReceived(1, Deadline(5000ms)));
    EXPECT_EQ(b->Accepted(), 1);
    EXPECT_EQ(SendData(MakeDataInfo(kHostB, VEM_COMM_CLIENT, "W")), 0);

    // Removing another client rebuilds the map from the endpoints' own addresses.
    ASSERT_EQ(AddSocketInfo(Record(kHostC, c->Port(), VEM_COMM_CLIENT)), 1);
    ASSERT_EQ(DeleteSocketInfo(Record(kHostC, 0, VEM_COMM_CLIENT)), 1);
    EXPECT_EQ(TimeOutOf(kHostA, VEM_COMM_CLIENT), 0);
    EXPECT_EQ(TimeOutOf(kHostB, VEM_COMM_CLIENT), 77);
}

// The "SendData" report after each send carries the record as it is at that
// send: every change made through the exports between two sends shows in the
// next report, and a report switched off stays off until switched on again.
TEST_F(RecordOperations, EachSendDataReportShowsTheRecordAsItIsThen) {
    auto a = ScriptedScale::Listen(kHostA);
    const uint16_t port = a->Port();
    const auto record = [&](const char* address, uint16_t id, uint16_t tag1, uint16_t tag2,
                            uint8_t socketType = VEM_SOCKET_STREAM) {
        SOCKET_INFO info = MakeSocketInfo(address, port, VEM_COMM_CLIENT, socketType);
        info.wID = id;
        info.wTag1 = tag1;
        info.wTag2 = tag2;
        return info;
    };
    ASSERT_EQ(AddSocketInfo(record(kHostA, 5, 6, 7)), 1);
    ASSERT_EQ(Connect(Record(kHostA, 0, VEM_COMM_CLIENT)), 1);

    struct Step {
        const char* change;
        std::function<void()> make;
        bool reported;
        uint16_t id, tag1, tag2;
        uint8_t commType;
        const char* ip;
    };
    SOCKET_INFO silent = Record(kHostA, 0, VEM_COMM_CLIENT);
    silent.btNotifyMode = VEM_NOTIFY_TARGET;
    silent.dwStateTarget = 0x99;
    const std::vector<Step> steps = {
        {"none", [] {}, true, 5, 6, 7, 1, kHostA},
        {"id and tags", [&] { SetSocketInfo(kHostA, 0, record(kHostA, 8, 9, 10)); }, true, 8, 9, 10, 1, kHostA},
        {"socket type", [&] { SetSocketInfo(kHostA, 0, record(kHostA, 8, 9, 10, VEM_SOCKET_DATAGRAM)); }, true, 8, 9,
         10, 2, kHostA},
        {"address text", [&] { SetSocketInfo(kHostA, 0, record(kHostB, 11, 12, 13)); }, true, 11, 12, 13, 1,
         kHostB},
        {"time-out only", [] { SetTimeOut(Record(kHostA, 0, VEM_COMM_CLIENT, 900)); }, true, 11, 12, 13, 1, kHostB},
        {"reports off", [&] { SetStateProc(silent); }, false, 0, 0, 0, 0, nullptr},
        {"still off", [] {}, false, 0, 0, 0, 0, nullptr},
        {"reports on", [] { SetStateProc(Record(kHostA, 0, VEM_COMM_CLIENT)); }, true, 11, 12, 13, 1, kHostB},
    };
    const std::string bytes = "W";
    for (const Step& step : steps) {
        SCOPED_TRACE(step.change);
        step.make();
        const int before = host_.CountStates(VEM_STATE_SEND_DATA);
        // Made on the sending thread before SendData returns.
        ASSERT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, bytes)), 1);
        const std::vector<Report> reports = host_.States(VEM_STATE_SEND_DATA);
        ASSERT_EQ(static_cast<int>(reports.size()), before + (step.reported ? 1 : 0));
        if (!step.reported) continue;
        const Report& report = reports.back();
        EXPECT_EQ(report.info.wID, step.id);
        EXPECT_EQ(report.info.wTag1, step.tag1);
        EXPECT_EQ(report.info.wTag2, step.tag2);
        EXPECT_EQ(report.info.btCommType, step.commType);
        EXPECT_EQ(report.ip, step.ip);
        EXPECT_EQ(report.text, VEM_TEXT_SEND_DATA);
    }
    EXPECT_TRUE(a->WaitForReceived(steps.size(), Deadline(5000ms)));
}

// Which bytes of a SOCKET_INFO belong to no field.
std::vector<bool> GapBytes() {
    std::vector<bool> gap(sizeof(SOCKET_INFO), true);
    const auto field = [&](std::size_t offset, std::size_t size) {
        for (std::size_t i = offset; i < offset + size; ++i) gap[i] = false;
    };
#define VEM_FIELD(name) field(offsetof(SOCKET_INFO, name), sizeof(SOCKET_INFO::name))
    VEM_FIELD(wID);
    VEM_FIELD(szIP);
    VEM_FIELD(wPort);
    VEM_FIELD(wTag1);
    VEM_FIELD(wTag2);
    VEM_FIELD(wTimeOut);
    VEM_FIELD(wRetryCount);
    VEM_FIELD(btCommType);
    VEM_FIELD(btNotifyMode);
    VEM_FIELD(btSocketType);
    VEM_FIELD(btCommand);
    VEM_FIELD(dwRecvTarget);
    VEM_FIELD(dwStateTarget);
    VEM_FIELD(btTag);
    VEM_FIELD(szUserText);
    VEM_FIELD(RecvProc);
    VEM_FIELD(StateProc);
    VEM_FIELD(dwTag1);
    VEM_FIELD(dwTag2);
    VEM_FIELD(dwTag3);
    VEM_FIELD(dwTag4);
#undef VEM_FIELD
    return gap;
}

TEST_F(RecordOperations, GetSocketInfoFillsBuffersNeverPointersOrGaps) {
    static char userText[] = "counter 3";
    auto scale = ScriptedScale::Listen(kHostA);
    const SOCKET_INFO stored = vemkit::FullSocketRecord(Record(kHostA, scale->Port(), VEM_COMM_CLIENT), userText);
    ASSERT_EQ(AddSocketInfo(stored), 1);
    SOCKET_INFO server = stored;
    server.btCommType = VEM_COMM_SERVER;
    server.wID = stored.wID + 1;
    ASSERT_EQ(AddSocketInfo(server), 1);

    const std::vector<bool> gap = GapBytes();
    struct Case {
        const char* address;
        uint8_t commType;
        bool filled;
    };
    for (const Case c : {Case{kHostA, VEM_COMM_CLIENT, true}, Case{kHostA, VEM_COMM_SERVER, true},
                         Case{kHostA, VEM_COMM_PEER, false}, Case{kNobody, VEM_COMM_CLIENT, false},
                         Case{kHostA, 6, false}}) {
        SCOPED_TRACE(std::string(c.address) + " type " + std::to_string(c.commType));
        char ip[32];
        char user[32];
        std::memset(ip, '#', sizeof ip);
        std::memset(user, '#', sizeof user);
        SOCKET_INFO out;
        std::memset(&out, 0xA5, sizeof out);
        out.btCommType = c.commType;
        out.szIP = ip;
        out.szUserText = user;
        SOCKET_INFO before;
        std::memcpy(&before, &out, sizeof out);

        EXPECT_EQ(GetSocketInfo(c.address, 0, &out), 0);
        EXPECT_EQ(out.szIP, ip);
        EXPECT_EQ(out.szUserText, user);
        if (!c.filled) {
            EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
            EXPECT_EQ(ip[0], '#');
            continue;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(&out);
        for (std::size_t i = 0; i < sizeof out; ++i) {
            if (gap[i]) {
                EXPECT_EQ(bytes[i], 0xA5) << "gap byte " << i;
            }
        }
        EXPECT_STREQ(ip, kHostA);
        EXPECT_STREQ(user, userText);
        EXPECT_EQ(out.wID, c.commType == VEM_COMM_CLIENT ? stored.wID : server.wID);
        EXPECT_EQ(out.wPort, scale->Port());
        EXPECT_EQ(out.wTimeOut, stored.wTimeOut);
        EXPECT_EQ(out.wRetryCount, stored.wRetryCount);
        EXPECT_EQ(out.btCommType, c.commType);
        EXPECT_EQ(out.btCommand, stored.btCommand);
        EXPECT_EQ(out.btTag, stored.btTag);
        EXPECT_EQ(out.dwStateTarget, stored.dwStateTarget);
        EXPECT_EQ(out.StateProc, stored.StateProc);
        // Servers leave the four host tags as the caller had them.
        EXPECT_EQ(out.dwTag4, c.commType == VEM_COMM_CLIENT ? stored.dwTag4 : before.dwTag4);
    }
}

}  // namespace
}  // namespace vemtest
