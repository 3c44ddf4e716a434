// vemtcp: the library's demo, a simulated scale, and a technician's commands,
// all through the library's exported functions as any host calls them.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "commands.h"
#include "help_format.h"
#include "printer.h"
#include "shop.h"
#include "stop_signal.h"
#include "vemtcpip.h"

namespace {

using namespace vemtcp;

constexpr const char* kExitCodes =
    "Exit codes: 0 done as wanted; 1 not as wanted (no answer, unreachable, a demo step failed); "
    "2 bad arguments; 3 cannot register, connect, bind or listen; 4 the send failed; "
    "5 cannot probe (ICMP without the privilege); 130 interrupted (Ctrl-C).";

// Before the parse has read it: whether an error of the command line itself
// is to be a JSON event too.
bool AsksJson(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--json") == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything can start a thread, so that every thread inherits it.
    StopSignal stopSignal;

    CLI::App app{"vemtcp: talk TCP/IP to weighing and label scales through the vemtcpip library", "vemtcp"};
    app.formatter(WrappingFormatter(HelpWidth()));
    app.footer(std::string("Examples:\n"
                           "  vemtcp demo\n"
                           "  vemtcp probe 127.0.0.1:4001 127.0.0.2\n"
                           "  vemtcp send --json 127.0.0.1:4001 'W\\r\\n'\n\n") +
               kExitCodes);
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("--version", "vemtcp " VEMTCPIP_VERSION_STRING);
    bool json = false;
    app.add_flag("--json", json, "One JSON object per event, one per line");
    std::string shopPath;
    app.add_option("--shop", shopPath,
                   "The shop file of named scales (default: $VEMTCP_SHOP, else ~/.config/vemtcp/shop.toml)")
        ->type_name("FILE");
    std::string logPath;
    app.add_option("--log", logPath, "Append every event as a JSON line to FILE, beside the normal view")
        ->type_name("FILE");

    const Command commands[] = {AddDemoCommand(app), AddScaleCommand(app), AddProbeCommand(app),
                                AddScanCommand(app), AddSendCommand(app), AddListenCommand(app),
                                AddWatchCommand(app), AddScalesCommand(app)};
    for (const Command& command : commands)
        command.app->footer((command.examples.empty() ? std::string() : "Examples:\n" + command.examples + "\n\n") +
                            kExitCodes);

    // CLI11 would answer an unknown or missing command with "A subcommand is
    // required"; name the argument instead.
    std::string names;
    for (const Command& command : commands) names += (names.empty() ? "" : ", ") + command.app->get_name();
    int first = 1;
    while (first < argc && argv[first][0] == '-') first += std::strcmp(argv[first], "--log") == 0 || std::strcmp(argv[first], "--shop") == 0 ? 2 : 1;
    first = std::min(first, argc);
    const bool asksHelpOrVersion = [&] {
        for (int i = 1; i < first; ++i) {
            const std::string flag = argv[i];
            if (flag == "--help" || flag == "-h" || flag == "--version") return true;
        }
        return false;
    }();
    if (!asksHelpOrVersion) {
        if (first == argc) {
            Printer printer(AsksJson(argc, argv), false);
            ErrorLine("command: one of " + names + " is required (vemtcp --help)");
            return kExitUsage;
        }
        const std::string name = argv[first];
        const auto& all = app.get_subcommands({});
        if (std::none_of(all.begin(), all.end(), [&](const CLI::App* c) { return c->get_name() == name; })) {
            Printer printer(AsksJson(argc, argv), false);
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
        Printer printer(AsksJson(argc, argv), false);
        ErrorLine(e.what());
        return kExitUsage;
    }

    SetShopPath(shopPath);
    std::FILE* log = nullptr;
    if (!logPath.empty()) {
        log = std::fopen(logPath.c_str(), "ae");
        if (log == nullptr) {
            Printer printer(json, false);
            ErrorLine("--log: cannot open '" + logPath + "': " + std::strerror(errno));
            return kExitUsage;
        }
    }
    int code = kExitUsage;
    {
        Printer printer(json, Printer::ColourWanted(STDOUT_FILENO), log);
        const auto* command =
            std::find_if(std::begin(commands), std::end(commands), [](const Command& c) { return c.app->parsed(); });
        if (command != std::end(commands) && command->check()) {
            stopSignal.Watch();
            code = command->run(printer);
        }
    }
    if (log != nullptr) std::fclose(log);
    return code;
}
