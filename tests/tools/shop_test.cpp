// The shop file: `vemtcp scales` lists it, and every command takes a scale
// by its name there, with its time-out and retries.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "support/kit.h"
#include "support/test_time.h"
#include "tool_process.h"

namespace vemtest {
namespace {

using nlohmann::json;

class ShopFile {
public:
    explicit ShopFile(const std::string& text)
        : path_(::testing::TempDir() + "vemtcp-shop-" + std::to_string(getpid()) + "-" +
                std::to_string(counter_++) + ".toml") {
        std::ofstream(path_) << text;
    }
    ~ShopFile() { std::remove(path_.c_str()); }
    ShopFile(const ShopFile&) = delete;
    ShopFile& operator=(const ShopFile&) = delete;
    const std::string& Path() const { return path_; }

private:
    static inline int counter_ = 0;
    std::string path_;
};

std::string Shop(uint16_t port) {
    const std::string p = std::to_string(port);
    return "# the scales of the test shop\n"
           "[scale.counter-2]\naddress = \"127.0.0.1\"\nport = " + p + "\ntimeout = 200\nretries = 1\n"
           "notes = \"deli, left of the till\"\n\n"
           "[scale.back-room]\naddress = \"127.0.0.3\"\nport = " + p + "\n";
}


TEST(ToolsShop, ScalesListsTheFileInItsOrderWithTheDefaults) {
    const ShopFile shop(Shop(4001));
    const ToolRun json = RunTool({"--json", "--shop", shop.Path(), "scales"}, Deadline(30s));
    ASSERT_EQ(json.code, 0) << json.out << json.err;
    const std::vector<nlohmann::json> lines = JsonLines(json.out);
    ASSERT_EQ(lines.size(), 2u) << json.out;
    EXPECT_EQ(lines[0].value("name", ""), "counter-2");
    EXPECT_EQ(lines[0].value("timeout", 0), 200);
    EXPECT_EQ(lines[0].value("retries", 0), 1);
    EXPECT_EQ(lines[0].value("notes", ""), "deli, left of the till");
    EXPECT_EQ(lines[1].value("name", ""), "back-room");
    EXPECT_EQ(lines[1].value("address", ""), "127.0.0.3");
    EXPECT_EQ(lines[1].value("timeout", 0), 1000);
    EXPECT_EQ(lines[1].value("retries", 0), 3);

    // The same file found through VEMTCP_SHOP.
    const ToolRun text = RunTool({"scales"}, Deadline(30s), {{"VEMTCP_SHOP=" + shop.Path()}});
    ASSERT_EQ(text.code, 0) << text.out << text.err;
    EXPECT_NE(text.out.find("counter-2        127.0.0.1        4001   200 ms   1        deli, left of the till"),
              std::string::npos)
        << text.out;
    EXPECT_LT(text.out.find("counter-2"), text.out.find("back-room")) << text.out;
}

TEST(ToolsShop, SendByNameTakesTheFilesTimeOutAndRetries) {
    auto scale = ScriptedScale::Listen("127.0.0.1");
    scale->SetBehaviour(Behaviour::Silent);
    const ShopFile shop(Shop(scale->Port()));
    const ToolRun run = RunTool({"--json", "--shop", shop.Path(), "send", "counter-2", "W"}, Deadline(30s));
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    const std::vector<json> lines = JsonLines(run.out);
    EXPECT_EQ(CountMatching(lines, {{"event", "state"}, {"text", "Retry"}}), 1) << run.out;
    EXPECT_EQ(CountMatching(lines, {{"event", "state"}, {"text", "Retry Over"}}), 1) << run.out;
    EXPECT_EQ(scale->Received(), "WW");

    // The command line wins over the file.
    auto answering = ScriptedScale::Listen("127.0.0.1");
    answering->SetBehaviour(Behaviour::Answer, "OK");
    const ShopFile second(Shop(answering->Port()));
    const ToolRun answered =
        RunTool({"--shop", second.Path(), "send", "counter-2", "W", "--retry", "0", "--json"}, Deadline(30s));
    EXPECT_EQ(answered.code, 0) << answered.out << answered.err;
    EXPECT_EQ(CountMatching(JsonLines(answered.out), {{"event", "received"}, {"text", "OK"}}), 1) << answered.out;
}

// A scale's own rule for its answer: whole up to its line end, checked by
// its expression; the command line's rule wins over it.
TEST(ToolsShop, SendByNameTakesTheScalesRuleForItsAnswer) {
    vemkit::ScaleOptions options;
    options.script.behaviour = Behaviour::Answer;
    options.script.answer = "ST,GS,+001.250kg\r\n";
    options.script.splitAt = 6;
    options.script.splitPause = std::chrono::milliseconds(300);
    auto scale = ScriptedScale::Listen("127.0.0.1", 0, false, options);
    const ShopFile shop("[scale.deli-1]\naddress = \"127.0.0.1\"\nport = " + std::to_string(scale->Port()) +
                        "\ntimeout = 2000\nuntil_hex = \"0d 0a\"\nexpect = \"kg$\"\n");
    const ToolRun whole = RunTool({"--json", "--shop", shop.Path(), "send", "deli-1", "W"}, Deadline(30s));
    EXPECT_EQ(whole.code, 0) << whole.out << whole.err;
    EXPECT_EQ(CountMatching(JsonLines(whole.out), {{"event", "answered"}, {"text", "ST,GS,+001.250kg\r\n"}}), 1)
        << whole.out;
    const ToolRun first = RunTool({"--json", "--shop", shop.Path(), "send", "deli-1", "W", "--quiet", "50"}, Deadline(30s));
    EXPECT_EQ(first.code, 1) << "only the first block, which lacks the kg" << first.out << first.err;
    EXPECT_EQ(CountMatching(JsonLines(first.out), {{"event", "wrong answer"}, {"text", "ST,GS,"}}), 1) << first.out;
}

TEST(ToolsShop, ProbeAndScaleTakeNames) {
    const uint16_t port = FreePort("127.0.0.3");
    ASSERT_NE(port, 0);
    const ShopFile shop(Shop(port));
    // A simulated scale where the shop file says back-room is.
    auto scale = ToolProcess::Start({"--json", "--shop", shop.Path(), "scale", "back-room"});
    ASSERT_NE(scale, nullptr);
    ASSERT_TRUE(scale->WaitForJson({{"event", "listening"}, {"port", port}}, Deadline(20s))) << scale->Out() << scale->Err();
    const ToolRun run = RunTool({"--json", "--shop", shop.Path(), "probe", "back-room"}, Deadline(30s));
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(CountMatching(JsonLines(run.out), {{"event", "probe"}, {"address", "127.0.0.3"}, {"reachable", true}}), 1)
        << run.out;
    scale->Signal(SIGTERM);
    EXPECT_EQ(scale->Wait(Deadline(20s)), 128 + SIGTERM) << scale->Err();
}


// A scale the shop file names goes by its name in every command's output,
// however it was given; and a name takes a port of its own.
TEST(ToolsShop, TheNameIsShownWhereverItsScaleAppears) {
    auto scale = ScriptedScale::Listen("127.0.0.1");
    scale->SetBehaviour(Behaviour::Answer, "OK");
    const std::string at = At("127.0.0.1", scale->Port());
    const ShopFile shop("[scale.deli-1]\naddress = \"127.0.0.1\"\nport = " + std::to_string(scale->Port()) + "\n");
    struct Shown {
        std::vector<std::string> args;
        std::string text;  // in the readable output
    };
    for (const Shown& c : {Shown{{"probe", at}, "deli-1"},
                           Shown{{"send", at, "W"}, "client deli-1 (" + at + ")"},
                           Shown{{"scan", "127.0.0.1-1:" + std::to_string(scale->Port())}, "deli-1"}}) {
        std::vector<std::string> args = {"--shop", shop.Path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = RunTool(args, Deadline(30s));
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, c.text)) << c.text << " in:\n" << run.out;
    }
    const ToolRun probed = RunTool({"--json", "--shop", shop.Path(), "probe", at}, Deadline(30s));
    EXPECT_EQ(CountMatching(JsonLines(probed.out), {{"event", "probe"}, {"scale", "deli-1"}}), 1) << probed.out;

