// vemtcp scan: the addresses of a loopback range that accept a connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/kit.h"
#include "support/test_time.h"
#include "tool_process.h"

namespace vemtest {
namespace {

using nlohmann::json;

// Two scales on the same port of 127.0.0.2 and 127.0.0.5; nothing else of
// 127.0.0.0/29 listens there.
class ToolsScan : public ::testing::Test {
protected:
    void SetUp() override {
        // Bounded: another program may hold the port on the second address.
        for (int attempt = 0; attempt < 5 && !second_; ++attempt) {
            first_ = ScriptedScale::Listen("127.0.0.2");
            if (first_) second_ = ScriptedScale::Listen("127.0.0.5", first_->Port());
        }
        ASSERT_TRUE(second_) << "no port free on both 127.0.0.2 and 127.0.0.5";
        port_ = std::to_string(first_->Port());
    }

    std::unique_ptr<ScriptedScale> first_;
    std::unique_ptr<ScriptedScale> second_;
    std::string port_;
};

TEST_F(ToolsScan, ListsTheAddressesThatAcceptAConnection) {
    for (const std::string range : {"127.0.0.1-8", "127.0.0.0/29"}) {
        const ToolRun run = RunTool({"scan", "--json", range + ":" + port_}, Deadline(60s));
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        std::vector<std::string> found;
        json summary;
        for (const json& line : JsonLines(run.out)) {
            if (line.value("event", "") == "found") {
                found.push_back(line.value("address", ""));
                EXPECT_EQ(line.value("port", 0), first_->Port()) << line;
                EXPECT_TRUE(line.contains("took_ms") && line.contains("time")) << line;
                EXPECT_EQ(line.value("endpoint", ""), "probe " + line.value("address", "") + ":" + port_) << line;
            }
            if (line.value("event", "") == "summary") summary = line;
        }
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, (std::vector<std::string>{"127.0.0.2", "127.0.0.5"})) << run.out;
        EXPECT_EQ(summary.value("addresses", 0), 8) << run.out;
        EXPECT_EQ(summary.value("tried", 0), 8) << run.out;
        EXPECT_EQ(summary.value("found", 0), 2) << run.out;
    }

