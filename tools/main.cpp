// vemtcp: the library's demo, a simulated scale, and a technician's commands,
// all through the library's exported functions as any host calls them.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iterator>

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

    const Command commands[] = {AddDemoCommand(app), AddScaleCommand(app), AddProbeCommand(app),
                                AddSendCommand(app), AddListenCommand(app)};
    for (const Command& command : commands) command.app->footer(kExitCodes);

    // CLI11 would answer an unknown or missing command with "A subcommand is
    // required"; name the argument instead.
    std::string names;
    for (const Command& command : commands) names += (names.empty() ? "" : ", ") + command.app->get_name();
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
            ErrorLine("command: one of " + names + " is required (vemtcp --help)");
            return kExitUsage;
        }
        const std::string name = argv[first];
        const auto& all = app.get_subcommands({});
        if (std::none_of(all.begin(), all.end(), [&](const CLI::App* c) { return c->get_name() == name; })) {
            ErrorLine(std::string("command: '") + argv[first] + "' is not one of " + names);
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

    const auto* command =
        std::find_if(std::begin(commands), std::end(commands), [](const Command& c) { return c.app->parsed(); });
    if (command == std::end(commands) || !command->check()) return kExitUsage;

    Printer printer(json, Printer::ColourWanted(STDOUT_FILENO));
    stopSignal.Watch();
    return command->run(printer);
}