    // deli-1 with another port: the file's address, the port given.
    auto other = ScriptedScale::Listen("127.0.0.1");
    other->SetBehaviour(Behaviour::Answer, "OK");
    const ToolRun sent =
        RunTool({"--shop", shop.Path(), "send", "deli-1:" + std::to_string(other->Port()), "X"}, Deadline(30s));
    EXPECT_EQ(sent.code, 0) << sent.out << sent.err;
    EXPECT_TRUE(other->WaitForReceived(1, Deadline(10000ms)));
    EXPECT_EQ(other->Received(), "X");
}

// A named scale's send says which scale on every JSON line, its error line
// and its status line; an address the file does not name has "scale": null.
TEST(ToolsShop, SendNamesItsScaleInJsonErrorsAndStatus) {
    auto scale = ScriptedScale::Listen("127.0.0.1");
    scale->SetBehaviour(Behaviour::Silent);
    const ShopFile shop("[scale.deli-1]\naddress = \"127.0.0.1\"\nport = " + std::to_string(scale->Port()) +
                        "\ntimeout = 200\nretries = 1\n");
    const ToolRun json = RunTool({"--json", "--shop", shop.Path(), "send", "deli-1", "W"}, Deadline(30s));
    EXPECT_EQ(json.code, 1) << json.out << json.err;
    const std::vector<nlohmann::json> lines = JsonLines(json.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(CountMatching(lines, {{"scale", "deli-1"}}), static_cast<int>(lines.size())) << json.out;
    EXPECT_EQ(CountMatching(lines, {{"event", "error"}, {"message", "deli-1: no answer from " +
                                                                        At("127.0.0.1", scale->Port())}}), 1)
        << json.out;
    EXPECT_EQ(json.err, "vemtcp: deli-1: no answer from " + At("127.0.0.1", scale->Port()) + "\n");

    ToolOptions terminal;
    terminal.terminal = true;
    terminal.errOnTerminal = true;
    terminal.columns = 120;
    terminal.rows = 24;
    const ToolRun shown = RunTool({"--shop", shop.Path(), "send", "deli-1", "W"}, Deadline(30s), terminal);
    EXPECT_EQ(shown.code, 1) << shown.out;
    EXPECT_TRUE(Has(shown.out, "deli-1: waiting for the answer: ")) << shown.out;

    const ToolRun plain = RunTool({"--json", "send", At("127.0.0.1", scale->Port()), "W", "--retry", "0",
                                   "--timeout", "100"}, Deadline(30s));
    const std::vector<nlohmann::json> unnamed = JsonLines(plain.out);
    ASSERT_FALSE(unnamed.empty());
    EXPECT_EQ(CountMatching(unnamed, {{"scale", nullptr}}), static_cast<int>(unnamed.size())) << plain.out;
}

// listen knows a connecting scale by its address's name, and shows it go.
TEST(ToolsShop, ListenNamesTheScalesThatComeAndGo) {
    const ShopFile shop("[scale.deli-1]\naddress = \"127.0.0.5\"\nport = 4001\n");
    auto listen = ToolProcess::Start({"--json", "--shop", shop.Path(), "listen", "127.0.0.3:0"});
    ASSERT_NE(listen, nullptr);
    const auto listening = listen->WaitForJson({{"event", "listening"}}, Deadline(20s));
    ASSERT_TRUE(listening) << listen->Out() << listen->Err();
    const auto port = listening->value("port", uint16_t{0});

    auto named = ScriptedScale::ConnectTo("127.0.0.3", port, "127.0.0.5");
    auto unnamed = ScriptedScale::ConnectTo("127.0.0.3", port, "127.0.0.6");
    ASSERT_TRUE(named && unnamed);
    const std::string namedPeer = At("127.0.0.5", named->Port());
    const std::string unnamedPeer = At("127.0.0.6", unnamed->Port());
    EXPECT_TRUE(listen->WaitForJson({{"event", "state"}, {"code", 12}, {"text", namedPeer}, {"scale", "deli-1"}},
                                    Deadline(10s)))
        << listen->Out();
    ASSERT_TRUE(named->Send("W"));
    EXPECT_TRUE(listen->WaitForJson({{"event", "received"}, {"endpoint", "peer deli-1 (127.0.0.5)"}, {"scale", "deli-1"}},
                                    Deadline(10s)))
        << listen->Out();
    ASSERT_TRUE(listen->WaitForJson({{"event", "state"}, {"code", 12}, {"text", unnamedPeer}}, Deadline(10s)));

    // Each shown once as it goes, the other still there.
    named.reset();
    EXPECT_TRUE(listen->WaitForJson({{"event", "closed"}, {"peer", namedPeer}, {"scale", "deli-1"}}, Deadline(10s)))
        << listen->Out();
    EXPECT_EQ(CountMatching(JsonLines(listen->Out()), {{"event", "closed"}, {"peer", unnamedPeer}}), 0) << listen->Out();
    unnamed.reset();
    const auto closed = listen->WaitForJson({{"event", "closed"}, {"peer", unnamedPeer}}, Deadline(10s));
    ASSERT_TRUE(closed) << listen->Out();
    EXPECT_FALSE(closed->contains("scale")) << *closed;
    listen->Signal(SIGTERM);
    EXPECT_EQ(listen->Wait(Deadline(20s)), 128 + SIGTERM) << listen->Err();
    EXPECT_EQ(CountMatching(JsonLines(listen->Out()), {{"event", "closed"}}), 2) << listen->Out();
}

struct BadShop {
    const char* name;
    std::string text;      // the file; empty: no file at all
    std::string args;      // the command's scale argument
    std::string message;   // what the error line must say
};

void PrintTo(const BadShop& c, std::ostream* os) { *os << c.name; }

class ToolsBadShop : public ::testing::TestWithParam<BadShop> {};

TEST_P(ToolsBadShop, IsRefusedWithWhereAndWhatAndExitCode2) {
    const BadShop& c = GetParam();
    const ShopFile shop(c.text);
    const std::string path = c.text.empty() ? shop.Path() + ".missing" : shop.Path();
    const ToolRun run = RunTool({"--shop", path, "send", c.args, "W"}, Deadline(30s));
    EXPECT_EQ(run.code, 2) << run.out << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(Has(run.err, "floating-point")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "") << "nothing may have run";
}

TEST(ToolsBadShop, TheNearestNameIsOffered) {
    const ShopFile shop("[scale.deli-1]\naddress = \"127.0.0.1\"\nport = 4001\n[scale.deli-2]\naddress = \"127.0.0.2\"\n"
                        "port = 4001\n[scale.meat]\naddress = \"127.0.0.3\"\nport = 4001\n");
    struct Case {
        std::string typed;
        std::string offered;  // empty: nothing is near
    };
    for (const Case& c : {Case{"deli-3", "deli-1"}, Case{"mat", "meat"}, Case{"Deli-2", "deli-2"}, Case{"bakery", ""}}) {
        const ToolRun run = RunTool({"--shop", shop.Path(), "probe", c.typed}, Deadline(30s));
        EXPECT_EQ(run.code, 2) << run.err;
        if (c.offered.empty())
            EXPECT_FALSE(Has(run.err, "did you mean")) << run.err;
        else
            EXPECT_TRUE(Has(run.err, "; did you mean " + c.offered + "?")) << c.typed << ": " << run.err;
    }
}

// Every command that may read the shop file refuses a broken one, wherever
// it was found, though its targets are addresses; the demo reads none.
TEST(ToolsBadShop, EveryCommandRefusesItWithPlainAddresses) {
    const ShopFile shop("[scale.deli-1]\naddress = 127.0.2.1\nport = 4001\n");
    const std::vector<std::vector<std::string>> commands = {
        {"probe", "127.0.0.1:1"},       {"scan", "127.0.0.1-2:1"}, {"send", "127.0.0.1:1", "W"},
        {"listen", "127.0.0.1:0"},      {"scale", "127.0.0.1:0"},  {"watch", "127.0.0.1:1"},
        {"scales"}};
    for (const auto& args : commands) {
        const ToolRun run = RunTool(args, Deadline(30s), {{"VEMTCP_SHOP=" + shop.Path()}});
        EXPECT_EQ(run.code, 2) << args[0] << ": " << run.out << run.err;
        EXPECT_TRUE(Has(run.err, "in quotes: address = \"127.0.2.1\"")) << args[0] << ": " << run.err;
        EXPECT_EQ(run.out, "") << args[0];
    }
}

// Two names for one address and port: said when the file is read, and the
// first one names the scale, however its address is padded.
TEST(ToolsShop, TwoNamesForOneScaleAreWarnedOf) {
    auto scale = ScriptedScale::Listen("127.0.0.1");
    scale->SetBehaviour(Behaviour::Answer, "OK");
    const std::string port = std::to_string(scale->Port());
    const ShopFile shop("[scale.deli-1]\naddress = \"127.0.0.1\"\nport = " + port +
                        "\n[scale.veg]\naddress = \"127.0.0.1\"\nport = 1\n[scale.deli-old]\naddress = "
                        "\"127.000.000.001\"\nport = " + port + "\n");
    const ToolRun listed = RunTool({"--json", "--shop", shop.Path(), "scales"}, Deadline(30s));
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(std::count(listed.err.begin(), listed.err.end(), '\n'), 1) << listed.err;
    EXPECT_TRUE(Has(listed.err, "vemtcp: warning: " + shop.Path() + ": deli-1 and deli-old are one scale")) << listed.err;
    EXPECT_EQ(CountMatching(JsonLines(listed.out), {{"event", "warning"}}), 1) << listed.out;

    const ToolRun sent = RunTool({"--shop", shop.Path(), "send", At("127.00.0.01", scale->Port()), "W"}, Deadline(30s));
    EXPECT_EQ(sent.code, 0) << sent.out << sent.err;
    EXPECT_TRUE(Has(sent.out, "client deli-1 (127.00.0.01:" + port + ")")) << sent.out;
    EXPECT_TRUE(Has(sent.err, "deli-old")) << "warned of on every read: " << sent.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToolsBadShop,
    ::testing::Values(
        BadShop{"missing_file", "", "counter-2", "cannot read the shop file"},
        BadShop{"not_in_file", "[scale.a]\naddress = \"127.0.0.1\"\nport = 4001\n", "counter-2",
                "'counter-2' is not a scale of the shop file"},
        BadShop{"syntax", "[scale.a\n", "a", ":1:"},
        BadShop{"unknown_key", "[scale.a]\naddres = \"127.0.0.1\"\nport = 4001\n", "a", ":2:10: a: unknown key 'addres'"},
        BadShop{"bad_address", "[scale.a]\naddress = \"127.0.0.1 \"\nport = 4001\n", "a", "address must be a dotted"},
        BadShop{"no_port", "[scale.a]\naddress = \"127.0.0.1\"\n", "a", "port is missing"},
        // Missing: where its table starts; wrong: where the value stands.
        BadShop{"no_address", "# shop\n\n[scale.a]\nport = 4001\n", "a", ":3:1: a: address is missing"},
        BadShop{"address_number", "[scale.a]\nport = 4001\naddress = 12\n", "a", ":3:11: a: address must be"},
        BadShop{"port_range", "[scale.a]\naddress = \"127.0.0.1\"\nport = 70000\n", "a", ":3:8: port must be"},
        BadShop{"retries_text", "[scale.a]\naddress = \"127.0.0.1\"\nport = 1\nretries = \"3\"\n", "a", "retries must be"},
        BadShop{"other_table", "[scales.a]\naddress = \"127.0.0.1\"\nport = 1\n", "a", "unknown table 'scales'"},
        // Broken files are refused also when the target is an address.
        BadShop{"unquoted_address", "[scale.a]\naddress = 127.0.2.1\nport = 4001\n", "127.0.0.1:4001",
                ":2: address = 127.0.2.1: an address is a text, in quotes: address = \"127.0.2.1\""},
        BadShop{"syntax_plain_target", "[scale.a\n", "127.0.0.1:4001", ":1:"},
        BadShop{"bad_expect", "[scale.a]\naddress = \"127.0.0.1\"\nport = 1\nexpect = \"ST(\"\n", "a",
                ":4:10: a: expect: 'ST(' is not a regular expression"},
        BadShop{"two_ends", "[scale.a]\naddress = \"127.0.0.1\"\nport = 1\nuntil = \"\\r\"\nuntil_hex = \"0d\"\n", "a",
                "until and until_hex are one rule"},
        BadShop{"quiet_zero", "[scale.a]\naddress = \"127.0.0.1\"\nport = 1\nquiet = 0\n", "a", "quiet must be"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vemtest
