// vemtcp send: one exchange with a scale as a host makes it, with the
// library's answer time-out and re-sends doing the waiting.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "answer_rule.h"
#include "cli_args.h"
#include "commands.h"
#include "debug_lines.h"
#include "host_log.h"
#include "probe_pool.h"
#include "records.h"
#include "shop.h"
#include "system_reason.h"

namespace vemtcp {

namespace {

struct SendCommand {
    std::string target;
    std::string data;
    unsigned timeout = 1000;
    unsigned retry = 3;
    bool udp = false;
    bool hex = false;  // read only by the check after the parse
    AnswerOptions answerOptions;
    AnswerRule rule;  // resolved by the check
};

using namespace std::chrono_literals;

constexpr uint16_t kId = 1;
bool IsMine(const LibraryEvent& event) { return event.id == kId; }

// AddSocketInfo probes first, which may take its second: Ctrl-C abandons it
// with the process rather than waiting.
int Registered(const SOCKET_INFO& info, Printer& printer) {
    const std::optional<int> added = Abandonable([info] { return AddSocketInfo(info); });
    printer.Status({});
    if (!added) {
        ErrorLine("interrupted");
        LeaveNow(StoppedExit());
    }
    return *added;
}

// A question to the system that may take its second (a silent host), given
// up with the process on a stop.
std::string AskedAbandonably(std::function<std::string()> ask, Printer& printer) {
    auto answer = std::make_shared<std::string>();
    const std::optional<int> done = Abandonable([answer, ask = std::move(ask)] {
        *answer = ask();
        return 0;
    });
    if (!done) {
        printer.Status({});
        ErrorLine("interrupted");
        LeaveNow(StoppedExit());
    }
    return *answer;
}

// Why the receive ended, as the technician reads it:
// a datagram to a port where nothing listens comes back as an ICMP "port
// unreachable", which the receive reads as a refusal.
std::string ClosedText(const std::string& reason, bool udp, uint16_t port) {
    if (reason == "closed by the scale") return "the scale closed the connection";
    if (udp && reason.find("refused") != std::string::npos)
        return "refused: nothing takes datagrams on UDP port " + std::to_string(port) +
               " (ICMP port unreachable came back)";
    return "the library's " + reason;
}

// After the first block: the rest of the answer by the rule, within one more
// time-out; then the whole answer, checked against --expect.
int WholeAnswer(const SendCommand& command, const std::string& label, Printer& printer, std::mutex& joinedMutex,
                const JoinedAnswer& joined) {
    HostLog& log = HostLog::Instance();
    const auto limit = std::chrono::milliseconds(command.timeout);
    const auto copy = [&] {
        const std::lock_guard<std::mutex> lock(joinedMutex);
        return joined;
    };
    JoinedAnswer got = copy();
    AnswerVerdict verdict;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        verdict = Judge(command.rule, got, limit, now);
        if (verdict.state != AnswerVerdict::State::Waiting) break;
        printer.Status("waiting for the rest of the answer (" + command.rule.Describe() + "): " +
                       std::to_string(got.bytes.size()) + " bytes in " + std::to_string(got.blocks) +
                       (got.blocks == 1 ? " block" : " blocks"));
        const std::size_t seen = got.blocks;
        const auto slice = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(verdict.until - now) + 1ms, 100ms);
        if (log.WaitFor([&](const auto&) { return copy().blocks > seen; }, slice) == WaitResult::Stopped) {
            printer.Status({});
            ErrorLine("interrupted");
            return StoppedExit();
        }
        got = copy();
    }
    printer.Status({});
    nlohmann::json fields = {{"blocks", got.blocks}, {"whole", command.rule.Describe()}};
    if (verdict.state == AnswerVerdict::State::Unended) {
        fields["timeout_ms"] = command.timeout;
        printer.Emit({label, "incomplete answer", "not whole " + std::to_string(command.timeout) + " ms after its first block",
                      got.bytes, fields, Tone::Bad, {}});
        ErrorLine("incomplete answer from " + command.target + ": no end (" + command.rule.Describe() + ") within " +
                  std::to_string(command.timeout) + " ms of its first block");
        return kExitFailed;
    }
    const std::string answer = got.bytes.substr(0, verdict.end);
    if (verdict.end < got.bytes.size()) fields["after_bytes"] = got.bytes.size() - verdict.end;
    const bool expected = command.rule.Expected(answer);
    if (!command.rule.expectText.empty()) {
        fields["expect"] = command.rule.expectText;
        fields["expected"] = expected;
    }
    // The whole answer is shown once more only where it is not the one block already shown.
    const bool shown = got.blocks == 1 && verdict.end == got.bytes.size() && command.rule.expectText.empty();
    printer.Emit({label, expected ? "answered" : "wrong answer",
                  expected ? "" : "does not match " + command.rule.expectText,
                  shown ? std::nullopt : std::optional<std::string>(answer), fields, expected ? Tone::Good : Tone::Bad, {}});
    if (!expected) {
        ErrorLine("wrong answer from " + command.target + ": it does not match '" + command.rule.expectText + "'");
        return kExitFailed;
    }
    return kExitOk;
}

