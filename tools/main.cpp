// vemtcp: the library's demo, a simulated scale, and a technician's commands,
// all through the library's exported functions as any host calls them.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "commands.h"
#include "help_format.h"
#include "nearest.h"
#include "printer.h"
#include "shop.h"
#include "stop_signal.h"
#include "vemtcpip.h"

namespace {

using namespace vemtcp;

constexpr const char* kExitCodes =
    "Exit codes: 0 done as wanted; 1 not as wanted (no answer, unreachable, a failed step, a lost log line); "
    "2 bad arguments; 3 cannot register, connect, bind or listen; 4 the send failed; 5 cannot probe (ICMP "
    "without the privilege); 128 + N stopped by signal N (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP).";

constexpr const char* kShopHelp =
    "The shop file of named scales (default: $VEMTCP_SHOP, else $XDG_CONFIG_HOME/vemtcp/shop.toml, else "
    "~/.config/vemtcp/shop.toml)";
constexpr const char* kLogHelp = "Append every event as a JSON line to FILE, beside the normal view";
// The tool's own page is to fit a 30-row window: its lines are short.
constexpr const char* kShortExitCodes =
    "Exit codes: 0 as wanted; 1 not (no answer, unreachable); 2 bad arguments; 3 no connection; 4 send "
    "failed; 5 no ICMP; 128+N signal N.";
constexpr const char* kJsonHelp = "One JSON object per event, one per line";
constexpr const char* kFullHelp = "Every byte of a long block on the timeline, not only the first 64";

// Before the parse has read it: whether an error of the command line itself
// is to be a JSON event too.
bool AsksJson(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--json") == 0 || std::strcmp(argv[i], "-j") == 0) return true;
    return false;
}

// The options a command line may use here: the tool's own, and the command's.
std::vector<const CLI::Option*> OptionsOf(const CLI::App& app, const CLI::App* command) {
    std::vector<const CLI::Option*> options;
    for (const CLI::App* a : {&app, command})
        if (a != nullptr)
            for (const CLI::Option* option : a->get_options()) options.push_back(option);
    return options;
}

// CLI11 reads a mistyped option as an extra argument and then complains about
// its value in the wrong place ("'5' is not a dotted IPv4 address"); the
// mistyped word is named instead, with the nearest option there is. Empty
// when every option is known.
std::string UnknownOption(const CLI::App& app, const CLI::App* command, int from, int argc, char** argv) {
    const std::vector<const CLI::Option*> options = OptionsOf(app, command);
    const auto find = [&](const std::string& name) -> const CLI::Option* {
        for (const CLI::Option* option : options) {
            if (name.size() > 2 && name[1] == '-') {
                for (const std::string& l : option->get_lnames())
                    if ("--" + l == name) return option;
            } else {
                for (const std::string& s : option->get_snames())
                    if ("-" + s == name) return option;
            }
        }
        return nullptr;
    };
    for (int i = from; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") break;  // what follows is data
        if (word.size() < 2 || word[0] != '-' || std::isdigit(static_cast<unsigned char>(word[1]))) continue;
        const std::string name = word.substr(0, word.find('='));
        if (const CLI::Option* option = find(name)) {
            // Its value is not an option, whatever it looks like.
            if (option->get_type_size_min() > 0 && word.find('=') == std::string::npos) ++i;
            continue;
        }
        std::vector<std::string> known;
        for (const CLI::Option* option : options)
            for (const std::string& l : option->get_lnames()) known.push_back("--" + l);
        const std::string where = command != nullptr ? "vemtcp " + command->get_name() : std::string("vemtcp");
        return "'" + name + "' is not an option of " + where + DidYouMean(name, known) + " (" + where + " --help)";
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything can start a thread, so that every thread inherits it.
    StopSignal stopSignal;

    CLI::App app{"vemtcp: talk TCP/IP to weighing and label scales through the vemtcpip library", "vemtcp"};
    app.formatter(WrappingFormatter(HelpWidth()));
    app.footer(std::string("Examples:\n"
                           "  vemtcp demo\n"
                           "  vemtcp send --json 127.0.0.1:4001 'W\\r\\n'\n\n"
                           "vemtcp COMMAND --help tells more of each; man vemtcp tells all.\n") +
               kShortExitCodes);
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("-V,--version", "vemtcp " VEMTCPIP_VERSION_STRING);
    bool json = false;
    app.add_flag("-j,--json", json, kJsonHelp);
    bool full = false;
    app.add_flag("--full", full, "Every byte of a long block on the timeline");
    std::string shopPath;
    app.add_option("--shop", shopPath, "The shop file of named scales (vemtcp scales --help)")->type_name("FILE");
    std::string logPath;
    app.add_option("--log", logPath, "Also append every event as a JSON line to FILE")->type_name("FILE");

    const Command commands[] = {AddDemoCommand(app), AddScaleCommand(app), AddProbeCommand(app),
                                AddScanCommand(app), AddSendCommand(app), AddListenCommand(app),
                                AddWatchCommand(app), AddScalesCommand(app),
                                AddWeighCommand(app), AddZeroCommand(app), AddTareCommand(app),
                                AddClearTareCommand(app), AddAboutCommand(app)};
    // The tool's own options work after the command's name too.
    const std::string common =
        "Common options (before or after the command):\n" +
        OptionLines({{"-j, --json", kJsonHelp}, {"--log FILE", kLogHelp}, {"--shop FILE", kShopHelp}, {"--full", kFullHelp}},
                    HelpWidth()) +
        "\n";
    for (const Command& command : commands) {
        SetSummary(command.app->get_name(), command.summary);
        command.app->footer((command.examples.empty() ? std::string() : "Examples:\n" + command.examples + "\n\n") +
                            common + kExitCodes);
    }

    // CLI11 would answer an unknown or missing command with "A subcommand is
    // required"; name the argument instead.
    std::string names;
    for (const Command& command : commands) names += (names.empty() ? "" : ", ") + command.app->get_name();
    const auto isCommand = [&](const std::string& name) {
        return std::any_of(std::begin(commands), std::end(commands),
                           [&](const Command& c) { return c.app->get_name() == name; });
    };
    int first = 1;
    while (first < argc && argv[first][0] == '-') {
        const std::string flag = argv[first];
        if (flag == "--log" || flag == "--shop") {
            // A bare --log would take the command's name, or nothing, as its FILE.
            if (first + 1 == argc || isCommand(argv[first + 1])) {
                Printer printer(AsksJson(argc, argv), false);
                ErrorLine(flag + ": needs a FILE before the command (vemtcp " + flag + " FILE COMMAND ...)");
                return kExitUsage;
            }
            first += 2;
        } else {
            first += 1;
        }
    }
    first = std::min(first, argc);
    const bool asksHelpOrVersion = [&] {
        for (int i = 1; i < first; ++i) {
            const std::string flag = argv[i];
            if (flag == "--help" || flag == "-h" || flag == "--version" || flag == "-V") return true;
        }
        return false;
    }();
    if (!asksHelpOrVersion) {
        const std::string unknown = UnknownOption(app, nullptr, 1, first, argv);
        if (!unknown.empty()) {
            Printer printer(AsksJson(argc, argv), false);
            ErrorLine(unknown);
            return kExitUsage;
        }
        if (first == argc) {
            Printer printer(AsksJson(argc, argv), false);
            ErrorLine("command: one of " + names + " is required (vemtcp --help)");
            return kExitUsage;
        }
        const std::string name = argv[first];
        const auto& all = app.get_subcommands({});
        if (std::none_of(all.begin(), all.end(), [&](const CLI::App* c) { return c->get_name() == name; })) {
            Printer printer(AsksJson(argc, argv), false);
            std::vector<std::string> known;
            for (const Command& command : commands) known.push_back(command.app->get_name());
            ErrorLine(std::string("command: '") + argv[first] + "' is not one of " + names + DidYouMean(name, known));
            return kExitUsage;
        }
        const std::string mistyped = UnknownOption(app, app.get_subcommand(name), first + 1, argc, argv);
        if (!mistyped.empty()) {
            Printer printer(AsksJson(argc, argv), false);
            ErrorLine(mistyped);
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
            // Read before anything else can set errno (the printer asks isatty).
            const std::string reason = std::strerror(errno);
            Printer printer(json, false);
            ErrorLine("--log: cannot open '" + logPath + "': " + reason);
            return kExitUsage;
        }
    }
    int code = kExitUsage;
    {
        Printer printer(json, Printer::ColourWanted(STDOUT_FILENO), log, full);
        const auto* command =
            std::find_if(std::begin(commands), std::end(commands), [](const Command& c) { return c.app->parsed(); });
        // The demo alone reads no shop file.
        const bool shopSound = command == std::end(commands) || command->app->get_name() == "demo" || ShopFileSound();
        if (!shopSound) code = kExitUsage;
        if (shopSound && command != std::end(commands) && command->check()) {
            stopSignal.Watch();
            code = command->run(printer);
        }
        // A log that lost lines is no log: the command did not do all it was asked.
        if (!printer.LogFailure().empty()) {
            ErrorLine("--log: cannot write to '" + logPath + "': " + printer.LogFailure());
            code = std::max(code, static_cast<int>(kExitFailed));
        }
    }
    if (log != nullptr && std::fclose(log) != 0 && code == kExitOk) {
        ErrorLine("--log: cannot write to '" + logPath + "': " + std::strerror(errno));
        code = kExitFailed;
    }
    return code;
}
