// vemtcp scale: one simulated scale until a signal stops it, or, when it
// connected to a server endpoint, until that connection ends.
#include <chrono>

#include "cli_args.h"
#include "commands.h"
#include "host_log.h"

namespace vemtcp {

int RunScale(const ScaleCommand& command, Printer& printer) {
    using namespace std::chrono_literals;
    const Target target = ParseTarget(command.target);
    HostLog& log = HostLog::Instance();
    ScaleBehaviour behaviour = command.behaviour;
    behaviour.onChange = [&log] { log.Poke(); };

    std::string error;
    const auto scale = command.connect
                           ? SimScale::ConnectTo(target.address, target.port, command.from, behaviour, &printer, error)
                           : SimScale::Listen(target.address, target.port, command.udp, behaviour, &printer, error);
    if (!scale) {
        ErrorLine(error);
        return kExitNoConnection;
    }
    const auto over = [&](const auto&) { return command.connect && scale->Stats().ended > 0; };
    while (log.WaitFor(over, 24h) == WaitResult::TimedOut) {
    }
    return kExitOk;
}

}  // namespace vemtcp
