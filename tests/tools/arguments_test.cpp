// The tool's conventions: help for the tool and every command, one line and
// exit code 2 for a bad argument, colour only for a terminal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/kit.h"
#include "support/test_time.h"
#include "tool_process.h"

namespace vemtest {
namespace {

constexpr int kUsage = 2;

struct BadArguments {
    std::vector<std::string> args;
    std::string names;  // what the error line must name
};

// The case as test names show it; quoted where a backslash could end the
// name, which CTest would read as an escape; an empty argument by that word,
// so that it is not the case without it.
void PrintTo(const BadArguments& c, std::ostream* os) {
    *os << "vemtcp";
    for (const auto& arg : c.args)
        *os << ' ' << (arg.empty() ? "(empty)" : arg.find('\\') != std::string::npos ? "'" + arg + "'" : arg);
}

class ToolsBadArguments : public ::testing::TestWithParam<BadArguments> {};

TEST_P(ToolsBadArguments, OneLineNamingTheArgumentAndExitCode2) {
    const BadArguments& c = GetParam();
    const ToolRun run = RunTool(c.args, Deadline(30s));
    EXPECT_EQ(run.code, kUsage) << run.out << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.rfind("vemtcp: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.names), std::string::npos) << "expected \"" << c.names << "\" in: " << run.err;
    EXPECT_EQ(run.out, "") << "nothing may have run";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToolsBadArguments,
    ::testing::Values(
        BadArguments{{}, "command"},
        BadArguments{{"print"}, "'print'"},
        // A mistyped command is named with the nearest; a word near none, alone.
        BadArguments{{"sned", "127.0.0.1:4001", "W"}, "'sned' is not one of demo, scale, probe, scan, send, listen, watch, scales, weigh, zero, tare, clear-tare, about; did you mean send?"},
        BadArguments{{"lsiten", "127.0.0.1:4001"}, "did you mean listen?"},
        BadArguments{{"send", "127.0.0.1", "W"}, "has no :PORT"},
        BadArguments{{"send", "300.0.0.1:4001", "W"}, "'300.0.0.1' is not a dotted IPv4"},
        BadArguments{{"send", "scale.local:4001", "W"}, "'scale.local' is not a dotted IPv4"},
        BadArguments{{"send", "0x7f.0.0.1:4001", "W"}, "'0x7f.0.0.1' is not a dotted IPv4"},
        BadArguments{{"send", "127.1:4001", "W"}, "'127.1' is not a dotted IPv4"},
        BadArguments{{"send", "127.0.0.1.5:4001", "W"}, "is not a dotted IPv4"},
        BadArguments{{"send", "127.0.0.1:65536", "W"}, "port '65536' is out of range"},
        BadArguments{{"send", "127.0.0.1:0", "W"}, "port '0' is out of range"},
        BadArguments{{"send", "127.0.0.1:-1", "W"}, "port '-1' is not a number"},
        BadArguments{{"probe", "127.0.0.1:abc"}, "port 'abc' is not a number"},
        BadArguments{{"send", "127.0.0.1:4001"}, "data"},
        // Nothing to send is refused, not sent as nothing and then waited on.
        BadArguments{{"send", "127.0.0.1:4001", ""}, "data: empty"},
        BadArguments{{"watch", "127.0.0.1:4001", "--send", ""}, "--send: empty"},
        BadArguments{{"send", "127.0.0.1:4001", "@/nonexistent/data"}, "data: cannot read '/nonexistent/data': No such file or directory"},
        BadArguments{{"send", "127.0.0.1:4001", "W", "--timeout", "0"}, "--timeout"},
        BadArguments{{"send", "127.0.0.1:4001", "W", "--timeout", "65536"}, "--timeout"},
        BadArguments{{"send", "127.0.0.1:4001", "W", "--retry", "many"}, "--retry"},
        BadArguments{{"send", "127.0.0.1:4001", "0G", "--hex"}, "data: '0G' is not hex"},
        BadArguments{{"send", "127.0.0.1:4001", "123", "--hex"}, "data: '123' is not hex"},
        BadArguments{{"send", "127.0.0.1:4001", "W\\q"}, "data: 'W\\q' has an unknown escape"},
        BadArguments{{"send", "127.0.0.1:4001", "W\\x4"}, "data: 'W\\x4' has an unknown escape"},
        BadArguments{{"scale", "127.0.0.1:4001", "--send", "\\"}, "--send"},
        BadArguments{{"probe"}, "addresses"},
        BadArguments{{"probe", "127.0.0.1:4001", "1.2.3"}, "'1.2.3' is not a dotted IPv4"},
        BadArguments{{"probe", "--multi", "127.0.0.1"}, "--multi"},
        BadArguments{{"probe", "127.0.0.1", "--count", "0"}, "--count"},
        BadArguments{{"scale", "127.0.0.1:4001", "--echo", "--silent"}, "--echo excludes --silent"},
        BadArguments{{"scale", "127.0.0.1:4001", "--answer", "OK", "--silent"}, "--answer excludes --silent"},
        BadArguments{{"scale", "127.0.0.1:0", "--connect"}, "port '0'"},
        BadArguments{{"scale", "127.0.0.1:4001", "--from", "127.0.0.5"}, "--from"},
        BadArguments{{"scale", "127.0.0.1:4001", "--connect", "--from", "here"}, "--from"},
        BadArguments{{"scale", "127.0.0.1:4001", "--close-after", "0"}, "--close-after"},
        BadArguments{{"listen", "localhost:4001"}, "'localhost' is not a dotted IPv4"},
        BadArguments{{"listen", "127.0.0.1:99999"}, "port '99999' is out of range"},
        BadArguments{{"demo", "--now"}, "--now"},
        BadArguments{{"scan", "127.0.0.0/15:4001"}, "at most a /16"},
        BadArguments{{"scan", "127.0.0.0/24"}, "has no :PORT"},
        BadArguments{{"scan", "127.0.0.0/33:4001"}, "'/33' is not a prefix length"},
        BadArguments{{"scan", "127.0.0.9-3:4001"}, "'-3' is not a last part from 9 to 255"},
        BadArguments{{"scan", "127.0.0.1-256:4001"}, "'-256'"},
        BadArguments{{"scan", "127.0.0.1.2:4001"}, "neither A.B.C.D/N nor A.B.C.D-E"},
        BadArguments{{"scan", "127.0.0.1:4005-4001"}, "ports '4005-4001' run backwards"},
        BadArguments{{"scan", "127.0.0.1-3", "--port", "4001,x"}, "port 'x' is not a number"},
        BadArguments{{"scan", "127.0.0.1-3:4001", "--port", "4002"}, "--port: the range '127.0.0.1-3:4001' has its own :PORT"},
        BadArguments{{"scan", "127.0.0.0/16", "--port", "4001-4002"}, "131072 probes; at most 65536"},
        BadArguments{{"scan", "127.0.0.1-5:0"}, "port '0' is out of range"},
        BadArguments{{"watch", "127.0.0.0/8:4001"}, "at most a /16"},
        BadArguments{{"watch", "127.0.0.1:4001", "--interval", "10"}, "--interval"},
        BadArguments{{"--shop", "/nonexistent/shop.toml", "watch"}, "cannot read the shop file"},
        // A mistyped option is named, with the nearest there is, not read as an argument.
        BadArguments{{"send", "--timout", "5", "127.0.0.1:4001", "W"},
                     "'--timout' is not an option of vemtcp send; did you mean --timeout?"},
        BadArguments{{"--jsn", "scales"}, "'--jsn' is not an option of vemtcp; did you mean --json?"},
        BadArguments{{"probe", "127.0.0.1", "--frobnicate"}, "'--frobnicate' is not an option of vemtcp probe (vemtcp probe --help)"},
        BadArguments{{"--log"}, "--log: needs a FILE"},
        BadArguments{{"--log", "scales"}, "--log: needs a FILE"},
        // The system's own reason for a file that cannot be opened.
        BadArguments{{"--log", "/nonexistent/dir/x.jsonl", "scales"}, "cannot open '/nonexistent/dir/x.jsonl': No such file or directory"},
        BadArguments{{"--log", "/etc", "scales"}, "cannot open '/etc': Is a directory"},
        BadArguments{{"--shop", "/", "send", "a", "W"}, "cannot read the shop file /: Is a directory"}),
    CaseName{});

// Each short form is its long option: the same refusal of the same value.
TEST(ToolsShortOptions, AreTheirLongOnes) {
    struct Pair {
        std::vector<std::string> shortForm;
        std::vector<std::string> longForm;
    };
    for (const Pair& c : {Pair{{"send", "127.0.0.1:4001", "W", "-t", "0"}, {"send", "127.0.0.1:4001", "W", "--timeout", "0"}},
                          Pair{{"watch", "127.0.0.1:4001", "-t", "70000"}, {"watch", "127.0.0.1:4001", "--timeout", "70000"}},
                          Pair{{"scan", "127.0.0.1-3", "-t", "5"}, {"scan", "127.0.0.1-3", "--timeout", "5"}},
                          Pair{{"probe", "127.0.0.1", "-c", "0"}, {"probe", "127.0.0.1", "--count", "0"}},
                          Pair{{"scan", "127.0.0.1-3", "-p", "0"}, {"scan", "127.0.0.1-3", "--port", "0"}},
                          Pair{{"-j", "send", "127.0.0.1:4001"}, {"--json", "send", "127.0.0.1:4001"}},
                          Pair{{"send", "-j", "127.0.0.1:4001"}, {"send", "--json", "127.0.0.1:4001"}}}) {
        const ToolRun shortRun = RunTool(c.shortForm, Deadline(30s));
        const ToolRun longRun = RunTool(c.longForm, Deadline(30s));
        EXPECT_EQ(shortRun.code, kUsage) << shortRun.err;
        EXPECT_EQ(shortRun.err, longRun.err);
        EXPECT_FALSE(Has(shortRun.err, "not an option")) << shortRun.err;
        // The error event of --json, without its time.
        const auto events = [](const std::string& out) {
            std::vector<std::string> kinds;
            for (const nlohmann::json& line : JsonLines(out)) kinds.push_back(line.value("event", "") + line.value("message", ""));
            return kinds;
        };
        EXPECT_EQ(events(shortRun.out), events(longRun.out)) << shortRun.out;
    }
}

// Whatever the system answers for a file it refuses, it is that answer, not
// the last unrelated error of the tool's own.
TEST(ToolsBadArguments, TheLogsReasonIsTheSystemsOwn) {
    const ToolRun run = RunTool({"--log", "/proc/version", "scales"}, Deadline(30s));
    EXPECT_EQ(run.code, kUsage) << run.err;
    EXPECT_TRUE(run.err.find("cannot open '/proc/version': ") != std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Inappropriate ioctl"), std::string::npos) << run.err;

    // Read-only: root writes anyway, so the tool runs as nobody then.
    const std::string path = ::testing::TempDir() + "vemtcp-readonly-" + std::to_string(getpid()) + ".jsonl";
    std::ofstream(path) << "";
    chmod(path.c_str(), 0444);
    ToolOptions options;
    options.unprivileged = true;
    const ToolRun readOnly = RunTool({"--log", path, "scales"}, Deadline(30s), options);
    EXPECT_EQ(readOnly.code, kUsage) << readOnly.err;
    EXPECT_TRUE(readOnly.err.find("cannot open '" + path + "': Permission denied") != std::string::npos) << readOnly.err;
    std::remove(path.c_str());
}

// A log that lost lines is reported, and the command did not do all it was asked.
TEST(ToolsBadArguments, AFailedWriteToTheLogIsReportedWithExitCode1) {
    const std::string shop = ::testing::TempDir() + "vemtcp-full-" + std::to_string(getpid()) + ".toml";
    std::ofstream(shop) << "[scale.a]\naddress = \"127.0.0.1\"\nport = 4001\n";
    const ToolRun run = RunTool({"--shop", shop, "--log", "/dev/full", "scales"}, Deadline(30s));
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_TRUE(run.err.find("--log: cannot write to '/dev/full': No space left on device") != std::string::npos)
        << run.err;
    EXPECT_TRUE(run.out.find("127.0.0.1") != std::string::npos) << "the view is still shown: " << run.out;
    std::remove(shop.c_str());
}

TEST(ToolsVersion, DashCapitalVAndLongFormBothPrintIt) {
    for (const char* flag : {"-V", "--version"}) {
        const ToolRun run = RunTool({flag}, Deadline(30s));
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out.rfind("vemtcp ", 0), 0u) << run.out;
    }
}

class ToolsHelp : public ::testing::TestWithParam<std::string> {};

TEST_P(ToolsHelp, PrintsUsageAndExitsZero) {
    const std::string command = GetParam();
    std::vector<std::string> args;
    if (!command.empty()) args.push_back(command);
    args.push_back("--help");
    const ToolRun run = RunTool(args, Deadline(30s));
    EXPECT_EQ(run.code, 0) << run.err;
    const std::string usage = command.empty() ? "Usage: vemtcp [OPTIONS] SUBCOMMAND" : "Usage: vemtcp " + command;
    EXPECT_NE(run.out.find(usage), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Exit codes"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Commands, ToolsHelp, ::testing::Values("", "demo", "scale", "probe", "scan", "send", "listen", "scales", "watch", "weigh", "about"), [](const auto& info) { return info.param.empty() ? std::string("tool") : info.param; });

// The tool's page fits a 30-row window; each command's lists the options
// every command takes; types read as plain words.
TEST(ToolsHelp, ShortOnTopAndTheCommonOptionsUnderEachCommand) {
    const ToolRun top = RunTool({"--help"}, Deadline(30s), {{"COLUMNS=80"}});
    ASSERT_EQ(top.code, 0) << top.err;
    EXPECT_LT(std::count(top.out.begin(), top.out.end(), '\n'), 30) << top.out;
    for (const char* command : {"demo", "scale", "probe", "scan", "send", "listen", "scales", "watch"}) {
        const ToolRun run = RunTool({command, "--help"}, Deadline(30s), {{"COLUMNS=80"}});
        ASSERT_EQ(run.code, 0) << run.err;
        for (const char* option : {"--json", "--log FILE", "--shop FILE", "XDG_CONFIG_HOME"})
            EXPECT_NE(run.out.find(option), std::string::npos) << command << ": " << option << " in:\n" << run.out;
        for (const char* internal : {"INT in [", "UINT", "TEXT:", "=3", "=1000"})
            EXPECT_EQ(run.out.find(internal), std::string::npos) << command << ": " << internal << " in:\n" << run.out;
    }
}

// Colour only on a terminal, and never under NO_COLOR.
struct ColourCase {
    bool terminal;
    const char* noColour;  // null: not set
    bool coloured;
};

void PrintTo(const ColourCase& c, std::ostream* os) {
    *os << (c.terminal ? "terminal" : "pipe");
    if (c.noColour) *os << (c.noColour[0] ? ", NO_COLOR set" : ", NO_COLOR empty");
}

class ToolsColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ToolsColour, OnlyOnATerminalWithoutNoColor) {
    const ColourCase& c = GetParam();
    ClosedPort closed;  // an unreachable row, which is shown in colour
    ToolOptions options;
    options.terminal = c.terminal;
    options.env = {"TERM=xterm", c.noColour ? std::string("NO_COLOR=") + c.noColour : std::string("NO_COLOR")};
    const ToolRun run = RunTool({"probe", "127.0.0.1:" + std::to_string(closed.Port())}, Deadline(30s), options);
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("127.0.0.1"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\033') != std::string::npos, c.coloured) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Table, ToolsColour,
                         ::testing::Values(ColourCase{false, nullptr, false}, ColourCase{true, nullptr, true},
                                           ColourCase{true, "1", false}, ColourCase{true, "", true}),
                         CaseName{});

}  // namespace
}  // namespace vemtest
