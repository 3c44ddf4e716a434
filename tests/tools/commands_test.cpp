// Each command's happy path and outcomes through the built binary, against
// scales on loopback, and `listen` with `scale --connect` against each other.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/hex.h"
#include "support/case_name.h"
#include "support/kit.h"
#include "support/test_time.h"
#include "tool_process.h"

namespace vemtest {
namespace {

using nlohmann::json;

constexpr int kFailed = 1;
constexpr int kNoConnection = 3;

// As the tool's JSON lines carry bytes (demo_test pins that form by its letters).
std::string Hex(const std::string& bytes) { return vemkit::ToHex(bytes, {true, '\0'}); }

// Whether this machine lets the library send ICMP echo requests at all.
bool IcmpAvailable() {
    for (const int type : {SOCK_RAW, SOCK_DGRAM}) {
        const int fd = socket(AF_INET, type, IPPROTO_ICMP);
        if (fd >= 0) {
            close(fd);
            return true;
        }
    }
    return false;
}

// A plain TCP client of the tool's simulated scale.
class Client {
public:
    bool Connect(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = vemkit::Ipv4("127.0.0.1", port);
        return connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    bool Send(const std::string& bytes) {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads until `size` bytes came, the other side closed, or the time passed.
    std::string Read(std::size_t size, Ms timeout) {
        std::string got;
        const auto deadline = Clock::now() + timeout;
        while (got.size() < size && Clock::now() < deadline) {
            if (!Readable(deadline)) break;
            char buffer[256];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    // True when the other side closed the connection within the time.
    bool WaitForClose(Ms timeout) {
        const auto deadline = Clock::now() + timeout;
        char byte;
        while (Readable(deadline)) {
            const ssize_t n = recv(fd_, &byte, 1, 0);
            if (n <= 0) return true;
        }
        return false;
    }

private:
    bool Readable(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
        pollfd wait{fd_, POLLIN, 0};
        return left > 0 && poll(&wait, 1, static_cast<int>(left)) == 1;
    }
    int fd_ = -1;
};

// ---- probe -------------------------------------------------------------

class ToolsProbe : public ::testing::TestWithParam<bool> {};

TEST_P(ToolsProbe, OneRowPerAddressAndExitCodeByVerdict) {
    const bool multi = GetParam();
    auto scale = ScriptedScale::Listen("127.0.0.1");
    ClosedPort closed("127.0.0.2");
    const std::string reachable = At("127.0.0.1", scale->Port());
    const std::string refused = At("127.0.0.2", closed.Port());
    std::vector<std::string> args = {"probe", "--json", reachable, refused};
    if (multi) args.push_back("--multi");

    const ToolRun run = RunTool(args, Deadline(30s));
    EXPECT_EQ(run.code, kFailed) << run.out << run.err;
    const std::vector<json> lines = JsonLines(run.out);
    const json yes = {{"event", "probe"}, {"address", "127.0.0.1"}, {"port", scale->Port()}, {"reachable", true}};
    const json no = {{"event", "probe"}, {"address", "127.0.0.2"}, {"port", closed.Port()}, {"reachable", false}};
    EXPECT_EQ(CountMatching(lines, yes), 1) << run.out;
    EXPECT_EQ(CountMatching(lines, no), 1) << run.out;
    // What the multi-probe registered was deleted again.
    EXPECT_EQ(run.err.find("remain registered"), std::string::npos) << run.err;

    const ToolRun alone = RunTool(multi ? std::vector<std::string>{"probe", "--multi", reachable}
                                        : std::vector<std::string>{"probe", reachable},
                                  Deadline(30s));
    EXPECT_EQ(alone.code, 0) << alone.out << alone.err;
    EXPECT_NE(alone.out.find("127.0.0.1        " + std::to_string(scale->Port())), std::string::npos) << alone.out;
}

INSTANTIATE_TEST_SUITE_P(EachAndMulti, ToolsProbe, ::testing::Values(false, true), [](const auto& info) { return std::string(info.param ? "Multi" : "Each"); });

// A zero-padded address is taken and means its decimal parts: 010 is 10, not 8.
TEST(ToolsProbe, APaddedAddressIsTakenAsDecimal) {
    auto scale = ScriptedScale::Listen("127.0.0.10");
    const ToolRun run = RunTool({"probe", "--json", At("127.0.0.010", scale->Port())}, Deadline(30s));
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    const json yes = {{"event", "probe"}, {"address", "127.0.0.010"}, {"port", scale->Port()}, {"reachable", true}};
    EXPECT_EQ(CountMatching(JsonLines(run.out), yes), 1) << run.out;
}

// Addresses are probed at the same time: silent ones share one probe's
// second instead of taking one second each.
TEST(ToolsProbe, SilentAddressesShareTheirWait) {
    std::vector<std::unique_ptr<SilentHost>> hosts;
    std::vector<std::string> args = {"probe"};
    for (int i = 1; i <= 8; ++i) {
        const std::string address = "127.0.0." + std::to_string(i);
        hosts.push_back(std::make_unique<SilentHost>(address));
        args.push_back(At(address, hosts.back()->Port()));
    }
    const auto start = Clock::now();
    const ToolRun run = RunTool(args, Deadline(30s));
    const auto took = std::chrono::duration_cast<Ms>(Clock::now() - start);
    EXPECT_EQ(run.code, kFailed) << run.out << run.err;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 10) << run.out;  // a heading, 8 rows, the summary
    // One after another takes at least 8 s; together about 1 s and the start-up.
    EXPECT_LT(took, Deadline(6000ms, 7500ms));
}

TEST(ToolsProbe, WithoutAPortByIcmpEcho) {
    if (!IcmpAvailable()) GTEST_SKIP() << "no raw or datagram ICMP socket on this machine";
    const ToolRun run = RunTool({"probe", "--json", "--count", "1", "127.0.0.1"}, Deadline(30s));
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    const json reached = {{"event", "probe"}, {"by", "icmp"}, {"port", nullptr}, {"reachable", true}};
    EXPECT_EQ(CountMatching(JsonLines(run.out), reached), 1) << run.out;
}

// ---- send --------------------------------------------------------------

struct SendCase {
    std::vector<std::string> data;  // DATA, and --hex when it is hex; "@FILE" names the file below
    std::string bytes;              // what the scale must get
    std::optional<std::string> input{};  // standard input
    std::string file{};                  // the file's bytes
};

void PrintTo(const SendCase& c, std::ostream* os) {
    // Quoted: a backslash at the end of a test name reads to CTest as an escape.
    for (std::size_t i = 0; i < c.data.size(); ++i) *os << (i ? " " : "") << "'" << c.data[i] << "'";
    if (c.input) *os << " from standard input";
}

class ToolsSendAnswered : public ::testing::TestWithParam<SendCase> {};

TEST_P(ToolsSendAnswered, TheScaleGetsTheBytesAndTheAnswerIsPrinted) {
    const SendCase& c = GetParam();
    auto scale = ScriptedScale::Listen("127.0.0.1");
    const std::string answer = "ST,GS,+001.250kg\r\n";
    scale->SetBehaviour(Behaviour::Answer, answer);
    std::vector<std::string> args = {"send", "--json", At("127.0.0.1", scale->Port())};
    const std::string path = ::testing::TempDir() + "vemtcp-data-" + std::to_string(getpid());
    for (const std::string& data : c.data) args.push_back(data == "@FILE" ? "@" + path : data);
    if (!c.file.empty()) std::ofstream(path, std::ios::binary) << c.file;
    ToolOptions options;
    options.input = c.input;

    const ToolRun run = RunTool(args, Deadline(30s), options);
    std::remove(path.c_str());
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(scale->Received(), c.bytes);
    const std::vector<json> lines = JsonLines(run.out);
    EXPECT_EQ(CountMatching(lines, {{"event", "received"}, {"hex", Hex(answer)}, {"length", answer.size()}}), 1) << run.out;
    EXPECT_EQ(CountMatching(lines, {{"event", "state"}, {"text", "Retry"}}), 0) << "an answered send was repeated";
    // Disconnected and deleted before it ended.
    EXPECT_EQ(CountMatching(lines, {{"event", "call"}, {"call", "DeleteSocketInfo"}, {"result", 1}}), 1) << run.out;
    EXPECT_TRUE(scale->WaitForEnded(2, Deadline(5000ms)));  // the probe's connection and the exchange's
}

INSTANTIATE_TEST_SUITE_P(Data, ToolsSendAnswered,
                         ::testing::Values(SendCase{{"W"}, "W"},
                                           SendCase{{"W\\r\\n\\x02\\\\"}, "W\r\n\x02\\"},
                                           SendCase{{"02 57 0d 0A 00 ff", "--hex"},
                                                    std::string("\x02W\r\n\x00\xFF", 6)},
                                           // As they are: no escapes read in them.
                                           SendCase{{"-"}, std::string("W\\r\0\n", 5), std::string("W\\r\0\n", 5)},
                                           SendCase{{"@FILE"}, std::string("\x02W\x03", 3), std::nullopt, "\x02W\x03"},
                                           SendCase{{"@FILE", "--hex"}, "W\r\n", std::nullopt, "57 0d 0a\n"}),
    CaseName{});

struct SilentCase {
    int retry;
    int retries;    // "Retry" reports
    bool over;      // "Retry Over" reported
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << "--retry " << c.retry; }

class ToolsSendUnanswered : public ::testing::TestWithParam<SilentCase> {};

TEST_P(ToolsSendUnanswered, RetriesThenExitCode1) {
    const SilentCase& c = GetParam();
    auto scale = ScriptedScale::Listen("127.0.0.1");
    scale->SetBehaviour(Behaviour::Silent);
    const ToolRun run = RunTool({"send", "--json", At("127.0.0.1", scale->Port()), "W01", "--timeout", "200",
                                 "--retry", std::to_string(c.retry)},
                                Deadline(30s));
    EXPECT_EQ(run.code, kFailed) << run.out << run.err;
    EXPECT_NE(run.err.find("no answer"), std::string::npos) << run.err;
    const std::vector<json> lines = JsonLines(run.out);
    EXPECT_EQ(CountMatching(lines, {{"event", "state"}, {"text", "Retry"}}), c.retries) << run.out;
    EXPECT_EQ(CountMatching(lines, {{"event", "state"}, {"text", "Retry Over"}}), c.over ? 1 : 0) << run.out;
    std::string copies;
    for (int i = 0; i <= c.retry; ++i) copies += "W01";
    EXPECT_EQ(scale->Received(), copies);
}

INSTANTIATE_TEST_SUITE_P(RetryCounts, ToolsSendUnanswered,
                         ::testing::Values(SilentCase{2, 2, true},
                                           // No re-sends: the library runs no timer and the tool waits itself.
                                           SilentCase{0, 0, false}),
                         CaseName{});

// A scale that hangs up: the close is an event of the timeline (the library
// reports it to a client opted in), and its line still reaches a debug
// output the technician asked for.
TEST(ToolsSend, AScaleThatClosesIsShownAsAnEvent) {
    auto scale = ScriptedScale::Listen("127.0.0.1");
    scale->SetBehaviour(Behaviour::CloseOnReceive);
    const std::string at = At("127.0.0.1", scale->Port());
    const std::string own = ::testing::TempDir() + "vemtcp-debug-" + std::to_string(getpid()) + ".txt";
    std::remove(own.c_str());
    for (const bool ownOutput : {false, true}) {
        SCOPED_TRACE(ownOutput ? "VEMTCPIP_DEBUG_OUTPUT set" : "VEMTCPIP_DEBUG_OUTPUT unset");
        ToolOptions options;
        options.env = {ownOutput ? "VEMTCPIP_DEBUG_OUTPUT=" + own : "VEMTCPIP_DEBUG_OUTPUT"};
        const ToolRun run =
            RunTool({"send", "--json", at, "W", "--timeout", "200", "--retry", "1"}, Deadline(30s), options);
        EXPECT_EQ(run.code, kFailed) << run.out << run.err;
        const std::vector<json> lines = JsonLines(run.out);
        EXPECT_EQ(CountMatching(lines, {{"event", "closed"}, {"text", "closed by the scale"}, {"ip", "127.0.0.1"},
                                        {"port", scale->Port()}}),
                  1)
            << run.out;
        EXPECT_NE(run.err.find("the scale closed the connection"), std::string::npos) << run.err;
    }
    std::ostringstream written;
    written << std::ifstream(own).rdbuf();
    EXPECT_TRUE(Has(written.str(), "CBSDSocket::RecvThreadProc " + at + ": closed by the scale")) << written.str();
    std::remove(own.c_str());
}

// Data typed at a terminal: the tool says how to end it, one Ctrl-D does
// (after text on the line too), Ctrl-C gives up; the terminal stays as found.
TEST(ToolsSend, TypedDataEndsWithOneCtrlD) {
    struct Typed {
        const char* name;
        std::string keys;
        std::string received;
        int code;
    };
    for (const Typed& c : {Typed{"after text", "W\x04", "W", 0}, Typed{"on its own line", "W\r\x04", "W\n", 0},
                           Typed{"after two lines", "S\rW\r\x04", "S\nW\n", 0},
                           Typed{"Ctrl-C", "W\x03", "", 128 + SIGINT}}) {
        auto scale = ScriptedScale::Listen("127.0.0.1");
        scale->SetBehaviour(Behaviour::Answer, "OK");
        ToolOptions options;
        options.terminal = true;
        options.keyboard = true;
        options.errOnTerminal = true;
        options.columns = 80;
        options.rows = 24;
        auto send = ToolProcess::Start({"send", At("127.0.0.1", scale->Port()), "-", "--retry", "0"}, options);
        ASSERT_NE(send, nullptr);
        ASSERT_TRUE(send->WaitForOut([](const std::string& out) { return Has(out, "then Ctrl-D to end it"); },
                                     Deadline(10s)))
            << c.name << ": " << send->Out();
        send->Type(c.keys);
        EXPECT_EQ(send->Wait(Deadline(10s)), c.code) << c.name << ": " << send->Out();
        if (c.code == 0) {
            EXPECT_TRUE(scale->WaitForReceived(c.received.size(), Deadline(10000ms))) << c.name;
        }
        EXPECT_EQ(scale->Received(), c.received) << c.name;
        EXPECT_EQ(SettingsDiffer(*send->FoundSettings(), *send->Settings()), "") << c.name;
    }
}

TEST(ToolsSend, UnreachableScaleGivesExitCode3) {
    ClosedPort closed("127.0.0.1");
    const ToolRun run = RunTool({"send", At("127.0.0.1", closed.Port()), "W"}, Deadline(30s));
    EXPECT_EQ(run.code, kNoConnection) << run.out << run.err;
    EXPECT_NE(run.err.find("is not reachable"), std::string::npos) << run.err;
}

TEST(ToolsSend, DatagramScaleAnswers) {
    if (!IcmpAvailable()) GTEST_SKIP() << "a UDP endpoint is registered after an ICMP echo probe, unavailable here";
    auto scale = ScriptedScale::Listen("127.0.0.1", 0, true);
    scale->SetBehaviour(Behaviour::Answer, "UDP-OK");
    const ToolRun run = RunTool({"send", "--json", "--udp", At("127.0.0.1", scale->Port()), "W"}, Deadline(30s));
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(scale->Received(), "W");
    EXPECT_EQ(CountMatching(JsonLines(run.out), {{"event", "received"}, {"hex", Hex("UDP-OK")}}), 1) << run.out;
}


// A block longer than the line wraps to the width as hexdump lines, the
// first 64 bytes unless --full asks for every one; JSON carries it whole.
TEST(ToolsSend, ALongBlockWrapsToTheWidthAndFullShowsEveryByte) {
    std::string block;
    for (int i = 0; i < 204; ++i) block += static_cast<char>('A' + i % 26);
    auto scale = ScriptedScale::Listen("127.0.0.1");
    scale->SetBehaviour(Behaviour::Answer, block);
    const std::string at = At("127.0.0.1", scale->Port());
    for (const unsigned width : {80u, 40u}) {
        for (const bool full : {false, true}) {
            std::vector<std::string> args = {"send", at, "W"};
            if (full) args.insert(args.begin(), "--full");
            const ToolRun run = RunTool(args, Deadline(30s), {{"COLUMNS=" + std::to_string(width)}});
            ASSERT_EQ(run.code, 0) << run.out << run.err;
            std::istringstream lines(run.out);
            std::string dumped;  // the printable column of the hexdump lines
            for (std::string line; std::getline(lines, line);) {
                EXPECT_LE(line.size(), width) << line;
                if (line.rfind("    0", 0) == 0) dumped += line.substr(line.rfind(' ') + 1);
            }
            // Words may wrap onto the next line at 40 columns.
            std::string words;
            std::istringstream in(run.out);
            for (std::string word; in >> word;) words += word + " ";
            EXPECT_TRUE(Has(words, "received 204 bytes")) << run.out;
            if (full) {
                EXPECT_EQ(dumped, block) << run.out;
                EXPECT_FALSE(Has(run.out, "more bytes")) << run.out;
            } else {
                EXPECT_EQ(dumped, block.substr(0, 64)) << run.out;
                EXPECT_TRUE(Has(words, "140 more bytes (--full shows every byte)")) << run.out;
            }
        }
    }
    const ToolRun json = RunTool({"--json", "send", at, "W"}, Deadline(30s));
    EXPECT_EQ(CountMatching(JsonLines(json.out), {{"event", "received"}, {"text", block}, {"length", 204}}), 1)
        << json.out;
}

// ---- scale -------------------------------------------------------------

// Starts `vemtcp scale --json` with the flags and reads back its port.
std::unique_ptr<ToolProcess> StartScale(const std::vector<std::string>& flags, uint16_t& port) {
    std::vector<std::string> args = {"scale", "--json", "127.0.0.1:0"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto process = ToolProcess::Start(args);
    if (!process) return nullptr;
    const auto listening = process->WaitForJson({{"event", "listening"}}, Deadline(20s));
    port = listening ? listening->value("port", uint16_t{0}) : 0;
    return process;
}

struct ScaleCase {
    std::vector<std::string> flags;
    std::vector<std::pair<std::string, std::string>> exchanges;  // sent, answer expected
    bool closes;  // the scale closes the connection after the last exchange
};

void PrintTo(const ScaleCase& c, std::ostream* os) {
    if (c.flags.empty()) *os << "no flags";
    for (std::size_t i = 0; i < c.flags.size(); ++i) *os << (i ? " " : "") << c.flags[i];
}

class ToolsScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(ToolsScale, AnswersAsToldAndStopsOnSigterm) {
    const ScaleCase& c = GetParam();
    uint16_t port = 0;
    auto scale = StartScale(c.flags, port);
    ASSERT_NE(scale, nullptr);
    ASSERT_NE(port, 0) << scale->Out() << scale->Err();

    Client client;
    ASSERT_TRUE(client.Connect(port));
    for (const auto& [sent, answer] : c.exchanges) {
        ASSERT_TRUE(client.Send(sent));
        ASSERT_TRUE(scale->WaitForJson({{"event", "received"}, {"hex", Hex(sent)}}, Deadline(10s))) << scale->Out();
        if (!answer.empty()) {
            EXPECT_EQ(client.Read(answer.size(), Deadline(10s)), answer);
            EXPECT_TRUE(scale->WaitForJson({{"event", "sent"}, {"hex", Hex(answer)}}, Deadline(10s))) << scale->Out();
        }
    }
    if (c.closes) {
        EXPECT_TRUE(client.WaitForClose(Deadline(10s)));
    } else {
        // Nothing more comes and the connection stays: a bounded look.
        EXPECT_EQ(client.Read(1, 300ms), "");
    }

    scale->Signal(SIGTERM);
    EXPECT_EQ(scale->Wait(Deadline(20s)), 128 + SIGTERM) << scale->Out() << scale->Err();
    EXPECT_FALSE(SanitizerReported(scale->Err())) << scale->Err();
}

INSTANTIATE_TEST_SUITE_P(
    Behaviours, ToolsScale,
    ::testing::Values(ScaleCase{{}, {{"W", ""}}, false},  // it answers only what it is told to
                      ScaleCase{{"--echo"}, {{"W", "W"}, {"abc", "abc"}}, false},
                      ScaleCase{{"--answer", "ST,GS,1.0kg\\r\\n"}, {{"W", "ST,GS,1.0kg\r\n"}}, false},
                      ScaleCase{{"--answer", "06", "--hex"}, {{"W", "\x06"}}, false},
                      ScaleCase{{"--silent"}, {{"W", ""}}, false},
                      ScaleCase{{"--answer", "OK", "--close-after", "2"}, {{"A", "OK"}, {"B", "OK"}}, true}),
    CaseName{});

// As a real scale: no server there, it tries again until stopped.
TEST(ToolsScale, ConnectToNothingKeepsTryingUntilStopped) {
    ClosedPort closed("127.0.0.1");
    auto scale = ToolProcess::Start({"scale", "--json", "--connect", At("127.0.0.1", closed.Port())});
    ASSERT_NE(scale, nullptr);
    const auto second = scale->WaitForJson({{"event", "cannot connect"}, {"attempt", 2}}, Deadline(20s));
    ASSERT_TRUE(second) << scale->Out() << scale->Err();
    EXPECT_TRUE(Has(second->value("reason", ""), "Connection refused")) << *second;
    scale->Signal(SIGINT);
    EXPECT_EQ(scale->Wait(Deadline(20s)), 128 + SIGINT) << scale->Err();
}

// The line stands alone, uncoloured also on a terminal, as `grep '^listening'` wants it.
TEST(ToolsScale, TheListeningLineStandsAloneOnItsLine) {
    for (const bool terminal : {false, true}) {
        ToolOptions options;
        options.terminal = terminal;
        options.columns = 80;
        options.rows = 24;
        auto scale = ToolProcess::Start({"scale", "127.0.0.1:0", "--answer", "OK"}, options);
        ASSERT_NE(scale, nullptr);
        std::string line;
        EXPECT_TRUE(scale->WaitForOut(
            [&](const std::string& out) {
                const std::size_t at = out.find("listening");
                const std::size_t end = out.find('\n', at);
                if (at == std::string::npos || end == std::string::npos) return false;
                line = out.substr(at == 0 ? 0 : out.rfind('\n', at) + 1, end - (at == 0 ? 0 : out.rfind('\n', at) + 1));
                return true;
            },
            Deadline(20s)))
            << scale->Out();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string prefix = "listening on 127.0.0.1:";
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << "terminal " << terminal << ": '" << line << "'";
        EXPECT_EQ(line.find_first_not_of("0123456789", prefix.size()), std::string::npos) << line;
        scale->Signal(SIGTERM);
        EXPECT_EQ(scale->Wait(Deadline(20s)), 128 + SIGTERM);
    }
}

// A script waits for this line before it talks to the scale.
TEST(ToolsScale, SaysWhereItListensOnceItDoes) {
    auto scale = ToolProcess::Start({"scale", "127.0.0.1:0"});
    ASSERT_NE(scale, nullptr);
    std::string port;
    ASSERT_TRUE(scale->WaitForOut(
        [&](const std::string& out) {
            const std::size_t at = out.find("listening on 127.0.0.1:");
            const std::size_t end = out.find('\n', at);
            if (at == std::string::npos || end == std::string::npos) return false;
            port = out.substr(at + 23, end - at - 23);
            return true;
        },
        Deadline(20s)))
        << scale->Out();
    Client client;
    EXPECT_TRUE(client.Connect(static_cast<uint16_t>(std::stoi(port)))) << port;
    scale->Signal(SIGTERM);
    EXPECT_EQ(scale->Wait(Deadline(20s)), 128 + SIGTERM);
}

// ---- listen ------------------------------------------------------------

std::unique_ptr<ToolProcess> StartListen(const std::string& address, uint16_t& port) {
    auto process = ToolProcess::Start({"listen", "--json", address + ":0", "--answer", "ACK"});
    if (!process) return nullptr;
    const auto listening = process->WaitForJson({{"event", "listening"}}, Deadline(20s));
    port = listening ? listening->value("port", uint16_t{0}) : 0;
    return process;
}

class ToolsListen : public ::testing::TestWithParam<int> {};

TEST_P(ToolsListen, PrintsScalesAndBlocksAnswersAndStopsCleanlyOnSignal) {
    uint16_t port = 0;
    auto listen = StartListen("127.0.0.3", port);
    ASSERT_NE(listen, nullptr);
    ASSERT_NE(port, 0) << listen->Out() << listen->Err();

    auto scale = ScriptedScale::ConnectTo("127.0.0.3", port, "127.0.0.5");
    ASSERT_NE(scale, nullptr);
    const std::string peer = At("127.0.0.5", scale->Port());
    EXPECT_TRUE(listen->WaitForJson({{"event", "state"}, {"code", 12}, {"text", peer}}, Deadline(10s)))
        << listen->Out();
    ASSERT_TRUE(scale->Send("ST,NT,+000.500kg\r\n"));
    EXPECT_TRUE(listen->WaitForJson(
        {{"event", "received"}, {"ip", "127.0.0.5"}, {"comm_type", 7}, {"hex", Hex("ST,NT,+000.500kg\r\n")}},
        Deadline(10s)))
        << listen->Out();
    EXPECT_TRUE(scale->WaitForReceived(3, Deadline(10000ms)));
    EXPECT_EQ(scale->Received(), "ACK");

    listen->Signal(GetParam());
    // As a shell reports the signal that ended it: 128 + its number.
    EXPECT_EQ(listen->Wait(Deadline(20s)), 128 + GetParam()) << listen->Out() << listen->Err();
    EXPECT_FALSE(SanitizerReported(listen->Err())) << listen->Err();
    const std::vector<json> lines = JsonLines(listen->Out());
    EXPECT_EQ(CountMatching(lines, {{"event", "call"}, {"call", "Disconnect"}, {"result", 1}}), 1) << listen->Out();
    EXPECT_EQ(CountMatching(lines, {{"event", "call"}, {"call", "DeleteSocketInfo"}, {"result", 1}}), 1) << listen->Out();
    EXPECT_EQ(CountMatching(lines, {{"event", "stopped"}}), 1) << listen->Out();
    EXPECT_TRUE(scale->WaitForEnded(1, Deadline(10000ms))) << "the scale's connection outlived the server";
}

INSTANTIATE_TEST_SUITE_P(Signals, ToolsListen, ::testing::Values(SIGINT, SIGTERM), [](const auto& info) { return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM"); });

TEST(ToolsListen, OnAPortInUseGivesExitCode3) {
    auto holder = ScriptedScale::Listen("127.0.0.1");
    const ToolRun run = RunTool({"listen", At("127.0.0.1", holder->Port())}, Deadline(30s));
    EXPECT_EQ(run.code, kNoConnection) << run.out << run.err;
    EXPECT_NE(run.err.find("cannot listen"), std::string::npos) << run.err;
}

// ---- listen and scale --connect against each other ----------------------

// Only what each is told to answer: no ping-pong between them. The scale
// outlives its server and connects again when one is back.
TEST(ToolsListenAndScale, ExchangeAndTheScaleReconnectsWhenTheServerIsBack) {
    uint16_t port = 0;
    auto listen = StartListen("127.0.0.3", port);
    ASSERT_NE(listen, nullptr);
    ASSERT_NE(port, 0) << listen->Out() << listen->Err();

    auto scale = ToolProcess::Start({"scale", "--json", "--connect", At("127.0.0.3", port), "--from", "127.0.0.6",
                                     "--send", "HELLO"});
    ASSERT_NE(scale, nullptr);
    EXPECT_TRUE(listen->WaitForJson({{"event", "state"}, {"code", 12}}, Deadline(10s))) << listen->Out();
    EXPECT_TRUE(listen->WaitForJson({{"event", "received"}, {"ip", "127.0.0.6"}, {"hex", Hex("HELLO")}}, Deadline(10s)))
        << listen->Out();
    EXPECT_TRUE(scale->WaitForJson({{"event", "received"}, {"hex", Hex("ACK")}}, Deadline(10s))) << scale->Out();
    // The scale does not answer the ACK, so the server gets nothing more.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(CountMatching(JsonLines(listen->Out()), {{"event", "received"}}), 1) << listen->Out();

    listen->Signal(SIGTERM);
    EXPECT_EQ(listen->Wait(Deadline(20s)), 128 + SIGTERM) << listen->Out() << listen->Err();
    EXPECT_TRUE(scale->WaitForJson({{"event", "closed"}}, Deadline(10s))) << scale->Out();

    // A server on the same port again: the scale is back, greeting it.
    auto again = ToolProcess::Start({"listen", "--json", At("127.0.0.3", port)});
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->WaitForJson({{"event", "received"}, {"hex", Hex("HELLO")}}, Deadline(20s)))
        << again->Out() << again->Err() << scale->Out();
    scale->Signal(SIGTERM);
    EXPECT_EQ(scale->Wait(Deadline(20s)), 128 + SIGTERM) << scale->Out() << scale->Err();
    again->Signal(SIGTERM);
    EXPECT_EQ(again->Wait(Deadline(20s)), 128 + SIGTERM);
    EXPECT_FALSE(SanitizerReported(listen->Err() + scale->Err() + again->Err()));
}

}  // namespace
}  // namespace vemtest