    const ToolRun text = RunTool({"scan", "127.0.0.1-8:" + port_}, Deadline(60s));
    EXPECT_EQ(text.code, 0) << text.out << text.err;
    const std::size_t two = text.out.find("127.0.0.2        " + port_);
    const std::size_t five = text.out.find("127.0.0.5        " + port_);
    ASSERT_NE(two, std::string::npos) << text.out;
    EXPECT_NE(five, std::string::npos) << text.out;
    EXPECT_LT(two, five) << "in the order of the addresses";
    EXPECT_EQ(text.out.find("127.0.0.3"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("2 of 8 addresses accepted a connection on port " + port_), std::string::npos)
        << text.out;
}

// Which port a scale listens on: every address on every port, in the order
// of the addresses, the ports given in the range or with --port.
TEST_F(ToolsScan, SeveralPortsShowWhichOneAScaleListensOn) {
    auto other = ScriptedScale::Listen("127.0.0.2");
    ASSERT_NE(other, nullptr);
    const std::string otherPort = std::to_string(other->Port());
    const ClosedPort closed("127.0.0.2");
    const std::string closedPort = std::to_string(closed.Port());
    using Found = std::vector<std::pair<std::string, int>>;
    struct Case {
        std::vector<std::string> args;
        Found found;
        int probes;
    };
    const int p = first_->Port();
    const int q = other->Port();
    for (const Case& c :
         {Case{{"127.0.0.2", "--port", port_ + "," + otherPort + "," + closedPort}, {{"127.0.0.2", p}, {"127.0.0.2", q}}, 3},
          Case{{"127.0.0.1-5:" + port_ + "," + otherPort}, {{"127.0.0.2", p}, {"127.0.0.2", q}, {"127.0.0.5", p}}, 10},
          Case{{"127.0.0.0/30", "-p", port_ + "-" + port_ + "," + otherPort}, {{"127.0.0.2", p}, {"127.0.0.2", q}}, 8},
          // Zero-padded parts are decimal: 010 would be 8 as octal.
          Case{{"127.000.000.001-010", "-p", port_}, {{"127.0.0.2", p}, {"127.0.0.5", p}}, 10}}) {
        std::vector<std::string> args = {"scan", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = RunTool(args, Deadline(60s));
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        Found found;
        json summary;
        for (const json& line : JsonLines(run.out)) {
            if (line.value("event", "") == "found") found.emplace_back(line.value("address", ""), line.value("port", 0));
            if (line.value("event", "") == "summary") summary = line;
        }
        std::sort(found.begin(), found.end());
        Found wanted = c.found;
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(found, wanted) << run.out;
        EXPECT_EQ(summary.value("probes", 0), c.probes) << run.out;
        EXPECT_EQ(summary.value("tried", 0), c.probes) << run.out;
    }

    const ToolRun text = RunTool({"scan", "127.0.0.1-5", "-p", otherPort + "," + port_}, Deadline(60s));
    EXPECT_EQ(text.code, 0) << text.out << text.err;
    const std::size_t twoOnP = text.out.find("127.0.0.2        " + port_ + " ");
    const std::size_t twoOnQ = text.out.find("127.0.0.2        " + otherPort + " ");
    const std::size_t fiveOnP = text.out.find("127.0.0.5        " + port_ + " ");
    ASSERT_TRUE(twoOnP != std::string::npos && twoOnQ != std::string::npos && fiveOnP != std::string::npos) << text.out;
    EXPECT_LT(twoOnQ, twoOnP) << "each address's ports in the order given";
    EXPECT_LT(twoOnP, fiveOnP) << "in the order of the addresses";
    EXPECT_TRUE(Has(text.out, "3 of 10 probes (5 addresses on ports " + otherPort + "," + port_ + ") accepted a connection"))
        << text.out;
}

TEST_F(ToolsScan, NothingFoundGivesExitCode1) {
    const ToolRun run = RunTool({"scan", "127.0.0.6-7:" + port_}, Deadline(60s));
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("0 of 2 addresses"), std::string::npos) << run.out;
}

TEST_F(ToolsScan, LiveCountOnlyOnATerminal) {
    for (const bool terminal : {true, false}) {
        ToolOptions options;
        options.terminal = terminal;
        options.errOnTerminal = terminal;
        options.columns = 200;
        const ToolRun run = RunTool({"scan", "127.0.0.1-8:" + port_}, Deadline(60s), options);
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        const std::string& screen = terminal ? run.out : run.err;
        EXPECT_EQ(Has(screen, "scanning 127.0.0.1-8:" + port_ + ": "), terminal) << screen;
        // Started and finished counted apart.
        EXPECT_EQ(Has(screen, " of 8 started, "), terminal) << screen;
        EXPECT_EQ(Has(screen, " finished, "), terminal) << screen;
        EXPECT_FALSE(Has(run.err, "scanning")) << run.err;
    }
}


// Silent addresses given up after --timeout: 2048 of them, 256 at a time a
// second each, would take eight seconds.
TEST_F(ToolsScan, TimeoutGivesUpOnSilentAddressesSooner) {
    SilentHost everywhere("0.0.0.0");
    const auto start = Clock::now();
    const ToolRun run =
        RunTool({"scan", "--timeout", "100", "127.0.0.0/21:" + std::to_string(everywhere.Port())}, Deadline(60s));
    const long took = MsSince(start);
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("0 of 2048 addresses"), std::string::npos) << run.out;
    EXPECT_LT(took, Deadline(3000ms, 6500ms).count()) << run.out;
}

}  // namespace
}  // namespace vemtest
