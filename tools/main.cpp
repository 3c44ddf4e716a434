// vemtcp: the library's demo, a simulated scale, and a technician's commands,
// all through the library's exported functions as any host calls them.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>

#include "cli_args.h"
#include "commands.h"
#include "printer.h"
#include "stop_signal.h"
#include "vemtcpip.h"

namespace {

using namespace vemtcp;

constexpr const char* kExitCodes =
    "Exit codes: 0 done as wanted; 1 not as wanted (no answer, unreachable, a demo step failed); "
    "2 bad arguments; 3 cannot register, connect, bind or listen; 4 the send failed; "
    "130 interrupted.";

// A text argument as bytes: hex digits under --hex, else text with escapes;
// false (and the error line) when it is neither.
bool DecodeText(bool hex, const char* name, std::string& text) {
    const auto bytes = hex ? ParseHex(text) : ParseEscapes(text);
    if (!bytes) {
        ErrorLine(std::string(name) + ": '" + text + "' " +
                  (hex ? "is not hex (pairs of hex digits, blanks allowed)"
                       : "has an unknown escape (known: \\r \\n \\t \\0 \\\\ \\xNN)"));
        return false;
    }
    text = *bytes;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything can start a thread, so that every thread inherits it.
    StopSignal stopSignal;

    CLI::App app{"vemtcp: talk TCP/IP to weighing and label scales through the vemtcpip library", "vemtcp"};
    app.footer(kExitCodes);
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("--version", "vemtcp " VEMTCPIP_VERSION_STRING);
    bool json = false;
    app.add_flag("--json", json, "One JSON object per event, one per line");

    auto* demo = app.add_subcommand(
        "demo", "Run the whole story on loopback against simulated scales: probe, register, connect, send and "
                "answer, retries and \"Retry Over\", a server endpoint with a scale, disconnect and delete");

    ScaleCommand scale;
    bool scaleHex = false;
    auto* scaleCmd = app.add_subcommand(
        "scale", "A simulated scale that listens on ADDRESS:PORT (port 0: any) or, with --connect, connects to a "
                 "server endpoint there; prints what it receives and answers as told (default: echo)");
    scaleCmd->add_option("address", scale.target, "Where to listen, or where to connect")
        ->type_name("ADDRESS:PORT")
        ->required()
        ->check(TargetValidator(true, 0));
    auto* answerOpt =
        scaleCmd->add_option("--answer", scale.behaviour.answer, "Answer every block with TEXT (escapes as in send)")
            ->type_name("TEXT");
    bool scaleEcho = false;
    bool scaleSilent = false;
    auto* echoOpt = scaleCmd->add_flag("--echo", scaleEcho, "Send every block back (the default)");
    auto* silentOpt = scaleCmd->add_flag("--silent", scaleSilent, "Never answer");
    answerOpt->excludes(echoOpt)->excludes(silentOpt);
    echoOpt->excludes(silentOpt);
    scaleCmd->add_option("--close-after", scale.behaviour.closeAfter,
                         "Close a connection after its N-th block (after answering it)")
        ->type_name("N")
        ->check(CLI::Range(1, 1000000));
    scaleCmd->add_option("--send", scale.behaviour.greeting, "Send TEXT on every new connection (escapes as in send)")
        ->type_name("TEXT");
    scaleCmd->add_flag("--connect", scale.connect, "Connect to a server endpoint at ADDRESS:PORT instead of listening");
    auto* fromOpt = scaleCmd->add_option("--from", scale.from, "With --connect: connect from this own address")
                        ->type_name("ADDRESS")
                        ->check(AddressValidator());
    auto* scaleUdp = scaleCmd->add_flag("--udp", scale.udp, "Listen on UDP and answer each datagram's sender");
    scaleUdp->excludes("--connect");
    scaleCmd->add_flag("--hex", scaleHex, "TEXT of --answer and --send is hex");

    ProbeCommand probe;
    auto* probeCmd = app.add_subcommand(
        "probe", "Tell whether scales can be reached: a TCP connection with a one-second limit where a port is "
                 "given, ICMP echo requests where none is; all addresses are probed at the same time. "
                 "Exit 0 when every one is reachable, 1 otherwise");
    probeCmd->add_option("addresses", probe.targets, "The scales to probe")
        ->type_name("ADDRESS[:PORT]")
        ->required()
        ->check(TargetValidator(false, 1));
    probeCmd->add_option("--count", probe.count, "Echo requests per address without a port")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    probeCmd->add_flag("--multi", probe.multi,
                       "Use the library's multi-registration probe instead: one wait for all, which ends as soon as "
                       "the first connection stands; what it registers is deleted again");

    SendCommand send;
    bool sendHex = false;
    auto* sendCmd = app.add_subcommand(
        "send", "Connect to a scale, send DATA, and print the answer, or the retries and \"Retry Over\". "
                "Exit 0 answered; 1 no answer; 3 not reachable or no connection; 4 the send failed");
    sendCmd->add_option("address", send.target, "The scale")
        ->type_name("ADDRESS:PORT")
        ->required()
        ->check(TargetValidator(true, 1));
    sendCmd->add_option("data", send.data, "What to send; \\r \\n \\t \\0 \\\\ and \\xNN stand for their bytes")
        ->type_name("DATA")
        ->required();
    sendCmd->add_option("--timeout", send.timeout, "Answer time-out in milliseconds")
        ->type_name("MS")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    sendCmd->add_option("--retry", send.retry, "Re-sends before \"Retry Over\"")
        ->type_name("N")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    sendCmd->add_flag("--udp", send.udp,
                      "Use a datagram socket (no re-sends); the address is registered after an ICMP echo probe");
    sendCmd->add_flag("--hex", sendHex, "DATA is hex, for instance \"02 57 03\"");

    ListenCommand listen;
    bool listenHex = false;
    auto* listenCmd = app.add_subcommand(
        "listen", "A server endpoint on ADDRESS:PORT (port 0: any free one) that prints every scale it accepts and "
                  "every block it receives, until Ctrl-C or SIGTERM");
    listenCmd->add_option("address", listen.target, "Where to listen")
        ->type_name("ADDRESS:PORT")
        ->required()
        ->check(TargetValidator(true, 0));
    auto* listenAnswer =
        listenCmd->add_option("--answer", listen.answer, "Answer every block with TEXT (escapes as in send)")
            ->type_name("TEXT");
    listenCmd->add_flag("--hex", listenHex, "TEXT of --answer is hex");

    for (auto* command : {demo, scaleCmd, probeCmd, sendCmd, listenCmd}) command->footer(kExitCodes);

    // CLI11 would answer an unknown or missing command with "A subcommand is
    // required"; name the argument instead.
    const std::string commands = "demo, scale, probe, send, listen";
    int first = 1;
    while (first < argc && argv[first][0] == '-') ++first;
    const bool asksHelpOrVersion = [&] {
        for (int i = 1; i < first; ++i) {
            const std::string flag = argv[i];
            if (flag == "--help" || flag == "-h" || flag == "--version") return true;
        }
        return false;
    }();
    if (!asksHelpOrVersion) {
        if (first == argc) {
            ErrorLine("command: one of " + commands + " is required (vemtcp --help)");
            return kExitUsage;
        }
        const std::string name = argv[first];
        const auto& all = app.get_subcommands({});
        if (std::none_of(all.begin(), all.end(), [&](const CLI::App* c) { return c->get_name() == name; })) {
            ErrorLine(std::string("command: '") + argv[first] + "' is not one of " + commands);
            return kExitUsage;
        }
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        ErrorLine(e.what());
        return kExitUsage;
    }

    if (scaleCmd->parsed()) {
        if (*answerOpt) scale.behaviour.reply = ScaleBehaviour::Reply::Answer;
        if (scaleSilent) scale.behaviour.reply = ScaleBehaviour::Reply::Silent;
        if (*fromOpt && !scale.connect) {
            ErrorLine("--from: only with --connect");
            return kExitUsage;
        }
        if (!DecodeText(scaleHex, "--answer", scale.behaviour.answer) ||
            !DecodeText(scaleHex, "--send", scale.behaviour.greeting))
            return kExitUsage;
        if (scale.connect && ParseTarget(scale.target).port == 0) {
            ErrorLine("address: port '0' is out of range 1 to 65535 with --connect");
            return kExitUsage;
        }
    }
    if (sendCmd->parsed() && !DecodeText(sendHex, "data", send.data)) return kExitUsage;
    if (listenCmd->parsed()) {
        listen.hasAnswer = static_cast<bool>(*listenAnswer);
        if (!DecodeText(listenHex, "--answer", listen.answer)) return kExitUsage;
    }
    if (probeCmd->parsed() && probe.multi) {
        for (const auto& target : probe.targets)
            if (!ParseTarget(target).hasPort) {
                ErrorLine("addresses: '" + target + "' has no :PORT, which --multi needs");
                return kExitUsage;
            }
    }

    Printer printer(json, Printer::ColourWanted(STDOUT_FILENO));
    stopSignal.Watch();
    if (demo->parsed()) return RunDemo(printer);
    if (scaleCmd->parsed()) return RunScale(scale, printer);
    if (probeCmd->parsed()) return RunProbe(probe, printer);
    if (sendCmd->parsed()) return RunSend(send, printer);
    return RunListen(listen, printer);
}
