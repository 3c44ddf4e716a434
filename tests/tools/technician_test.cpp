// What a technician at a terminal meets: the first Ctrl-C ends every command,
// a probe that cannot be made says why, help that fits the terminal, results
// with their meaning, JSON events with wall-clock time, the --log file, and
// the status line of a wait on the terminal.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "support/kit.h"
#include "support/test_time.h"
#include "terminal_screen.h"
#include "tool_process.h"

namespace vemtest {
namespace {

using nlohmann::json;

constexpr int kInterrupted = 130;
constexpr int kCannotProbe = 5;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// ---- the first Ctrl-C -----------------------------------------------------

// One command in the middle of a wait that would last several seconds more.
struct InterruptCase {
    const char* name;
    std::function<std::vector<std::string>()> args;
    json busy;  // the JSON line after which it is waiting
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class ToolsInterrupt : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(ToolsInterrupt, FirstCtrlCEndsItPromptlyWithExitCode130) {
    const InterruptCase& c = GetParam();
    auto process = ToolProcess::Start(c.args());
    ASSERT_NE(process, nullptr);
    if (c.busy.is_null()) {
        // The probe prints nothing before its table: a moment into its wait.
        std::this_thread::sleep_for(500ms);
    } else {
        ASSERT_TRUE(process->WaitForJson(c.busy, Deadline(30s))) << process->Out() << process->Err();
    }
    const auto signalled = Clock::now();
    process->Signal(SIGINT);
    EXPECT_EQ(process->Wait(Deadline(30s)), kInterrupted) << process->Out() << process->Err();
    // Each of them had seconds left; whatever is under way (a probe, a
    // connection) is abandoned, not awaited.
    EXPECT_LT(MsSince(signalled), Deadline(1000ms, 1500ms).count()) << process->Err();
    EXPECT_FALSE(SanitizerReported(process->Err())) << process->Err();
}

std::unique_ptr<SilentHost> g_silent;
std::unique_ptr<ScriptedScale> g_mute;
std::unique_ptr<SilentHost> g_everywhere;
std::vector<std::unique_ptr<ScriptedScale>> g_answering;

INSTANTIATE_TEST_SUITE_P(
    Commands, ToolsInterrupt,
    ::testing::Values(
        InterruptCase{"probe",
                      [] {
                          // 400 probes of a silent host, 64 at a time: about 7 s.
                          if (!g_silent) g_silent = std::make_unique<SilentHost>("127.0.0.1");
                          std::vector<std::string> args = {"probe", "--json"};
                          for (int i = 0; i < 400; ++i) args.push_back(At("127.0.0.1", g_silent->Port()));
                          return args;
                      },
                      nullptr},
        InterruptCase{"send",
                      [] {
                          if (!g_mute) g_mute = ScriptedScale::Listen("127.0.0.1");
                          g_mute->SetBehaviour(Behaviour::Silent);
                          return std::vector<std::string>{"send", "--json", At("127.0.0.1", g_mute->Port()), "W",
                                                          "--timeout", "5000", "--retry", "3"};
                      },
                      json{{"event", "call"}, {"call", "SendData"}}},
        InterruptCase{"listen", [] { return std::vector<std::string>{"listen", "--json", "127.0.0.1:0"}; },
                      json{{"event", "listening"}}},
        InterruptCase{"scale", [] { return std::vector<std::string>{"scale", "--json", "127.0.0.1:0"}; },
                      json{{"event", "listening"}}},
        InterruptCase{"demo", [] { return std::vector<std::string>{"demo", "--json"}; },
                      json{{"event", "step"}, {"step", 7}}},
        InterruptCase{"probe_multi",
                      [] {
                          if (!g_silent) g_silent = std::make_unique<SilentHost>("127.0.0.1");
                          return std::vector<std::string>{"probe", "--multi", At("127.0.0.1", g_silent->Port()),
                                                          At("127.0.0.1", g_silent->Port())};
                      },
                      nullptr},
        InterruptCase{"send_probing",
                      [] {
                          // Its registration probes a host that never answers.
                          if (!g_silent) g_silent = std::make_unique<SilentHost>("127.0.0.1");
                          return std::vector<std::string>{"send", At("127.0.0.1", g_silent->Port()), "W"};
                      },
                      nullptr},
        InterruptCase{"scan",
                      [] {
                          // Every address of the range hangs: 4096 probes, 256 at a time, 16 s.
                          if (!g_everywhere) g_everywhere = std::make_unique<SilentHost>("0.0.0.0");
                          return std::vector<std::string>{"scan", "127.0.0.0/20:" + std::to_string(g_everywhere->Port())};
                      },
                      nullptr},
        InterruptCase{"watch_send",
                      [] {
                          // Scales that answer, each with its connection open.
                          std::vector<std::string> args = {"watch", "--json", "--send", "W", "--interval", "200"};
                          for (int i = 0; i < 6; ++i) {
                              if (g_answering.size() <= static_cast<std::size_t>(i)) {
                                  g_answering.push_back(ScriptedScale::Listen("127.0.4." + std::to_string(i + 1)));
                                  g_answering.back()->SetBehaviour(Behaviour::Answer, "OK");
                              }
                              args.push_back(At(g_answering[i]->Address(), g_answering[i]->Port()));
                          }
                          return args;
                      },
                      json{{"event", "answer"}, {"address", "127.0.4.6"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The endpoints are released before the process ends: the scale sees its
// connection close.
TEST(ToolsInterrupt, SendReleasesItsConnection) {
    auto scale = ScriptedScale::Listen("127.0.0.1");
    scale->SetBehaviour(Behaviour::Silent);
    auto process = ToolProcess::Start(
        {"send", "--json", At("127.0.0.1", scale->Port()), "W", "--timeout", "5000", "--retry", "3"});
    ASSERT_NE(process, nullptr);
    ASSERT_TRUE(process->WaitForJson({{"event", "call"}, {"call", "SendData"}}, Deadline(30s))) << process->Out();
    process->Signal(SIGINT);
    EXPECT_EQ(process->Wait(Deadline(30s)), kInterrupted) << process->Out() << process->Err();
    const std::vector<json> lines = JsonLines(process->Out());
    const auto called = [&](const char* call) {
        return std::any_of(lines.begin(), lines.end(), [&](const json& l) { return l.value("call", "") == call; });
    };
    EXPECT_TRUE(called("Disconnect") && called("DeleteSocketInfo")) << process->Out();
    EXPECT_TRUE(scale->WaitForEnded(2, Deadline(10000ms)));  // the probe's connection and the exchange's
}

// ---- a probe that could not be made -----------------------------------------

bool PingGroupCovers(unsigned gid) {
    std::ifstream range("/proc/sys/net/ipv4/ping_group_range");
    unsigned low = 1, high = 0;
    return (range >> low >> high) && low <= gid && gid <= high;
}

TEST(ToolsIcmpPrivilege, WithoutItTheProbeSaysSoWithItsOwnExitCode) {
    if (getuid() != 0) {
        GTEST_SKIP() << "not root: the test cannot take the privilege away";
    }
    if (PingGroupCovers(65534)) GTEST_SKIP() << "ping_group_range lets every user send ICMP echo here";
    ToolOptions options;
    options.unprivileged = true;
    for (const bool asJson : {false, true}) {
        std::vector<std::string> args = {"probe", "127.0.0.1"};
        if (asJson) args.insert(args.begin(), "--json");
        const ToolRun run = RunTool(args, Deadline(30s), options);
        EXPECT_EQ(run.code, kCannotProbe) << run.out << run.err;
        EXPECT_TRUE(Has(run.err, "vemtcp: cannot probe: ICMP needs root or `net.ipv4.ping_group_range`")) << run.err;
        // The system's own words for each kind of ICMP socket.
        EXPECT_TRUE(Has(run.err, "raw ICMP socket: Operation not permitted")) << run.err;
        EXPECT_FALSE(Has(run.out, "127.0.0.1        -")) << "no table of unreachable rows: " << run.out;
        if (asJson) {
            const std::vector<json> lines = JsonLines(run.out);
            ASSERT_EQ(lines.size(), 1u) << run.out;
            EXPECT_EQ(lines[0].value("event", ""), "error");
            EXPECT_TRUE(Has(lines[0].value("message", ""), "cannot probe: ICMP needs root")) << run.out;
        }
    }
}

// Every "cannot ..." names the system's reason.
struct ReasonCase {
    const char* name;
    std::function<std::vector<std::string>(uint16_t busy, uint16_t closed)> args;
    std::string reason;
};

void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

class ToolsFailureReason : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(ToolsFailureReason, TheErrorLineNamesWhatTheSystemSaid) {
    auto holder = ScriptedScale::Listen("127.0.0.1");
    ClosedPort closed("127.0.0.1");
    const ToolRun run = RunTool(GetParam().args(holder->Port(), closed.Port()), Deadline(30s));
    EXPECT_EQ(run.code, 3) << run.out << run.err;
    EXPECT_TRUE(Has(run.err, GetParam().reason)) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ToolsFailureReason,
    ::testing::Values(
        ReasonCase{"listen_busy",
                   [](uint16_t busy, uint16_t) { return std::vector<std::string>{"listen", At("127.0.0.1", busy)}; },
                   "cannot listen on 127.0.0.1:"},
        ReasonCase{"listen_busy_reason",
                   [](uint16_t busy, uint16_t) { return std::vector<std::string>{"listen", At("127.0.0.1", busy)}; },
                   ": Address already in use"},
        ReasonCase{"send_refused",
                   [](uint16_t, uint16_t closed) {
                       return std::vector<std::string>{"send", At("127.0.0.1", closed), "W"};
                   },
                   "is not reachable: Connection refused"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- help ------------------------------------------------------------------

class ToolsHelpWidth : public ::testing::TestWithParam<std::string> {};

TEST_P(ToolsHelpWidth, WrapsAtTheWidthBetweenWordsAndEndsWithExamples) {
    std::vector<std::string> args;
    if (!GetParam().empty()) args.push_back(GetParam());
    args.push_back("--help");
    const ToolRun wide = RunTool(args, Deadline(30s), {{"COLUMNS=1000"}});
    ASSERT_EQ(wide.code, 0) << wide.err;
    for (const unsigned width : {50u, 72u}) {
        const ToolRun run = RunTool(args, Deadline(30s), {{"COLUMNS=" + std::to_string(width)}});
        ASSERT_EQ(run.code, 0) << run.err;
        for (const std::string& line : Lines(run.out)) EXPECT_LE(line.size(), width) << line;
        // The same words in the same order: none split, none lost.
        EXPECT_EQ(Words(run.out), Words(wide.out)) << run.out;
    }
    const std::size_t examples = wide.out.find("Examples:\n");
    ASSERT_NE(examples, std::string::npos) << wide.out;
    int shown = 0;
    for (const std::string& line : Lines(wide.out.substr(examples))) shown += line.rfind("  vemtcp ", 0) == 0;
    EXPECT_GE(shown, 2) << wide.out;
    EXPECT_LE(shown, 3) << wide.out;
}

INSTANTIATE_TEST_SUITE_P(Commands, ToolsHelpWidth,
                         ::testing::Values("", "demo", "scale", "probe", "scan", "send", "listen", "scales", "watch",
                                           "weigh", "about"),
                         [](const auto& info) { return info.param.empty() ? std::string("tool") : info.param; });

// On a terminal its width counts, not COLUMNS.
TEST(ToolsHelpWidth, OnATerminalItsOwnWidth) {
    ToolOptions options;
    options.terminal = true;
    options.columns = 44;
    options.rows = 24;
    options.env = {"COLUMNS=200"};
    const ToolRun run = RunTool({"send", "--help"}, Deadline(30s), options);
    ASSERT_EQ(run.code, 0) << run.err;
    for (std::string line : Lines(run.out)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();  // the terminal's line ends
        EXPECT_LE(line.size(), 44u) << line;
    }
}

// ---- results with their meaning, and the JSON events ------------------------

TEST(ToolsResults, TimelineSaysWhatEachResultMeans) {
    auto scale = ScriptedScale::Listen("127.0.0.1");
    scale->SetBehaviour(Behaviour::Answer, "OK\r\n");
    // Wide enough for every line whole.
    const ToolRun run = RunTool({"send", At("127.0.0.1", scale->Port()), "W"}, Deadline(30s), {{"COLUMNS=200"}});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    for (const char* shown : {"AddSocketInfo    -> 1 (registered)", "Connect          -> 1 (connected)",
                              "SendData         -> 1 (1 byte sent)", "Disconnect       -> 0 (receive thread ended)",
                              "DeleteSocketInfo -> 1 (removed)"})
        EXPECT_TRUE(Has(run.out, shown)) << shown << " in:\n" << run.out;
}

TEST(ToolsJson, EveryEventHasTimeMsAndEndpointAndTextEscapedOnce) {
    auto scale = ScriptedScale::Listen("127.0.0.1");
    const std::string answer = "ST,GS,+001.250kg\r\n";
    scale->SetBehaviour(Behaviour::Answer, answer);
    const auto before = std::chrono::system_clock::now() - 2s;
    const ToolRun run = RunTool({"send", "--json", At("127.0.0.1", scale->Port()), "W"}, Deadline(30s));
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const std::vector<json> lines = JsonLines(run.out);
    ASSERT_FALSE(lines.empty());
    // "YYYY-MM-DDTHH:MM:SS.mmmZ": digits but for these.
    const auto isIso = [](const std::string& t) {
        if (t.size() != 24) return false;
        for (std::size_t i = 0; i < t.size(); ++i) {
            const char mark = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : i == 19 ? '.'
                                                                    : i == 23 ? 'Z' : '0';
            if (mark == '0' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != mark) return false;
        }
        return true;
    };
    // The same day as the test's own clock says, in UTC.
    const std::time_t now = std::chrono::system_clock::to_time_t(before);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
    int received = 0;
    for (const json& line : lines) {
        ASSERT_TRUE(line.contains("time") && line["time"].is_string()) << line;
        const std::string time = line["time"];
        EXPECT_TRUE(isIso(time)) << time;
        EXPECT_EQ(time.substr(0, 10), day) << time;
        EXPECT_TRUE(line.contains("ms") && line["ms"].is_number_integer()) << line;
        EXPECT_FALSE(line.value("endpoint", "").empty()) << line;
        if (line.value("event", "") == "received") {
            ++received;
            EXPECT_EQ(line.value("text", ""), answer) << "escaped more than once: " << line;
        }
    }
    EXPECT_EQ(received, 1) << run.out;
}

struct JsonErrorCase {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string message;
};

void PrintTo(const JsonErrorCase& c, std::ostream* os) { *os << c.name; }

class ToolsJsonError : public ::testing::TestWithParam<JsonErrorCase> {};

TEST_P(ToolsJsonError, IsAnEventOnStandardOutputAndALineOnStandardError) {
    const JsonErrorCase& c = GetParam();
    const ToolRun run = RunTool(c.args, Deadline(30s));
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    EXPECT_TRUE(Has(run.err, "vemtcp: ")) << run.err;
    const std::vector<json> lines = JsonLines(run.out);
    ASSERT_FALSE(lines.empty()) << run.out;
    const json& last = lines.back();
    EXPECT_EQ(last.value("event", ""), "error") << run.out;
    EXPECT_EQ(last.value("endpoint", ""), "vemtcp") << run.out;
    EXPECT_TRUE(last.contains("time")) << run.out;
    EXPECT_TRUE(Has(last.value("message", ""), c.message)) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToolsJsonError,
    ::testing::Values(JsonErrorCase{"bad_argument", {"--json", "send", "127.0.0.1", "W"}, 2, "has no :PORT"},
                      JsonErrorCase{"unknown_command", {"--json", "print"}, 2, "'print'"},
                      JsonErrorCase{"unreachable", {"--json", "send", "127.0.0.1:1", "W"}, 3, "is not reachable"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolsLog, AppendsTheEventsAsJsonBesideTheTimeline) {
    auto scale = ScriptedScale::Listen("127.0.0.1");
    scale->SetBehaviour(Behaviour::Answer, "OK");
    const std::string path = ::testing::TempDir() + "vemtcp-log-" + std::to_string(getpid()) + ".jsonl";
    std::remove(path.c_str());
    std::size_t calls = 0;
    for (int run = 1; run <= 2; ++run) {
        const ToolRun sent = RunTool({"send", "--log", path, At("127.0.0.1", scale->Port()), "W"}, Deadline(30s));
        ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
        EXPECT_EQ(sent.out.find('{'), std::string::npos) << "the screen shows the timeline: " << sent.out;
        for (const std::string& line : Lines(sent.out)) calls += Has(line, " -> ");
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        const std::vector<json> lines = JsonLines(text.str());
        std::size_t logged = 0;
        for (const json& line : lines) {
            EXPECT_TRUE(line.contains("time")) << line;
            logged += line.value("event", "") == "call";
        }
        // Appended: the first run's events are still there.
        EXPECT_EQ(logged, calls) << text.str();
    }
    std::remove(path.c_str());
}

// ---- the status line of a wait ------------------------------------------------

// A wait of each command that shows one, against hosts that keep it waiting.
struct Waiting {
    const char* name;
    const char* status;  // how its status line starts
    std::function<std::vector<std::string>(uint16_t silentPort, uint16_t scalePort)> args;
};

const Waiting kWaits[] = {
    {"send", "waiting for the answer: ",
     [](uint16_t, uint16_t scale) {
         return std::vector<std::string>{"send", At("127.0.0.1", scale), "W", "--timeout", "400", "--retry", "2"};
     }},
    {"probe", "probing 2 addresses: ",
     [](uint16_t silent, uint16_t) {
         return std::vector<std::string>{"probe", At("127.0.0.1", silent), At("127.0.0.1", silent)};
     }},
    {"scan", "scanning 127.0.0.1-4:",
     [](uint16_t silent, uint16_t) { return std::vector<std::string>{"scan", "127.0.0.1-4:" + std::to_string(silent)}; }},
};

struct StatusCase {
    const Waiting* wait;
    unsigned short columns;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.wait->name << "_" << c.columns; }

class ToolsStatusLine : public ::testing::TestWithParam<StatusCase> {
protected:
    ToolRun Run(ToolOptions options) const {
        SilentHost silent("127.0.0.1");
        auto scale = ScriptedScale::Listen("127.0.0.1");
        scale->SetBehaviour(Behaviour::Silent);
        options.columns = GetParam().columns;
        options.rows = 24;
        return RunTool(GetParam().wait->args(silent.Port(), scale->Port()), Deadline(30s), options);
    }
};

// In a terminal window (standard output and error on one terminal), as the
// technician sees it: the status shown, never wider than the window (a
// wrapped one leaves a stale line behind at every rewrite), and erased before
// any other line and at the end.
TEST_P(ToolsStatusLine, FitsTheWidthAndLeavesNothingBehind) {
    const StatusCase& c = GetParam();
    ToolOptions options;
    options.terminal = true;
    options.errOnTerminal = true;
    const ToolRun run = Run(options);
    ASSERT_TRUE(Has(run.out, c.wait->status)) << run.out;
    const TerminalScreen screen = ScreenOf(run.out, c.columns, 24);
    std::vector<std::string> seen = screen.ScrolledOff();
    for (const std::string& line : screen.Lines()) seen.push_back(line);
    for (const std::string& line : seen) EXPECT_FALSE(Has(line, c.wait->status)) << "left behind: " << line;
    // Each status as written: shorter than the width; each erased by "\r\033[K".
    for (std::size_t at = run.out.find(c.wait->status); at != std::string::npos;
         at = run.out.find(c.wait->status, at + 1)) {
        const std::size_t end = run.out.find_first_of("\r\n", at);
        ASSERT_NE(end, std::string::npos) << run.out.substr(at);
        EXPECT_LT(end - at, c.columns) << run.out.substr(at, end - at);
        EXPECT_EQ(run.out.compare(end, 4, "\r\033[K"), 0) << run.out.substr(at, end - at + 8);
    }
    if (std::string(c.wait->name) == "send") {
        // The error at the start of a line of its own.
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                                [](const std::string& line) { return line.rfind("vemtcp: no answer from", 0) == 0; }))
            << run.out;
    }
}

// With standard output piped (to jq, whose lines come to the same terminal)
// no status at all, though standard error is a terminal: the output is
// exactly its JSON lines.
TEST_P(ToolsStatusLine, NoneWhenTheOutputIsPiped) {
    ToolOptions options;
    options.errTerminal = true;
    SilentHost silent("127.0.0.1");
    auto scale = ScriptedScale::Listen("127.0.0.1");
    scale->SetBehaviour(Behaviour::Silent);
    std::vector<std::string> args = GetParam().wait->args(silent.Port(), scale->Port());
    args.insert(args.begin(), "--json");
    options.columns = GetParam().columns;
    options.rows = 24;
    const ToolRun run = RunTool(args, Deadline(30s), options);
    EXPECT_FALSE(Has(run.err, GetParam().wait->status)) << run.err;
    EXPECT_FALSE(Has(run.err, "\033")) << run.err;
    EXPECT_EQ(run.out.find_first_of("\r\033"), std::string::npos) << run.out;
    const std::vector<json> lines = JsonLines(run.out);
    EXPECT_FALSE(lines.empty());
}

// Where the terminal takes no escapes: no status, and no escape at all.
TEST_P(ToolsStatusLine, NoneOnADumbTerminal) {
    ToolOptions options;
    options.terminal = true;
    options.errOnTerminal = true;
    options.env = {"TERM=dumb"};
    const ToolRun run = Run(options);
    EXPECT_FALSE(Has(run.out, GetParam().wait->status)) << run.out;
    EXPECT_EQ(run.out.find('\033'), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Table, ToolsStatusLine,
                         ::testing::Values(StatusCase{&kWaits[0], 80}, StatusCase{&kWaits[0], 40},
                                           StatusCase{&kWaits[1], 80}, StatusCase{&kWaits[1], 40},
                                           StatusCase{&kWaits[2], 80}, StatusCase{&kWaits[2], 40}),
                         [](const auto& info) {
                             return std::string(info.param.wait->name) + "_" + std::to_string(info.param.columns);
                         });

// Ctrl-Z in a wait: the status erased for the shell's prompt, and back
// after fg.
TEST(ToolsStatusLine, CtrlZErasesItAndFgShowsItAgain) {
    auto scale = ScriptedScale::Listen("127.0.0.1");
    scale->SetBehaviour(Behaviour::Silent);
    ToolOptions options;
    options.terminal = true;
    options.errOnTerminal = true;
    options.keyboard = true;
    options.columns = 80;
    options.rows = 24;
    auto send = ToolProcess::Start({"send", At("127.0.0.1", scale->Port()), "W", "--timeout", "2000", "--retry", "0"},
                                   options);
    ASSERT_NE(send, nullptr);
    const std::string waiting = "waiting for the answer: ";
    ASSERT_TRUE(send->WaitForOut([&](const std::string& out) { return Has(out, waiting); }, Deadline(20s)))
        << send->Out();
    send->Type("\x1a");
    ASSERT_TRUE(send->WaitStopped(Deadline(10s))) << send->Out();
    // Written before it stopped; read here a moment later, maybe.
    EXPECT_TRUE(send->WaitForOut(
        [](const std::string& out) { return out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\033[K") == 0; },
        Deadline(5s)))
        << send->Out();
    const std::string stopped = send->Out();
    send->Continue();
    EXPECT_TRUE(send->WaitForOut([&](const std::string& out) { return Has(out.substr(stopped.size()), waiting); },
                                 Deadline(10s)))
        << send->Out();
    EXPECT_EQ(send->Wait(Deadline(20s)), 1) << send->Out();
    EXPECT_EQ(SettingsDiffer(*send->FoundSettings(), *send->Settings()), "");
}

// What each wait counts, where the window is wide enough for all of it.
TEST(ToolsStatusLine, SaysWhatIsAwaitedAndHowFarItGot) {
    ToolOptions options;
    options.terminal = true;
    options.errOnTerminal = true;
    options.columns = 200;
    options.rows = 24;
    SilentHost silent("127.0.0.1");
    auto scale = ScriptedScale::Listen("127.0.0.1");
    scale->SetBehaviour(Behaviour::Silent);
    const ToolRun send = RunTool(kWaits[0].args(silent.Port(), scale->Port()), Deadline(30s), options);
    EXPECT_EQ(send.code, 1) << send.out;
    EXPECT_TRUE(Has(send.out, " ms, re-send 1 of 2, time-out 400 ms")) << send.out;
    const ToolRun probe = RunTool(kWaits[1].args(silent.Port(), scale->Port()), Deadline(30s), options);
    EXPECT_EQ(probe.code, 1) << probe.out;
    // Started and finished apart: both hang a second before either finishes.
    EXPECT_TRUE(Has(probe.out, "probing 2 addresses: 2 started, 0 finished, 0 reachable")) << probe.out;
}

}  // namespace
}  // namespace vemtest
