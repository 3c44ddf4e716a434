// vemtcp scale: one simulated scale until a signal stops it, or, when it
// connected to a server endpoint, until that connection ends.
#include <chrono>
#include <memory>

#include "cli_args.h"
#include "commands.h"
#include "host_log.h"
#include "scale_lines.h"

namespace vemtcp {

namespace {

vemkit::Script Echoing() {
    vemkit::Script script;
    script.behaviour = vemkit::Behaviour::Echo;
    return script;
}

struct ScaleCommand {
    std::string target;
    vemkit::Script script = Echoing();
    bool connect = false;
    std::string from;
    bool udp = false;
    // Read only by the check after the parse.
    bool echo = false;
    bool silent = false;
    bool hex = false;
};

int RunScale(const ScaleCommand& command, Printer& printer) {
    using namespace std::chrono_literals;
    const Target target = ParseTarget(command.target);
    HostLog& log = HostLog::Instance();
    vemkit::ScaleOptions options = PrintedScale(command.script, &printer, [&log] { log.Poke(); });

    std::string error;
    const auto scale =
        command.connect
            ? vemkit::ScriptedScale::ConnectTo(target.address, target.port, command.from, std::move(options), &error)
            : vemkit::ScriptedScale::Listen(target.address, target.port, command.udp, std::move(options), &error);
    if (!scale) {
        ErrorLine(error);
        return kExitNoConnection;
    }
    const auto over = [&](const auto&) { return command.connect && scale->Ended() > 0; };
    while (log.WaitFor(over, 24h) == WaitResult::TimedOut) {
    }
    return kExitOk;
}

}  // namespace

Command AddScaleCommand(CLI::App& app) {
    auto scale = std::make_shared<ScaleCommand>();
    auto* command = app.add_subcommand(
        "scale", "A simulated scale that listens on ADDRESS:PORT (port 0: any) or, with --connect, connects to a "
                 "server endpoint there; prints what it receives and answers as told (default: echo)");
    AddTargetArgument(command, scale->target, "Where to listen, or where to connect", 0);
    auto* answerOpt = AddAnswerOption(command, scale->script.answer);
    auto* echoOpt = command->add_flag("--echo", scale->echo, "Send every block back (the default)");
    auto* silentOpt = command->add_flag("--silent", scale->silent, "Never answer");
    answerOpt->excludes(echoOpt)->excludes(silentOpt);
    echoOpt->excludes(silentOpt);
    command->add_option("--close-after", scale->script.closeAfter,
                        "Close a connection after its N-th block (after answering it)")
        ->type_name("N")
        ->check(CLI::Range(1, 1000000));
    command->add_option("--send", scale->script.greeting, "Send TEXT on every new connection (escapes as in send)")
        ->type_name("TEXT");
    command->add_flag("--connect", scale->connect, "Connect to a server endpoint at ADDRESS:PORT instead of listening");
    auto* fromOpt = command->add_option("--from", scale->from, "With --connect: connect from this own address")
                        ->type_name("ADDRESS")
                        ->check(AddressValidator());
    auto* udpOpt = command->add_flag("--udp", scale->udp, "Listen on UDP and answer each datagram's sender");
    udpOpt->excludes("--connect");
    command->add_flag("--hex", scale->hex, "TEXT of --answer and --send is hex");

    const auto check = [scale, answerOpt, fromOpt] {
        if (*answerOpt) scale->script.behaviour = vemkit::Behaviour::Answer;
        if (scale->silent) scale->script.behaviour = vemkit::Behaviour::Silent;
        if (*fromOpt && !scale->connect) {
            ErrorLine("--from: only with --connect");
            return false;
        }
        if (!DecodeData(scale->hex, "--answer", scale->script.answer) ||
            !DecodeData(scale->hex, "--send", scale->script.greeting))
            return false;
        if (scale->connect && ParseTarget(scale->target).port == 0) {
            ErrorLine("address: port '0' is out of range 1 to 65535 with --connect");
            return false;
        }
        return true;
    };
    return {command, check, [scale](Printer& printer) { return RunScale(*scale, printer); }};
}

}  // namespace vemtcp
