// vemtcp watch: the full-screen table read back from a real pseudo-terminal,
// and its plain lines when standard output is not a terminal.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <memory>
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

// Text without its escape sequences (ESC [ parameters, then a letter).
std::string WithoutEscapes(const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
            continue;
        }
        plain += text[i];
    }
    return plain;
}

// The screen as the last frame left it: each frame starts at the cursor's
// home and writes every line; the escapes are taken out.
std::vector<std::string> LastFrame(const std::string& out) {
    const std::size_t home = out.rfind("\033[H");
    if (home == std::string::npos) return {};
    const std::string frame = WithoutEscapes(out.substr(home));
    std::vector<std::string> lines;
    std::istringstream in(frame);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The row of the screen that starts with `first` (the scale's column).
std::string RowOf(const std::vector<std::string>& screen, const std::string& first) {
    for (const std::string& line : screen)
        if (line.rfind(first, 0) == 0) return line;
    return {};
}

class ToolsWatch : public ::testing::Test {
protected:
    void SetUp() override {
        scale_ = ScriptedScale::Listen("127.0.0.1");
        ASSERT_TRUE(scale_);
        shopPath_ = ::testing::TempDir() + "vemtcp-watch-" + std::to_string(getpid()) + ".toml";
        std::ofstream(shopPath_) << "[scale.counter-2]\naddress = \"127.0.0.1\"\nport = " << scale_->Port() << "\n";
        closed_ = std::make_unique<ClosedPort>("127.0.0.2");
        other_ = "127.0.0.2:" + std::to_string(closed_->Port());
    }
    void TearDown() override { std::remove(shopPath_.c_str()); }

    std::vector<std::string> Args(bool json) const {
        std::vector<std::string> args = {"--shop", shopPath_, "watch", "counter-2", other_, "--interval", "200"};
        if (json) args.insert(args.begin(), "--json");
        return args;
    }

    std::unique_ptr<ScriptedScale> scale_;
    std::unique_ptr<ClosedPort> closed_;
    std::string shopPath_;
    std::string other_;
};

TEST_F(ToolsWatch, OnATerminalATableRedrawnInPlaceThatFollowsTheScales) {
    ToolOptions options;
    options.terminal = true;
    options.columns = 100;
    options.rows = 20;
    options.env = {"TERM=xterm", "NO_COLOR"};
    auto watch = ToolProcess::Start(Args(false), options);
    ASSERT_NE(watch, nullptr);

    const auto shows = [&](const std::string& header, const std::string& scaleState) {
        return watch->WaitForOut(
            [&](const std::string& out) {
                const std::vector<std::string> screen = LastFrame(out);
                const std::string row = RowOf(screen, "counter-2");
                return !screen.empty() && Has(screen[0], header) && Has(row, scaleState) &&
                       Has(RowOf(screen, "-  "), "unreachable");
            },
            Deadline(20s));
    };
    ASSERT_TRUE(shows("1 of 2 reachable", " reachable ")) << watch->Out();
    {
        const std::vector<std::string> screen = LastFrame(watch->Out());
        std::string heading;
        for (const std::string& line : screen)
            if (line.rfind("SCALE", 0) == 0) heading = line;
        const std::string row = RowOf(screen, "counter-2");
        const std::string other = RowOf(screen, "-  ");
        // Aligned: each column starts where its heading does.
        EXPECT_EQ(row.find("127.0.0.1:"), heading.find("ADDRESS")) << heading << "\n" << row;
        EXPECT_EQ(row.find("reachable"), heading.find("STATE")) << heading << "\n" << row;
        EXPECT_EQ(other.find("unreachable"), heading.find("STATE")) << heading << "\n" << other;
        EXPECT_EQ(row.find(" ms"), other.find(" ms")) << row << "\n" << other;
        for (const std::string& line : screen) EXPECT_LT(line.size(), 100u) << line;
    }
    const std::string out = watch->Out();
    // The alternate screen, cleared once; every later frame overwrites the last.
    EXPECT_EQ(out.rfind("\033[?1049h", 0), 0u);
    std::size_t clears = 0;
    for (std::size_t at = out.find("\033[2J"); at != std::string::npos; at = out.find("\033[2J", at + 1)) ++clears;
    EXPECT_EQ(clears, 1u) << "a frame cleared the screen: it would flicker";
    EXPECT_TRUE(Has(out, "\033[32mreachable")) << "reachable in green";
    EXPECT_TRUE(Has(out, "\033[1;31munreachable")) << "unreachable in bold red";

    // The scale goes away: the table says so.
    scale_.reset();
    EXPECT_TRUE(shows("0 of 2 reachable", "unreachable")) << watch->Out();

    watch->Signal(SIGINT);
    EXPECT_EQ(watch->Wait(Deadline(20s)), kInterrupted) << watch->Err();
    // The terminal is given back: the cursor shown, the alternate screen left;
    // after it only the session's summary, plain lines on the normal screen.
    const std::string all = watch->Out();
    const std::size_t left = all.rfind("\033[?25h\033[?1049l");
    ASSERT_NE(left, std::string::npos) << all;
    const std::string after = all.substr(left + std::string("\033[?25h\033[?1049l").size());
    EXPECT_EQ(after.find('\033'), std::string::npos) << after;
    EXPECT_TRUE(Has(after, "SCALE") && Has(after, "LOSS") && Has(after, "counter-2")) << after;
    EXPECT_FALSE(SanitizerReported(watch->Err())) << watch->Err();
}

TEST_F(ToolsWatch, WithoutATerminalALinePerChange) {
    auto watch = ToolProcess::Start(Args(true));
    ASSERT_NE(watch, nullptr);
    ASSERT_TRUE(watch->WaitForJson({{"event", "reachable"}, {"scale", "counter-2"}, {"round", 1}}, Deadline(20s)))
        << watch->Out() << watch->Err();
    ASSERT_TRUE(watch->WaitForJson({{"event", "unreachable"}, {"endpoint", "watch " + other_}}, Deadline(20s))) << watch->Out();
    scale_.reset();
    const auto gone = watch->WaitForJson({{"event", "unreachable"}, {"scale", "counter-2"}}, Deadline(20s));
    ASSERT_TRUE(gone) << watch->Out();
    EXPECT_GT(gone->value("round", 0), 1);
    watch->Signal(SIGINT);
    EXPECT_EQ(watch->Wait(Deadline(20s)), kInterrupted) << watch->Err();
    const std::vector<json> lines = JsonLines(watch->Out());
    // One line per change, not per round; and at the end one summary per scale.
    int changes = 0;
    for (const json& line : lines) changes += line.value("event", "") != "error" && line.value("event", "") != "summary";
    EXPECT_EQ(changes, 3) << watch->Out();
    EXPECT_EQ(CountMatching(lines, {{"event", "summary"}}), 2) << watch->Out();
    EXPECT_EQ(watch->Out().find('\033'), std::string::npos);
}

TEST_F(ToolsWatch, SendShowsTheLastAnswerAndItsRoundTrip) {
    scale_->SetBehaviour(Behaviour::Answer, "ST,+1.250kg\r\n");
    std::vector<std::string> args = Args(true);
    args.insert(args.end(), {"--send", "W\\r\\n", "--timeout", "300"});
    auto watch = ToolProcess::Start(args);
    ASSERT_NE(watch, nullptr);
    // As send shows a block: the bytes as they came, and their hex.
    const auto answered = watch->WaitForJson(
        {{"event", "answer"}, {"scale", "counter-2"}, {"text", "ST,+1.250kg\r\n"}, {"hex", "53542C2B312E3235306B670D0A"}},
        Deadline(20s));
    ASSERT_TRUE(answered) << watch->Out() << watch->Err();
    EXPECT_TRUE((*answered)["rtt_ms"].is_number_integer()) << *answered;
    EXPECT_EQ(scale_->Received().substr(0, 3), "W\r\n");
    // A scale that stops answering reads as such.
    scale_->SetBehaviour(Behaviour::Silent);
    const auto silent = watch->WaitForJson({{"event", "no answer"}, {"scale", "counter-2"}}, Deadline(20s));
    ASSERT_TRUE(silent) << watch->Out();
    EXPECT_FALSE(silent->contains("text")) << *silent;
    watch->Signal(SIGINT);
    EXPECT_EQ(watch->Wait(Deadline(20s)), kInterrupted) << watch->Err();

    // On the screen: the answer and its round trip in their columns.
    scale_->SetBehaviour(Behaviour::Answer, "ST,+1.250kg\r\n");
    ToolOptions options;
    options.terminal = true;
    options.columns = 130;
    options.rows = 20;
    args.erase(args.begin());  // --json
    auto screen = ToolProcess::Start(args, options);
    ASSERT_NE(screen, nullptr);
    EXPECT_TRUE(screen->WaitForOut(
        [](const std::string& out) {
            const std::vector<std::string> frame = LastFrame(out);
            const std::string row = RowOf(frame, "counter-2");
            std::string heading;
            for (const std::string& line : frame)
                if (line.rfind("SCALE", 0) == 0) heading = line;
            return !heading.empty() && row.find("ST,+1.250kg\\r\\n") == heading.find("ANSWER") &&
                   row.find(" ms", heading.find("RTT")) != std::string::npos;
        },
        Deadline(20s)))
        << screen->Out();
    screen->Signal(SIGINT);
    EXPECT_EQ(screen->Wait(Deadline(20s)), kInterrupted) << screen->Err();
}

// A scale that ends its connection between turns: the library goes on saying
// connected, so the next turn must see that the receive ended, tell it, and
// ask on a new connection, not send into the dead one.
TEST_F(ToolsWatch, AScaleThatHangsUpBetweenTurnsIsToldAndAskedAgain) {
    struct Case {
        const char* name;
        void (ScriptedScale::*end)();
        const char* text;
    };
    for (const Case& c : {Case{"closed", &ScriptedScale::Close, "closed by the scale"},
                          Case{"reset", &ScriptedScale::Reset, "receive failed"}}) {
        SCOPED_TRACE(c.name);
        scale_ = ScriptedScale::Listen("127.0.0.1");
        ASSERT_TRUE(scale_);
        scale_->SetBehaviour(Behaviour::Answer, "ST,+1.250kg\r\n");
        const std::vector<std::string> args = {"--json", "watch", At("127.0.0.1", scale_->Port()), "--interval",
                                               "1000", "--send", "W\\r\\n", "--timeout", "300"};
        auto watch = ToolProcess::Start(args);
        ASSERT_NE(watch, nullptr);
        ASSERT_TRUE(watch->WaitForJson({{"event", "answer"}}, Deadline(20s))) << watch->Out() << watch->Err();
        // The latest connection is the client's until the next turn's probe.
        const std::size_t asked = scale_->ReceivedSize();
        (scale_.get()->*c.end)();
        const auto closed = watch->WaitForJson({{"event", "closed"}, {"text", c.text}}, Deadline(20s));
        ASSERT_TRUE(closed) << watch->Out() << watch->Err();
        EXPECT_EQ((*closed)["port"], scale_->Port()) << *closed;
        // Asked again on a connection of its own: the old one takes no more bytes.
        EXPECT_TRUE(scale_->WaitForReceived(asked + 3, Deadline(20s))) << watch->Out();
        EXPECT_EQ(CountMatching(JsonLines(watch->Out()), {{"event", "closed"}}), 1) << watch->Out();
        watch->Signal(SIGINT);
        EXPECT_EQ(watch->Wait(Deadline(20s)), kInterrupted) << watch->Err();
    }
}

TEST_F(ToolsWatch, WithoutTargetsEveryScaleOfTheShopFile) {
    auto watch = ToolProcess::Start({"--json", "--shop", shopPath_, "watch", "--interval", "200"});
    ASSERT_NE(watch, nullptr);
    EXPECT_TRUE(watch->WaitForJson({{"event", "reachable"}, {"scale", "counter-2"}}, Deadline(20s))) << watch->Out();
    watch->Signal(SIGTERM);
    EXPECT_EQ(watch->Wait(Deadline(20s)), 128 + SIGTERM) << watch->Err();
}


// ---- the terminal on every way out ------------------------------------------

constexpr const char* kGivenBack = "\033[?25h\033[?1049l";  // the cursor shown, the alternate screen left

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Settings no terminal starts with, so that "as found" cannot pass for "as
// a terminal's defaults" (or all zero).
void Distinct(termios& settings) {
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
    settings.c_cc[VERASE] = 0x08;
}

// What the table reads its keys in: no line editing, no echo; Ctrl-C and
// Ctrl-Z still signals, line feeds still with their carriage return.
termios KeysMode(termios found) {
    found.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    found.c_cc[VMIN] = 0;
    found.c_cc[VTIME] = 0;
    return found;
}

class ToolsWatchKeyboard : public ToolsWatch {
protected:
    // watch at the keyboard of a terminal of its own, as a shell runs it,
    // once its table is drawn and its keys are read; null (the failure said)
    // when it never was.
    std::unique_ptr<ToolProcess> AtTheKeyboard(std::vector<std::string> more = {}) const {
        std::vector<std::string> args = Args(false);
        args.insert(args.end(), more.begin(), more.end());
        auto watch = ToolProcess::Start(args, KeyboardOptions());
        if (watch == nullptr) return nullptr;
        const bool drawn =
            watch->WaitForOut([](const std::string& out) { return Has(out, "1 of 2 reachable"); }, Deadline(20s));
        EXPECT_TRUE(drawn) << watch->Out();
        if (!drawn) return nullptr;
        EXPECT_EQ(SettingsDiffer(KeysMode(*watch->FoundSettings()), *watch->Settings()), "");
        return watch;
    }

    static ToolOptions KeyboardOptions() {
        ToolOptions options;
        options.terminal = true;
        options.keyboard = true;
        options.errOnTerminal = true;
        options.columns = 100;
        options.rows = 20;
        options.setUp = Distinct;
        return options;
    }

    // The terminal as the tool found it, the normal screen shown.
    static void ExpectAsFound(const ToolProcess& watch) {
        EXPECT_EQ(SettingsDiffer(*watch.FoundSettings(), *watch.Settings()), "");
        EXPECT_FALSE(ScreenOf(watch.Out(), 100, 20).Alternate()) << watch.Out();
    }
};

struct WayOut {
    const char* name;
    const char* keys;  // typed; else the signal is sent
    int signal;
    int code;
    bool twice = false;  // the second at once: the process ends without waiting for the first
};

void PrintTo(const WayOut& c, std::ostream* os) { *os << c.name; }

class ToolsWatchWayOut : public ToolsWatchKeyboard, public ::testing::WithParamInterface<WayOut> {};

TEST_P(ToolsWatchWayOut, GivesTheTerminalBackAsFoundWithItsExitCode) {
    const WayOut& way = GetParam();
    const auto watch = AtTheKeyboard();
    ASSERT_NE(watch, nullptr);
    const auto signalled = Clock::now();
    if (way.keys != nullptr) {
        watch->Type(way.keys);
    } else {
        watch->Signal(way.signal);
        if (way.twice) watch->Signal(way.signal);
    }
    EXPECT_EQ(watch->Wait(Deadline(20s)), way.code) << watch->Out();
    EXPECT_LT(MsSince(signalled), Deadline(1000ms, 1500ms).count());
    ExpectAsFound(*watch);
    // The technician's q is no interruption; a second signal ends it before a word.
    if (!way.twice) {
        EXPECT_EQ(Has(watch->Out(), "vemtcp: interrupted"), way.code == kInterrupted) << watch->Out();
    }
    EXPECT_FALSE(SanitizerReported(watch->Out())) << watch->Out();
}

INSTANTIATE_TEST_SUITE_P(Table, ToolsWatchWayOut,
                         ::testing::Values(WayOut{"ctrl_c_typed", "\x03", 0, 128 + SIGINT},
                                           WayOut{"q_typed", "q", 0, 0},
                                           WayOut{"sigint", nullptr, SIGINT, 128 + SIGINT},
                                           WayOut{"sigint_twice", nullptr, SIGINT, 128 + SIGINT, true},
                                           WayOut{"sigterm", nullptr, SIGTERM, 128 + SIGTERM},
                                           WayOut{"sighup", nullptr, SIGHUP, 128 + SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// A watch whose --log cannot be written ends (exit 1) and says why, on the
// normal screen, with the terminal as it was.
TEST_F(ToolsWatchKeyboard, ALostLogEndsItWithTheTerminalAsFound) {
    std::vector<std::string> args = Args(false);
    args.insert(args.begin(), {"--log", "/dev/full"});
    auto watch = ToolProcess::Start(args, KeyboardOptions());
    ASSERT_NE(watch, nullptr);
    EXPECT_EQ(watch->Wait(Deadline(20s)), 1) << watch->Out();
    EXPECT_TRUE(Has(watch->Out(), "\033[?1049h")) << "the table was never shown: " << watch->Out();
    ExpectAsFound(*watch);
    const std::vector<std::string> screen = ScreenOf(watch->Out(), 100, 20).Lines();
    EXPECT_TRUE(std::any_of(screen.begin(), screen.end(), [](const std::string& line) {
        return line.rfind("vemtcp: --log: cannot write to '/dev/full'", 0) == 0;
    })) << watch->Out();
}

// Ctrl-Z: the shell's prompt comes back on the normal screen with the
// terminal as found; after fg (SIGCONT) the table is drawn again and its keys
// read; q then ends it.
TEST_F(ToolsWatchKeyboard, CtrlZGivesTheTerminalBackAndFgTakesItAgain) {
    const auto watch = AtTheKeyboard();
    ASSERT_NE(watch, nullptr);
    watch->Type("\x1a");
    ASSERT_TRUE(watch->WaitStopped(Deadline(10s))) << watch->Out();
    // Written before it stopped; read here a moment later, maybe.
    EXPECT_TRUE(watch->WaitForOut([](const std::string& out) { return EndsWith(out, kGivenBack); }, Deadline(5s)))
        << watch->Out();
    EXPECT_EQ(SettingsDiffer(*watch->FoundSettings(), *watch->Settings()), "");
    const std::size_t stoppedAt = watch->Out().size();
    watch->Continue();
    EXPECT_TRUE(watch->WaitForOut(
        [&](const std::string& out) {
            const std::string after = out.substr(stoppedAt);
            return Has(after, "\033[?1049h") && Has(after, "2 reachable");
        },
        Deadline(10s)))
        << watch->Out().substr(stoppedAt);
    EXPECT_EQ(SettingsDiffer(KeysMode(*watch->FoundSettings()), *watch->Settings()), "");
    watch->Type("q");
    EXPECT_EQ(watch->Wait(Deadline(20s)), 0) << watch->Out();
    ExpectAsFound(*watch);
}

// Where the terminal takes no escapes: plain lines, as into a pipe, and the
// terminal left alone.
class ToolsWatchPlainTerminal : public ToolsWatchKeyboard, public ::testing::WithParamInterface<const char*> {};

TEST_P(ToolsWatchPlainTerminal, PlainLinesAndTheTerminalUntouched) {
    ToolOptions options = KeyboardOptions();
    options.env = {GetParam()};
    auto watch = ToolProcess::Start(Args(false), options);
    ASSERT_NE(watch, nullptr);
    ASSERT_TRUE(watch->WaitForOut(
        [&](const std::string& out) { return Has(out, "reachable") && Has(out, "unreachable"); }, Deadline(20s)))
        << watch->Out();
    EXPECT_EQ(SettingsDiffer(*watch->FoundSettings(), *watch->Settings()), "");
    watch->Type("\x03");
    EXPECT_EQ(watch->Wait(Deadline(20s)), kInterrupted) << watch->Out();
    EXPECT_EQ(watch->Out().find('\033'), std::string::npos) << watch->Out();
    EXPECT_TRUE(Has(watch->Out(), "watch counter-2")) << watch->Out();
    EXPECT_EQ(SettingsDiffer(*watch->FoundSettings(), *watch->Settings()), "");
}

INSTANTIATE_TEST_SUITE_P(Term, ToolsWatchPlainTerminal, ::testing::Values("TERM=dumb", "TERM"),
                         [](const auto& info) { return std::string(info.param == std::string("TERM") ? "unset" : "dumb"); });

// The table shows the changes its own way; the --log file gets every one of
// them as an event all the same.
TEST_F(ToolsWatchKeyboard, TheLogHoldsEveryChangeUnderTheTable) {
    const std::string path = ::testing::TempDir() + "vemtcp-watch-log-" + std::to_string(getpid()) + ".jsonl";
    std::remove(path.c_str());
    const auto watch = AtTheKeyboard({"--log", path});
    ASSERT_NE(watch, nullptr);
    const std::size_t before = watch->Out().size();
    scale_.reset();
    ASSERT_TRUE(watch->WaitForOut([&](const std::string& out) { return Has(out.substr(before), "0 of 2 reachable"); },
                                  Deadline(20s)))
        << watch->Out();
    watch->Type("q");
    EXPECT_EQ(watch->Wait(Deadline(20s)), 0) << watch->Out();
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    const std::vector<json> lines = JsonLines(text.str());
    EXPECT_EQ(CountMatching(lines, {{"event", "reachable"}, {"scale", "counter-2"}, {"round", 1}}), 1) << text.str();
    EXPECT_EQ(CountMatching(lines, {{"event", "unreachable"}, {"endpoint", "watch " + other_}}), 1) << text.str();
    EXPECT_EQ(CountMatching(lines, {{"event", "unreachable"}, {"scale", "counter-2"}}), 1) << text.str();
    std::remove(path.c_str());
}

// ---- the table fitted to the terminal ------------------------------------------

// The frame as the terminal shows it: never more lines than rows, and no line
// feed after the last one (it would scroll the title off).
TEST_F(ToolsWatch, ShortTerminalKeepsTheTitleAndCountsTheHiddenRows) {
    ToolOptions options;
    options.terminal = true;
    options.columns = 100;
    options.rows = 8;
    std::vector<std::string> args = Args(false);
    args.push_back("127.0.0.2-20:" + std::to_string(closed_->Port()));
    auto watch = ToolProcess::Start(args, options);
    ASSERT_NE(watch, nullptr);
    // A whole frame: the terminal may hand it over in pieces.
    std::string frame;
    ASSERT_TRUE(watch->WaitForOut(
        [&](const std::string& out) {
            frame = out.substr(std::min(out.rfind("\033[H"), out.size()));
            const std::vector<std::string> screen = LastFrame(out);
            return !screen.empty() && Has(screen[0], "1 of 20 reachable") && Has(frame, "\033[J");
        },
        Deadline(20s)))
        << watch->Out();
    EXPECT_LE(std::count(frame.begin(), frame.end(), '\n'), 7) << frame;
    const std::vector<std::string> screen = LastFrame(frame);
    EXPECT_TRUE(Has(screen.back(), " more ")) << screen.back();
    // The named scale stands in a row, and the range's same address is not
    // listed a second time.
    EXPECT_FALSE(RowOf(screen, "counter-2").empty());
    watch->Signal(SIGINT);
    EXPECT_EQ(watch->Wait(Deadline(20s)), kInterrupted) << watch->Err();
}

// The table as the terminal shows it, its keys read (the terminal in the
// table's mode): every line where it belongs, from the first column, none
// wrapped, as the staircase was not.
class ToolsWatchWidth : public ToolsWatchKeyboard, public ::testing::WithParamInterface<unsigned short> {};

TEST_P(ToolsWatchWidth, EveryLineFitsAndTheStateStays) {
    const unsigned short width = GetParam();
    ToolOptions options = KeyboardOptions();
    options.columns = width;
    options.rows = 24;
    options.env = {"NO_COLOR"};
    std::vector<std::string> args = Args(false);
    args.push_back("127.0.0.3:" + std::to_string(closed_->Port()));
    auto watch = ToolProcess::Start(args, options);
    ASSERT_NE(watch, nullptr);
    std::vector<std::string> screen;
    ASSERT_TRUE(watch->WaitForOut(
        [&](const std::string& out) {
            // A whole frame with every row probed: the terminal may hand it over in pieces.
            if (out.rfind("\033[H") == std::string::npos) return false;
            screen = ScreenOf(out, width, 24).Lines();
            const auto unreachable = std::count_if(screen.begin(), screen.end(), [](const std::string& line) {
                return line.rfind("-  ", 0) == 0 && Has(line, "unreachable");
            });
            return Has(out.substr(out.rfind("\033[H")), "\033[J") && Has(RowOf(screen, "counter-2"), "reachable") &&
                   unreachable == 2;
        },
        Deadline(20s)))
        << watch->Out();
    EXPECT_EQ(ScreenOf(watch->Out(), width, 24).Wraps(), 0u) << watch->Out();
    EXPECT_EQ(screen[0].rfind("vemtcp watch  1 of 3 reachable", 0), 0u) << screen[0];
    EXPECT_EQ(screen[2].rfind("SCALE", 0), 0u) << screen[2];
    const std::string& heading = screen[2];
    EXPECT_TRUE(Has(heading, "STATE")) << heading;
    for (const std::string& line : screen) EXPECT_LT(line.size(), width) << line;
    // What is shown is whole: a column that does not fit is left out, not cut.
    if (width >= 80) {
        EXPECT_TRUE(Has(heading, "SINCE") && Has(RowOf(screen, "counter-2"), " ago)")) << heading;
        EXPECT_TRUE(Has(screen[0], "q or Ctrl-C ends")) << screen[0];
    }
    watch->Type("\x03");
    EXPECT_EQ(watch->Wait(Deadline(20s)), kInterrupted) << watch->Out();
    ExpectAsFound(*watch);
}

INSTANTIATE_TEST_SUITE_P(Columns, ToolsWatchWidth, ::testing::Values(80, 40));

}  // namespace
}  // namespace vemtest
