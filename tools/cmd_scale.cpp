// vemtcp scale: one simulated scale until a signal stops it; connecting to a
// server endpoint, it reconnects whenever that connection ends, as a scale does.
#include <chrono>
#include <memory>
#include <optional>

#include "cli_args.h"
#include "commands.h"
#include "host_log.h"
#include "probe_pool.h"
#include "scale_lines.h"
#include "shop.h"
#include "sma_scale.h"

namespace vemtcp {

namespace {

vemkit::Script Silent() {
    vemkit::Script script;
    script.behaviour = vemkit::Behaviour::Silent;
    return script;
}

struct ScaleCommand {
    std::string target;
    vemkit::Script script = Silent();
    bool connect = false;
    std::string from;
    bool udp = false;
    // Read only by the check after the parse.
    bool echo = false;
    bool silent = false;
    bool hex = false;
    bool sma = false;
    SmaSetup smaSetup;
};

// A real scale keeps trying to reach its server, at this pace.
constexpr auto kReconnectPause = std::chrono::seconds(1);

// ConnectTo may wait five seconds for a server that does not answer; on a
// thread of its own, so that Ctrl-C need not wait for it.
std::unique_ptr<vemkit::ScriptedScale> ConnectAbandonably(const ScaleCommand& command, const Target& target,
                                                          Printer& printer, std::string& error,
                                                          const std::shared_ptr<SmaPlayer>& sma) {
    struct Shared {
        std::unique_ptr<vemkit::ScriptedScale> scale;
        std::string error;
    };
    auto shared = std::make_shared<Shared>();
    vemkit::ScaleOptions options = PrintedScale(command.script, &printer, [] { HostLog::Instance().Poke(); });
    if (sma) options = SmaPlayer::Wrap(sma, std::move(options));
    const std::optional<int> made = Abandonable([shared, target, from = command.from, options]() mutable {
        shared->scale =
            vemkit::ScriptedScale::ConnectTo(target.address, target.port, from, std::move(options), &shared->error);
        return shared->scale ? 1 : 0;
    });
    if (!made) LeaveNow(StoppedExit());
    error = shared->error;
    return std::move(shared->scale);
}

int RunScale(const ScaleCommand& command, Printer& printer) {
    using namespace std::chrono_literals;
    const Target target = ParseTarget(command.target);
    HostLog& log = HostLog::Instance();
    const auto sma = command.sma ? std::make_shared<SmaPlayer>(command.smaSetup) : nullptr;
    if (!command.connect) {
        std::string error;
        vemkit::ScaleOptions options = PrintedScale(command.script, &printer, [&log] { log.Poke(); });
        if (sma) options = SmaPlayer::Wrap(sma, std::move(options));
        const auto scale =
            vemkit::ScriptedScale::Listen(target.address, target.port, command.udp, std::move(options), &error);
        const SmaAttached attached(sma.get(), scale.get());
        if (!scale) {
            ErrorLine(error);
            return kExitNoConnection;
        }
        while (log.WaitFor([](const auto&) { return false; }, 24h) != WaitResult::Stopped) {
        }
        return StoppedExit();
    }
    // Connected, it plays its script until the server ends the connection;
    // then, as when no server is there, it tries again until stopped.
    const std::string label = "scale -> " + target.Text();
    for (long attempt = 1;; ++attempt) {
        std::string error;
        const auto scale = ConnectAbandonably(command, target, printer, error, sma);
        const SmaAttached attached(sma.get(), scale.get());
        if (scale) {
            const auto over = [&](const auto&) { return scale->Ended() > 0; };
            WaitResult waited = WaitResult::TimedOut;
            while ((waited = log.WaitFor(over, 24h)) == WaitResult::TimedOut) {
            }
            if (waited == WaitResult::Stopped) return StoppedExit();
            attempt = 0;
        } else {
            printer.Emit({label, "cannot connect", error + "; again in 1 s", std::nullopt,
                          {{"reason", error}, {"attempt", attempt}}, Tone::Bad, "no server"});
        }
        if (log.WaitFor([](const auto&) { return false; }, kReconnectPause) == WaitResult::Stopped) return StoppedExit();
    }
}

}  // namespace

Command AddScaleCommand(CLI::App& app) {
    auto scale = std::make_shared<ScaleCommand>();
    auto* command = app.add_subcommand(
        "scale", "A simulated scale that listens on ADDRESS:PORT (port 0: any) or, with --connect, connects to a "
                 "server endpoint there and, when that connection ends or cannot be made, tries again every second "
                 "until stopped; prints what it receives and answers only as told (by default not at all). Its "
                 "\"listening\" line says where it listens, once it does");
    AddTargetArgument(command, scale->target, "Where to listen, or where to connect", 0);
    auto* answerOpt = AddAnswerOption(command, scale->script.answer);
    auto* echoOpt = command->add_flag("--echo", scale->echo, "Send every block back");
    auto* silentOpt = command->add_flag("--silent", scale->silent, "Never answer (the default)");
    answerOpt->excludes(echoOpt)->excludes(silentOpt);
    echoOpt->excludes(silentOpt);
    command->add_option("--close-after", scale->script.closeAfter,
                        "Close a connection after its N-th block (after answering it)")
        ->type_name("N")
        ->check(Within(1, 1000000));
    command->add_option("--send", scale->script.greeting, "Send TEXT on every new connection (escapes as in send)")
        ->type_name("TEXT");
    command->add_flag("--connect", scale->connect, "Connect to a server endpoint at ADDRESS:PORT instead of listening");
    auto* fromOpt = command->add_option("--from", scale->from, "With --connect: connect from this own address")
                        ->type_name("ADDRESS")
                        ->check(AddressValidator());
    auto* udpOpt = command->add_flag("--udp", scale->udp, "Listen on UDP and answer each datagram's sender");
    udpOpt->excludes("--connect");
    command->add_flag("--hex", scale->hex, "TEXT of --answer and --send is hex");
    AddSmaScaleOptions(command, scale->sma, scale->smaSetup)->excludes(answerOpt)->excludes(echoOpt)->excludes(udpOpt);

    const auto check = [scale, answerOpt, fromOpt] {
        if (!ResolveScale(scale->target, "address")) return false;
        if (*answerOpt) scale->script.behaviour = vemkit::Behaviour::Answer;
        if (scale->echo) scale->script.behaviour = vemkit::Behaviour::Echo;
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
    return {command, check, [scale](Printer& printer) { return RunScale(*scale, printer); },
            "  vemtcp scale 127.0.0.1:4001 --answer 'ST,+001.250kg\\r\\n'\n"
            "  vemtcp scale counter-2 --sma --weight 1.25,20\n"
            "  vemtcp scale 127.0.0.1:5001 --connect --from 127.0.0.7 --send 'W\\r\\n'",
            "A simulated scale, listening or connecting"};
}

}  // namespace vemtcp
