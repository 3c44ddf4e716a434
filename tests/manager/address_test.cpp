// Address text through the exported functions: decimal parts, zero-padded or
// not, reach the scale they name; every other form of an address reaches no
// scale at all, on every path that turns text into an address. The registry
// keeps the text exactly as the host gave it.
#include <array>
#include <memory>
#include <string>

#include "manager_fixture.h"

namespace vemtest {
namespace {

using AddressText = ManagerTest;

// Scales on three loopback addresses, all on one port, so that a text read
// the way inet_addr reads it (octal, short forms) reaches one of the others.
class ScalesOnOnePort {
public:
    // The port the system gives on one address may be taken on another (by
    // any connection of a test running beside this one): a few tries.
    ScalesOnOnePort() {
        for (int attempt = 0; attempt < 20 && !Ready(); ++attempt) {
            ten_ = ScriptedScale::Listen("127.0.0.10");
            if (!ten_) continue;
            eight_ = ScriptedScale::Listen("127.0.0.8", ten_->Port());
            one_ = ScriptedScale::Listen("127.0.0.1", ten_->Port());
        }
    }
    bool Ready() const { return ten_ && eight_ && one_; }
    uint16_t Port() const { return ten_->Port(); }
    ScriptedScale& At(int lastPart) const { return lastPart == 10 ? *ten_ : lastPart == 8 ? *eight_ : *one_; }
    int Connections() const { return ten_->Accepted() + eight_->Accepted() + one_->Accepted(); }

private:
    std::unique_ptr<ScriptedScale> ten_;
    std::unique_ptr<ScriptedScale> eight_;
    std::unique_ptr<ScriptedScale> one_;
};

TEST_F(AddressText, DecimalPartsReachTheScaleTheyNameAndStayTheKey) {
    ScalesOnOnePort scales;
    ASSERT_TRUE(scales.Ready());
    struct Case {
        const char* text;
        const char* address;
        int reaches;  // the last part of the scale's address
    };
    const Case cases[] = {
        {"127.0.0.010", "127.0.0.10", 10},  // inet_addr: octal, 127.0.0.8
        {"127.000.000.010", "127.0.0.10", 10},
        {"127.0.0.001", "127.0.0.1", 1},
        {"127.0.0.08", "127.0.0.8", 8},  // inet_addr: no address, 08 is no octal number
        {"127.0.0.10", "127.0.0.10", 10},
    };
    std::array<std::string, 11> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const SOCKET_INFO info = Record(c.text, scales.Port(), VEM_COMM_CLIENT, 123);
        ASSERT_EQ(AddSocketInfo(info), 1);
        ASSERT_EQ(Connect(info), 1);
        ASSERT_EQ(SendData(MakeDataInfo(c.text, VEM_COMM_CLIENT, c.text)), static_cast<int>(std::string(c.text).size()));
        expected[static_cast<std::size_t>(c.reaches)] += c.text;
        ScriptedScale& scale = scales.At(c.reaches);
        EXPECT_TRUE(scale.WaitForReceived(expected[static_cast<std::size_t>(c.reaches)].size(), Deadline(5000ms)));
        // Known by the text as given, in the registry and in its reports.
        EXPECT_EQ(GetTimeOut(Record(c.text, 0, VEM_COMM_CLIENT)), 123);
        if (std::string(c.text) != c.address) {
            EXPECT_EQ(GetTimeOut(Record(c.address, 0, VEM_COMM_CLIENT)), 0);
        }
        EXPECT_EQ(host_.States(VEM_STATE_ON_CONNECT).back().ip, c.text);
        EXPECT_EQ(GetSocketCount(), 1);
        EXPECT_EQ(DeleteSocketInfo(info), 1);
    }
    for (const int lastPart : {10, 8, 1})
        EXPECT_EQ(scales.At(lastPart).Received(), expected[static_cast<std::size_t>(lastPart)]) << lastPart;
}

// Each of these reached 127.0.0.1 (or 127.0.0.x) through inet_addr, or names
// no address at all; none may reach a scale, be probed as reachable or be bound.
TEST_F(AddressText, OtherFormsReachNoScaleAndCannotBeBound) {
    ScalesOnOnePort scales;
    ASSERT_TRUE(scales.Ready());
    auto registered = ScriptedScale::Listen(kHostA);
    ASSERT_TRUE(registered);
    const char* const texts[] = {
        "0x7f.0.0.1", "127.0.0.0x1",  "0177.0.0.1", "127.0.0.0010", "127.1",        "127.0.1",
        "2130706433", " 127.0.0.1",   "127.0.0.1 ", "\t127.0.0.1",  "127.0.0.1\n",  "127.0.0.1 junk",
        "127.0.0.1.", "127.0.0.1.10", "127..0.1",   "+127.0.0.1",   "127.0.0.256",  "256.0.0.1",
        "",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(testing::Message() << '"' << text << '"');
        EXPECT_EQ(CheckIp(1, text, scales.Port()), 0);
        EXPECT_EQ(AddSocketInfo(Record(text, scales.Port(), VEM_COMM_CLIENT)), 0);
        SOCKET_INFO record = Record(text, scales.Port(), VEM_COMM_CLIENT);
        uint16_t flag = 1;
        EXPECT_EQ(AddSocketInfo_Multi(1, &record, &flag), 0);
        EXPECT_EQ(GetSocketCount(), 0);

        // A registered client given the text connects nowhere.
        const SOCKET_INFO known = Record(kHostA, registered->Port(), VEM_COMM_CLIENT);
        ASSERT_EQ(AddSocketInfo(known), 1);
        SOCKET_INFO moved = Record(text, scales.Port(), VEM_COMM_CLIENT);
        ASSERT_EQ(SetSocketInfo(kHostA, 0, moved), 1);
        EXPECT_EQ(Connect(known), *text == '\0' ? 0 : -1);
        EXPECT_EQ(GetConnected(known), 0);

        // Nor is a server bound on it.
        const SOCKET_INFO server = Record(text, FreePort(), VEM_COMM_SERVER);
        ASSERT_EQ(AddSocketInfo(server), 1);
        EXPECT_EQ(Connect(server), *text == '\0' ? 0 : -1);
        EXPECT_EQ(host_.CountStates(VEM_STATE_ON_LISTEN), 0);
        EXPECT_EQ(DeleteSocketInfo(Everything()), 1);
    }
    EXPECT_EQ(scales.Connections(), 0);
}

// A server listens on the address its padded text names.
TEST_F(AddressText, ServerListensWhereItsPaddedTextPoints) {
    const uint16_t port = FreePort("127.0.0.10");
    ASSERT_NE(port, 0);
    const SOCKET_INFO server = Record("127.000.000.010", port, VEM_COMM_SERVER);
    ASSERT_EQ(AddSocketInfo(server), 1);
    ASSERT_EQ(Connect(server), 1);
    auto scale = ConnectScale("127.0.0.10", port, "127.0.0.20");
    ASSERT_TRUE(scale);
    EXPECT_EQ(host_.States(VEM_STATE_ACCEPTED).back().ip, "127.000.000.010");
}

}  // namespace
}  // namespace vemtest