int RunSend(const SendCommand& command, Printer& printer) {
    // Before the library's first line: why a receive failed is told only there.
    ReadLibraryDebugLines();
    const Target target = ParseTarget(command.target);
    const std::string label = "client " + Described(target.address, target.port);
    printer.Name(ShopNameOf(target.address, target.port));
    HostLog& log = HostLog::Instance();
    // The answer's blocks as they come, with their times, on the library's receive thread.
    std::mutex joinedMutex;
    JoinedAnswer joined;
    const ReporterScope reporting([&](const LibraryEvent& event) {
        if (IsMine(event) && event.kind == LibraryEvent::Kind::Received) {
            const std::lock_guard<std::mutex> lock(joinedMutex);
            joined.Add(event.bytes, std::chrono::steady_clock::now());
        }
        PrintLibraryEvent(printer, label, event);
    });

    const SOCKET_INFO info = ClientRecord(target.address, target.port, kId, static_cast<uint16_t>(command.timeout),
                                          static_cast<uint16_t>(command.retry), command.udp);
    // The library registers a new client only after a probe. Its TCP probe
    // says nothing about a UDP scale, so that one is registered with port 0,
    // which probes by ICMP echo, and then given its port.
    int added = 1;
    if (command.udp) {
        // Without the privilege the library's echo probe reads as "no answer".
        const std::string refusal = IcmpRefusal();
        if (!refusal.empty()) {
            ErrorLine(IcmpCannotProbe(refusal));
            return kExitCannotProbe;
        }
        SOCKET_INFO echoProbed = info;
        echoProbed.wPort = 0;
        printer.Status("probing " + target.address + " by ICMP echo");
        added = Registered(echoProbed, printer);
        PrintCall(printer, label, "AddSocketInfo", added, added == 1 ? Tone::Plain : Tone::Bad,
                  "port 0: ICMP echo probe");
    }
    if (added == 1) {
        printer.Status("probing " + target.Text() + ", a TCP connection of at most a second");
        added = Registered(info, printer);
        PrintCall(printer, label, "AddSocketInfo", added, added == 1 ? Tone::Plain : Tone::Bad);
    }
    if (added != 1) {
        const std::string refusal =
            command.udp ? std::string()
                        : AskedAbandonably([&] { return ConnectRefusal(target.address, target.port); }, printer);
        ErrorLine(target.Text() + " is not reachable: " +
                  (command.udp ? "no answer to ICMP echo"
                               : refusal.empty() ? "the library's probe failed (it connects now)" : refusal));
        return kExitNoConnection;
    }
    // The endpoint stays connected when the scale hangs up: only this report tells it.
    log.ReportCloses(info);

    const auto finish = [&](int code) {
        const int disconnected = Disconnect(info);
        PrintCall(printer, label, "Disconnect", disconnected);
        const int deleted = DeleteSocketInfo(info);
        PrintCall(printer, label, "DeleteSocketInfo", deleted);
        return code;
    };

    const std::optional<int> connecting = Abandonable([info] { return Connect(info); });
    if (!connecting) {
        ErrorLine("interrupted");
        LeaveNow(StoppedExit());
    }
    const int connected = *connecting;
    PrintCall(printer, label, "Connect", connected, connected == 1 ? Tone::Plain : Tone::Bad);
    if (connected != 1) {
        const std::string refusal =
            AskedAbandonably([&] { return ConnectRefusal(target.address, target.port); }, printer);
        ErrorLine("cannot connect to " + target.Text() + ": " +
                  (refusal.empty() ? "the library's connection failed (it connects now)" : refusal));
        return finish(kExitNoConnection);
    }

    const DATA_INFO data = DataRecord(target.address, VEM_COMM_CLIENT, command.data);
    const int sent = SendData(data);
    PrintCall(printer, label, "SendData", sent, sent < 0 ? Tone::Bad : Tone::Plain);
    if (sent < 0 || (sent == 0 && !command.data.empty())) {
        ErrorLine("cannot send to " + target.Text() + ": " +
                  (sent < 0 ? "the library's send failed (the connection is gone)" : "the library sent nothing"));
        return finish(kExitSendFailed);
    }

    // With a time-out and a retry count the library's timer decides and ends
    // in "Retry Over"; without re-sends nothing does, so the tool waits one
    // time-out itself. The margin covers a loaded machine, not the protocol.
    const bool timerRuns = command.retry > 0;
    const auto waitLimit = timerRuns ? std::chrono::milliseconds(command.timeout * (command.retry + 1ull)) + 5000ms
                                     : std::chrono::milliseconds(command.timeout);
    const auto isAnswer = [](const LibraryEvent& e) { return IsMine(e) && e.kind == LibraryEvent::Kind::Received; };
    // A datagram endpoint's receive that ended (a refusal came back) takes no
    // answer any more: nothing is left to wait for.
    const auto isOver = [&](const LibraryEvent& e) {
        return (IsMine(e) && e.IsState(VEM_STATE_RETRY_OVER)) ||
                      (command.udp && IsMine(e) && e.kind == LibraryEvent::Kind::Closed);
    };
    const auto countIn = [](const std::deque<LibraryEvent>& events, const auto& match) {
        return std::count_if(events.begin(), events.end(), match);
    };
    // In slices, to show on the status line what is awaited and for how long.
    const auto waitStart = std::chrono::steady_clock::now();
    const auto waitEnd = waitStart + waitLimit;
    WaitResult outcome = WaitResult::TimedOut;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= waitEnd) break;
        const long waited =
            static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - waitStart).count());
        const int resent =
            log.Count([](const LibraryEvent& e) { return IsMine(e) && e.IsState(VEM_STATE_RETRY); });
        // The most wanted first: a narrow terminal shows the first parts only.
        std::string status = "waiting for the answer: " + std::to_string(waited) + " ms";
        if (timerRuns)
            status += ", re-send " + std::to_string(resent) + " of " + std::to_string(command.retry) + ", time-out " +
                      std::to_string(command.timeout) + " ms";
        printer.Status(status);
        outcome = log.WaitFor(
            [&](const auto& events) { return countIn(events, isAnswer) + countIn(events, isOver) > 0; },
            std::min(std::chrono::duration_cast<std::chrono::milliseconds>(waitEnd - now), 100ms));
        if (outcome != WaitResult::TimedOut) break;
    }
    printer.Status({});
    if (outcome == WaitResult::Stopped) {
        ErrorLine("interrupted");
        return finish(StoppedExit());
    }
    if (outcome == WaitResult::Met && log.Count(isAnswer) > 0) return finish(WholeAnswer(command, label, printer, joinedMutex, joined));
    const int retries = log.Count([](const LibraryEvent& e) { return IsMine(e) && e.IsState(VEM_STATE_RETRY); });
    printer.Emit({label, "no answer", std::to_string(retries) + (retries == 1 ? " re-send" : " re-sends"),
                  std::nullopt, {{"retries", retries}}, Tone::Bad, {}});
    std::string ended;
    for (const LibraryEvent& e : log.Take())
        if (IsMine(e) && e.kind == LibraryEvent::Kind::Closed) ended = e.text;
    ErrorLine("no answer from " + target.Text() + (ended.empty() ? "" : ": " + ClosedText(ended, command.udp, target.port)));
    return finish(kExitFailed);
}

}  // namespace

