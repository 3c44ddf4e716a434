// vemtcp send: one exchange with a scale as a host makes it, with the
// library's answer time-out and re-sends doing the waiting.
#include <algorithm>
#include <chrono>
#include <memory>

#include "cli_args.h"
#include "commands.h"
#include "host_log.h"
#include "records.h"

namespace vemtcp {

namespace {

struct SendCommand {
    std::string target;
    std::string data;
    unsigned timeout = 1000;
    unsigned retry = 3;
    bool udp = false;
    bool hex = false;  // read only by the check after the parse
};

using namespace std::chrono_literals;

constexpr uint16_t kId = 1;
// After the first block of an answer, further blocks are awaited this long
// after the last one (an answer may come in pieces).
constexpr auto kAnswerQuiet = 200ms;
constexpr auto kAnswerLongest = 2000ms;

bool IsMine(const LibraryEvent& event) { return event.id == kId; }

int RunSend(const SendCommand& command, Printer& printer) {
    const Target target = ParseTarget(command.target);
    const std::string label = "client " + target.Text();
    HostLog& log = HostLog::Instance();
    const ReporterScope reporting([&](const LibraryEvent& event) { PrintLibraryEvent(printer, label, event); });

    const SOCKET_INFO info = ClientRecord(target.address, target.port, kId, static_cast<uint16_t>(command.timeout),
                                          static_cast<uint16_t>(command.retry), command.udp);
    // The library registers a new client only after a probe. Its TCP probe
    // says nothing about a UDP scale, so that one is registered with port 0,
    // which probes by ICMP echo, and then given its port.
    int added = 1;
    if (command.udp) {
        SOCKET_INFO echoProbed = info;
        echoProbed.wPort = 0;
        added = AddSocketInfo(echoProbed);
        PrintCall(printer, label, "AddSocketInfo", added, added == 1 ? Tone::Plain : Tone::Bad,
                  "port 0: ICMP echo probe");
    }
    if (added == 1) {
        added = AddSocketInfo(info);
        PrintCall(printer, label, "AddSocketInfo", added, added == 1 ? Tone::Plain : Tone::Bad);
    }
    if (added != 1) {
        ErrorLine(target.Text() + " is not reachable" +
                  (command.udp ? " (no answer to ICMP echo; raw ICMP may also need privileges)" : ""));
        return kExitNoConnection;
    }

    const auto finish = [&](int code) {
        const int disconnected = Disconnect(info);
        PrintCall(printer, label, "Disconnect", disconnected);
        const int deleted = DeleteSocketInfo(info);
        PrintCall(printer, label, "DeleteSocketInfo", deleted);
        return code;
    };

    const int connected = Connect(info);
    PrintCall(printer, label, "Connect", connected, connected == 1 ? Tone::Plain : Tone::Bad);
    if (connected != 1) {
        ErrorLine("cannot connect to " + target.Text());
        return finish(kExitNoConnection);
    }

    const DATA_INFO data = DataRecord(target.address, VEM_COMM_CLIENT, command.data);
    const int sent = SendData(data);
    PrintCall(printer, label, "SendData", sent, sent < 0 ? Tone::Bad : Tone::Plain);
    if (sent < 0 || (sent == 0 && !command.data.empty())) {
        ErrorLine("the send to " + target.Text() + " failed");
        return finish(kExitSendFailed);
    }

    // With a time-out and a retry count the library's timer decides and ends
    // in "Retry Over"; without re-sends nothing does, so the tool waits one
    // time-out itself. The margin covers a loaded machine, not the protocol.
    const bool timerRuns = command.retry > 0;
    const auto waitLimit = timerRuns ? std::chrono::milliseconds(command.timeout * (command.retry + 1ull)) + 5000ms
                                     : std::chrono::milliseconds(command.timeout);
    const auto isAnswer = [](const LibraryEvent& e) { return IsMine(e) && e.kind == LibraryEvent::Kind::Received; };
    const auto isOver = [](const LibraryEvent& e) { return IsMine(e) && e.IsState(VEM_STATE_RETRY_OVER); };
    const auto countIn = [](const std::deque<LibraryEvent>& events, const auto& match) {
        return std::count_if(events.begin(), events.end(), match);
    };
    const WaitResult outcome = log.WaitFor(
        [&](const auto& events) { return countIn(events, isAnswer) + countIn(events, isOver) > 0; }, waitLimit);
    if (outcome == WaitResult::Stopped) {
        ErrorLine("interrupted");
        return finish(kExitInterrupted);
    }
    if (outcome == WaitResult::Met && log.Count(isAnswer) > 0) {
        // Let the rest of a split answer come in before disconnecting.
        const auto until = std::chrono::steady_clock::now() + kAnswerLongest;
        while (std::chrono::steady_clock::now() < until) {
            const long seen = log.Count(isAnswer);
            if (log.WaitFor([&](const auto& events) { return countIn(events, isAnswer) > seen; }, kAnswerQuiet) !=
                WaitResult::Met)
                break;
        }
        printer.Emit({label, "answered", "", std::nullopt, {}, Tone::Good, {}});
        return finish(kExitOk);
    }
    const int retries = log.Count([](const LibraryEvent& e) { return IsMine(e) && e.IsState(VEM_STATE_RETRY); });
    printer.Emit({label, "no answer", std::to_string(retries) + (retries == 1 ? " re-send" : " re-sends"),
                  std::nullopt, {{"retries", retries}}, Tone::Bad, {}});
    ErrorLine("no answer from " + target.Text());
    return finish(kExitFailed);
}

}  // namespace

Command AddSendCommand(CLI::App& app) {
    auto send = std::make_shared<SendCommand>();
    auto* command = app.add_subcommand(
        "send", "Connect to a scale, send DATA, and print the answer, or the retries and \"Retry Over\". "
                "Exit 0 answered; 1 no answer; 3 not reachable or no connection; 4 the send failed");
    AddTargetArgument(command, send->target, "The scale", 1);
    command->add_option("data", send->data, "What to send; \\r \\n \\t \\0 \\\\ and \\xNN stand for their bytes")
        ->type_name("DATA")
        ->required();
    command->add_option("--timeout", send->timeout, "Answer time-out in milliseconds")
        ->type_name("MS")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    command->add_option("--retry", send->retry, "Re-sends before \"Retry Over\"")
        ->type_name("N")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    command->add_flag("--udp", send->udp,
                      "Use a datagram socket (no re-sends); the address is registered after an ICMP echo probe");
    command->add_flag("--hex", send->hex, "DATA is hex, for instance \"02 57 03\"");
    const auto check = [send] { return DecodeData(send->hex, "data", send->data); };
    return {command, check, [send](Printer& printer) { return RunSend(*send, printer); }};
}

}  // namespace vemtcp
