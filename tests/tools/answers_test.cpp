// A whole answer and a checked one: `send` and `watch --send` join the
// blocks of an answer by the technician's rule (--until, --until-hex,
// --quiet, or the shop file's), within the time-out, and --expect tells a
// wrong answer. And why a scale is down, and how often it drops: the
// reasons, the loss and round trips of probe and watch.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/kit.h"
#include "support/test_time.h"
#include "terminal_screen.h"
#include "tool_process.h"

namespace vemtest {
namespace {

using nlohmann::json;

constexpr char kWeight[] = "ST,GS,+001.250kg\r\n";

// A scale whose answer comes in two blocks: "ST,GS," and, pause later, the rest.
std::unique_ptr<ScriptedScale> SplitScale(std::chrono::milliseconds pause) {
    vemkit::ScaleOptions options;
    options.script.behaviour = Behaviour::Answer;
    options.script.answer = kWeight;
    options.script.splitAt = 6;
    options.script.splitPause = pause;
    return ScriptedScale::Listen("127.0.0.1", 0, false, options);
}

struct WholeCase {
    std::vector<std::string> options;
    int code;
    std::string event;   // "answered", "wrong answer", "incomplete answer"
    std::string answer;  // the bytes of that event
};

void PrintTo(const WholeCase& c, std::ostream* os) {
    if (c.options.empty()) *os << "no rule";
    for (std::size_t i = 0; i < c.options.size(); ++i) *os << (i ? " " : "") << c.options[i];
}

class ToolsSendWhole : public ::testing::TestWithParam<WholeCase> {};

// The second block comes 400 ms after the first.
TEST_P(ToolsSendWhole, TheAnswerIsJoinedByTheRuleAndChecked) {
    const WholeCase& c = GetParam();
    auto scale = SplitScale(std::chrono::milliseconds(400));
    std::vector<std::string> args = {"send", "--json", At("127.0.0.1", scale->Port()), "W\\r\\n"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ToolRun run = RunTool(args, Deadline(30s));
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    const std::vector<json> lines = JsonLines(run.out);
    // One block as it came is not repeated.
    if (c.answer == "ST,GS," && c.event == "answered")
        EXPECT_EQ(CountMatching(lines, {{"event", c.event}, {"blocks", 1}}), 1) << run.out;
    else
        EXPECT_EQ(CountMatching(lines, {{"event", c.event}, {"text", c.answer}}), 1) << run.out;
    EXPECT_FALSE(SanitizerReported(run.err)) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ToolsSendWhole,
    ::testing::Values(
        // Without a rule of its own the answer is whole after 200 ms without a byte: the first block.
        WholeCase{{}, 0, "answered", "ST,GS,"},
        WholeCase{{"--until", "\\r\\n", "--timeout", "2000"}, 0, "answered", kWeight},
        WholeCase{{"--until-hex", "0d0a", "--timeout", "2000"}, 0, "answered", kWeight},
        // Up to and including the first "," only.
        WholeCase{{"--until", ","}, 0, "answered", "ST,"},
        WholeCase{{"--quiet", "1000", "--timeout", "2000"}, 0, "answered", kWeight},
        // The rest later than the time-out after the first block.
        WholeCase{{"--until", "\\r\\n", "--timeout", "150"}, 1, "incomplete answer", "ST,GS,"},
        WholeCase{{"--until", "\\r\\n", "--timeout", "2000", "--expect", "^ST,GS,[+-][0-9.]+kg$"}, 0, "answered",
                  kWeight},
        WholeCase{{"--until", "\\r\\n", "--timeout", "2000", "--expect", "^ST,NT,"}, 1, "wrong answer", kWeight},
        // Checked against the whole answer, not its first part.
        WholeCase{{"--expect", "kg"}, 1, "wrong answer", "ST,GS,"}),
    CaseName{});

TEST(ToolsSendRule, ABadOneIsAUsageError) {
    auto scale = SplitScale(std::chrono::milliseconds(0));
    const std::string at = At("127.0.0.1", scale->Port());
    for (const auto& [options, named] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--expect", "ST(GS"}, "--expect"},
             {{"--until", ""}, "--until"},
             {{"--until-hex", "0g"}, "--until-hex"},
             {{"--until", "\\r", "--until-hex", "0d"}, "--until"}}) {
        std::vector<std::string> args = {"send", at, "W"};
        args.insert(args.end(), options.begin(), options.end());
        const ToolRun run = RunTool(args, Deadline(30s));
        EXPECT_EQ(run.code, 2) << options.front() << run.err;
        EXPECT_TRUE(Has(run.err, named)) << run.err;
        EXPECT_EQ(scale->Accepted(), 0) << "sent to the scale despite the bad " << options.front();
    }
}

// ---- watch --send ------------------------------------------------------

std::string ShopOf(const std::vector<std::pair<std::string, std::string>>& scales, const std::string& extra = {}) {
    const std::string path = ::testing::TempDir() + "vemtcp-answers-" + std::to_string(getpid()) + ".toml";
    std::ofstream file(path);
    for (const auto& [name, at] : scales)
        file << "[scale." << name << "]\naddress = \"" << at.substr(0, at.find(':')) << "\"\nport = "
             << at.substr(at.find(':') + 1) << "\n" << extra << "\n";
    return path;
}

// A silent host's probe takes its whole second; the answering scale is asked
// on its own beat all the same.
TEST(ToolsWatchAnswers, ASilentScaleDoesNotSlowTheOthersRounds) {
    auto scale = ScriptedScale::Listen("127.0.0.1");
    scale->SetBehaviour(Behaviour::Answer, "ST\r\n");
    SilentHost silent("127.0.0.2");
    auto watch = ToolProcess::Start({"--json", "watch", At("127.0.0.1", scale->Port()), At("127.0.0.2", silent.Port()),
                                     "--interval", "200", "--send", "W"});
    ASSERT_NE(watch, nullptr);
    // Ten rounds of 200 ms; waiting for the silent host's second in each would take twelve seconds.
    const auto asked = [](const vemkit::ScaleStats& stats) {
        const std::string received = stats.Received();
        return std::count(received.begin(), received.end(), 'W') >= 10;
    };
    EXPECT_TRUE(scale->WaitFor(asked, Deadline(4s, 8s))) << scale->Received() << watch->Out();
    const auto down = watch->WaitForJson({{"event", "unreachable"}, {"address", "127.0.0.2"}}, Deadline(20s));
    ASSERT_TRUE(down) << watch->Out();
    EXPECT_EQ(down->value("reason", ""), "no answer") << *down;
    watch->Signal(SIGTERM);
    EXPECT_EQ(watch->Wait(Deadline(20s)), 143) << watch->Err();
    EXPECT_FALSE(SanitizerReported(watch->Err())) << watch->Err();
}

// The whole answer, though it came in two blocks, is the one checked and the
// one shown: whole at 80 columns, where the other columns give way.
TEST(ToolsWatchAnswers, AWrongWholeAnswerShowsAsSuch) {
    vemkit::ScaleOptions options;
    options.script.behaviour = Behaviour::Answer;
    options.script.answer = kWeight;
    options.script.splitAt = 6;
    options.script.splitPause = std::chrono::milliseconds(300);
    auto scale = ScriptedScale::Listen("127.0.0.1", 0, false, options);
    ClosedPort closed("127.0.0.2");
    SilentHost silent("127.0.0.3");
    const std::string shop = ShopOf({{"deli-1", At("127.0.0.1", scale->Port())},
                                     {"meat", At("127.0.0.2", closed.Port())},
                                     {"veg-silent", At("127.0.0.3", silent.Port())}},
                                    "until = \"\\r\\n\"\nexpect = \"^ST,NT,\"");
    const std::vector<std::string> args = {"--shop", shop, "watch", "--interval", "300", "--send", "W", "--timeout", "1000"};
    std::vector<std::string> json = args;
    json.insert(json.begin(), "--json");
    auto lines = ToolProcess::Start(json);
    ASSERT_NE(lines, nullptr);
    const auto wrong = lines->WaitForJson({{"event", "wrong answer"}, {"scale", "deli-1"}, {"text", kWeight}}, Deadline(20s));
    EXPECT_TRUE(wrong) << lines->Out() << lines->Err();
    const auto refused = lines->WaitForJson({{"event", "unreachable"}, {"scale", "meat"}}, Deadline(20s));
    ASSERT_TRUE(refused) << lines->Out();
    EXPECT_EQ(refused->value("reason", ""), "refused") << *refused;
    lines->Signal(SIGINT);
    EXPECT_EQ(lines->Wait(Deadline(20s)), 130);
    EXPECT_FALSE(SanitizerReported(lines->Err())) << lines->Err();
    // The session's counts, one summary per scale.
    const auto summary = JsonLines(lines->Out());
    for (const char* name : {"deli-1", "meat", "veg-silent"})
        EXPECT_EQ(CountMatching(summary, {{"event", "summary"}, {"scale", name}}), 1) << name << lines->Out();

    ToolOptions terminal;
    terminal.terminal = true;
    terminal.columns = 80;
    terminal.rows = 24;
    terminal.env = {"NO_COLOR"};
    auto screen = ToolProcess::Start(args, terminal);
    ASSERT_NE(screen, nullptr);
    std::vector<std::string> shown;
    EXPECT_TRUE(screen->WaitForOut(
        [&](const std::string& out) {
            shown = ScreenOf(out, 80, 24).Lines();
            const auto row = [&](const std::string& name) {
                const auto it = std::find_if(shown.begin(), shown.end(),
                                             [&](const std::string& line) { return line.rfind(name, 0) == 0; });
                return it == shown.end() ? std::string() : *it;
            };
            return Has(row("deli-1"), "wrong answer") && Has(row("deli-1"), "ST,GS,+001.250kg\\r\\n") &&
                   Has(row("meat"), "refused") && Has(row("veg-silent"), "no answer");
        },
        Deadline(20s)))
        << screen->Out();
    for (const std::string& line : shown) EXPECT_LT(line.size(), 80u) << line;
    screen->Signal(SIGINT);
    EXPECT_EQ(screen->Wait(Deadline(20s)), 130);
    EXPECT_FALSE(SanitizerReported(screen->Out())) << screen->Out();
    std::remove(shop.c_str());
}

// ---- probe: reasons, loss, ranges --------------------------------------

TEST(ToolsProbeReasons, EachNegativeResultNamesItsReason) {
    ClosedPort closed("127.0.0.1");
    SilentHost silent("127.0.0.2");
    const ToolRun run = RunTool({"probe", "--json", At("127.0.0.1", closed.Port()), At("127.0.0.2", silent.Port())},
                                Deadline(30s));
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    const std::vector<json> lines = JsonLines(run.out);
    EXPECT_EQ(CountMatching(lines, {{"event", "probe"}, {"address", "127.0.0.1"}, {"reason", "refused"}}), 1) << run.out;
    EXPECT_EQ(CountMatching(lines, {{"event", "probe"}, {"address", "127.0.0.2"}, {"reason", "no answer"}}), 1) << run.out;
    EXPECT_EQ(CountMatching(lines, {{"event", "summary"}, {"reachable", 0}, {"unreachable", {{"refused", 1}, {"no answer", 1}}}}), 1)
        << run.out;
}

TEST(ToolsProbeReasons, ARangeFilteredToTheAliveOrTheDeadWithASummary) {
    auto scale = ScriptedScale::Listen("127.0.0.1");
    const std::string range = "127.0.0.1-3:" + std::to_string(scale->Port());
    for (const auto& [filter, rows] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"--alive", {"127.0.0.1"}}, {"--dead", {"127.0.0.2", "127.0.0.3"}}}) {
        const ToolRun run = RunTool({"probe", range, filter}, Deadline(30s));
        EXPECT_EQ(run.code, 1) << run.out << run.err;
        std::size_t listed = 0;
        for (const char* address : {"127.0.0.1 ", "127.0.0.2 ", "127.0.0.3 "}) {
            const bool wanted = std::find(rows.begin(), rows.end(), std::string(address, 9)) != rows.end();
            listed += Has(run.out, address);
            EXPECT_EQ(Has(run.out, address), wanted) << filter << ": " << address << run.out;
        }
        EXPECT_EQ(listed, rows.size()) << run.out;
        EXPECT_TRUE(Has(run.out, "1 of 3 addresses reachable (2 refused)")) << run.out;
    }
}

// Half of the probes reach the scale, then it goes: counted as fping counts.
TEST(ToolsProbeReasons, CountReportsTheLossAndTheRoundTrips) {
    auto scale = ScriptedScale::Listen("127.0.0.1");
    const std::string at = At("127.0.0.1", scale->Port());
    auto probe = ToolProcess::Start({"probe", "--json", "--count", "4", "--interval", "600", at});
    ASSERT_NE(probe, nullptr);
    ASSERT_TRUE(probe->WaitForJson({{"event", "probe round"}, {"seq", 2}, {"reachable", true}}, Deadline(20s)))
        << probe->Out();
    scale.reset();
    EXPECT_EQ(probe->Wait(Deadline(30s)), 1) << probe->Out() << probe->Err();
    const std::vector<json> lines = JsonLines(probe->Out());
    const auto row = std::find_if(lines.begin(), lines.end(), [](const json& l) { return l.value("event", "") == "probe"; });
    ASSERT_NE(row, lines.end()) << probe->Out();
    const json& stats = (*row)["stats"];
    EXPECT_EQ(stats.value("sent", 0), 4) << *row;
    EXPECT_EQ(stats.value("received", 0), 2) << *row;
    EXPECT_EQ(stats.value("loss_percent", 0.0), 50.0) << *row;
    EXPECT_TRUE(stats["probe"].contains("min_ms") && stats["probe"].contains("max_ms")) << *row;
    EXPECT_EQ(row->value("reason", ""), "refused") << *row;
    EXPECT_FALSE(SanitizerReported(probe->Err())) << probe->Err();
}

// ---- send: how it ends -------------------------------------------------

TEST(ToolsSendEnds, ADatagramToAPortThatRefusesSaysSo) {
    const uint16_t port = vemkit::FreePort("127.0.0.1");
    const auto start = Clock::now();
    const ToolRun run = RunTool({"send", "--udp", At("127.0.0.1", port), "W", "--timeout", "5000", "--retry", "0"},
                                Deadline(30s));
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    // Once refused, no answer can come: the time-out is not waited for.
    EXPECT_LT(std::chrono::duration_cast<Ms>(Clock::now() - start), Deadline(2500ms, 4500ms));
    EXPECT_TRUE(Has(run.err, "refused")) << run.err;
    EXPECT_FALSE(Has(run.err, "closed the connection")) << run.err;
}

// Ctrl-C ends a send to a host that never answers at once, also while the
// tool asks the system why the library's probe failed (a second of its own).
TEST(ToolsSendEnds, CtrlCToADeadHostExits130EvenWhileItsReasonIsAsked) {
    SilentHost dead("127.0.0.2");
    auto send = ToolProcess::Start({"send", "--json", At("127.0.0.2", dead.Port()), "W"});
    ASSERT_NE(send, nullptr);
    ASSERT_TRUE(send->WaitForJson({{"event", "call"}, {"call", "AddSocketInfo"}, {"result", 0}}, Deadline(20s)))
        << send->Out();
    const auto start = Clock::now();
    send->Signal(SIGINT);
    EXPECT_EQ(send->Wait(Deadline(20s)), 130) << send->Out() << send->Err();
    EXPECT_LT(std::chrono::duration_cast<Ms>(Clock::now() - start), Deadline(700ms, 900ms));
}

}  // namespace
}  // namespace vemtest