Command AddSendCommand(CLI::App& app) {
    auto send = std::make_shared<SendCommand>();
    auto* command = app.add_subcommand(
        "send", "Connect to a scale, send DATA, and print the answer, or the retries and \"Retry Over\". "
                "Exit 0 answered; 1 no answer; 3 not reachable or no connection; 4 the send failed; 5 (--udp) ICMP may "
                "not be used");
    AddTargetArgument(command, send->target, "The scale", 1);
    command->add_option("data", send->data,
                        "What to send; \\r \\n \\t \\0 \\\\ and \\xNN stand for their bytes; - reads the bytes from "
                        "standard input, @FILE from FILE (with --hex: hex text)")
        ->type_name("DATA")
        ->required();
    auto* timeoutOpt = command->add_option("-t,--timeout", send->timeout,
                                           "Answer time-out in milliseconds, 1 to 65535 (default 1000; a named scale: "
                                           "the shop file's)")
        ->type_name("MS")
        ->check(Within(1, 65535));
    auto* retryOpt = command->add_option("--retry", send->retry,
                                         "Re-sends before \"Retry Over\", 0 to 65535 (default 3; a named scale: the "
                                         "shop file's)")
        ->type_name("N")
        ->check(Within(0, 65535));
    command->add_flag("--udp", send->udp,
                      "Use a datagram socket (no re-sends); the address is registered after an ICMP echo probe");
    command->add_flag("--hex", send->hex, "DATA is hex, for instance \"02 57 03\"");
    AddAnswerOptions(command, send->answerOptions, "answer");
    const auto check = [send, timeoutOpt, retryOpt] {
        const ShopScale* scale = nullptr;
        if (!ResolveScale(send->target, "address", &scale)) return false;
        if (scale != nullptr && !*timeoutOpt) send->timeout = scale->timeout;
        if (scale != nullptr && !*retryOpt) send->retry = scale->retries;
        if (!ResolveAnswerRule(send->answerOptions, scale, &send->rule)) return false;
        if (!ReadData(send->hex, "data", send->data)) return false;
        if (send->data.empty()) {
            // The library would send nothing and then wait for an answer to it.
            ErrorLine("data: empty; a scale is sent at least one byte");
            return false;
        }
        return true;
    };
    return {command, check, [send](Printer& printer) { return RunSend(*send, printer); },
            "  vemtcp send 127.0.0.1:4001 'W\\r\\n'\n"
            "  vemtcp send counter-2 'W\\r\\n' --timeout 500 --retry 1\n"
            "  printf 'W\\r\\n' | vemtcp send 127.0.0.1:4001 -",
            "One exchange with a scale: send, then the answer"};
}

}  // namespace vemtcp
