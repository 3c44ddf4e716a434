// A whole answer and a checked one: `send` joins the blocks of an answer by
// the technician's rule (--until, --until-hex, --quiet, or the shop file's),
// within the time-out, and --expect tells a wrong answer by its exit code.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/kit.h"
#include "support/test_time.h"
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
    EXPECT_EQ(CountMatching(JsonLines(run.out), {{"event", c.event}, {"text", c.answer}}), 1) << run.out;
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

}  // namespace
}  // namespace vemtest
