// vemtcp weigh, zero, tare, clear-tare and about: a scale that speaks the SMA
// scale protocol, asked through the library as a host asks it, one request
// and its whole answer (up to its <CR>) at a time.
#include <chrono>
#include <memory>

#include "cli_args.h"
#include "commands.h"
#include "shop.h"
#include "sma_client.h"
#include "vemtcpip_sma.hpp"

namespace vemtcp {

namespace {

namespace sma = vemtcpip::sma;

struct SmaCommand {
    std::string target;
    unsigned timeout = 2000;
    bool stable = false;  // weigh: P (or Q) rather than W (or H)
    bool high = false;    // weigh: high resolution
};

const char* StatusWords(char status) {
    switch (status) {
        case 'Z': return "centre of zero";
        case 'O': return "over capacity";
        case 'U': return "under capacity";
        case 'E': return "zero error";
        case 'I': return "initial-zero error";
        case 'T': return "tare error";
        default: return "";
    }
}

const char* ModeWords(char mode) { return mode == 'N' ? "net" : mode == 'T' ? "tare" : "gross"; }

// The weight in the scale's own digits, without its padding: "1.250", "-0.040".
std::string WeightText(const sma::Reading& r) {
    const std::string& text = r.weight_text;
    const std::size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

// One reading on the timeline and as a JSON event; exit 0 for a weight
// within the scale's range, 1 for an error status or one out of range.
int PrintReading(Printer& printer, const SmaClient& client, const std::string& what, const sma::Reading& r,
                 const std::string& line) {
    nlohmann::json fields = {{"unit", r.unit},
                             {"mode", ModeWords(r.mode)},
                             {"stable", r.stable()},
                             {"high_resolution", r.high_resolution},
                             {"range", r.range},
                             {"status", StatusWords(r.status)},
                             {"reply", line}};
    std::string detail;
    if (r.has_weight) {
        fields["weight"] = r.value();
        fields["weight_text"] = WeightText(r);
        fields["decimals"] = r.decimals;
        detail = WeightText(r) + " " + r.unit + "  " + ModeWords(r.mode) + "  " + (r.stable() ? "stable" : "in motion");
        if (r.status != ' ') detail += std::string("  ") + StatusWords(r.status);
    } else {
        fields["weight"] = nullptr;
        detail = std::string("no weight: ") + StatusWords(r.status);
    }
    const bool within = r.has_weight && r.status != 'O' && r.status != 'U';
    printer.Emit({client.Label(), what, detail, std::nullopt, fields, within ? Tone::Good : Tone::Bad, {}});
    return within ? kExitOk : kExitFailed;
}

// The client, or the exit code when there is none.
std::unique_ptr<SmaClient> Opened(const SmaCommand& command, Printer& printer, int& code) {
    return SmaClient::Open(ParseTarget(command.target), printer, &code);
}

int Failed(const SmaClient& client, const std::string& what) {
    if (client.Stopped()) {
        ErrorLine("interrupted");
        return StoppedExit();
    }
    ErrorLine(client.Label() + ": " + what);
    return kExitFailed;
}

int RunReading(const SmaCommand& command, sma::Command asked, const std::string& what, Printer& printer) {
    int code = kExitOk;
    const auto client = Opened(command, printer, code);
    if (!client) return code;
    std::string line;
    const auto ask = [&](const std::string& request) {
        std::optional<std::string> answer = client->Ask(request, std::chrono::milliseconds(command.timeout));
        if (answer) line = *answer;
        return answer;
    };
    if (asked == sma::Command::weight_stable || asked == sma::Command::high_resolution_stable)
        printer.Status("waiting for a stable weight, at most " + std::to_string(command.timeout) + " ms");
    const sma::Parsed<sma::Reading> reading = sma::ask_reading(ask, asked);
    printer.Status({});
    if (!reading) return Failed(*client, reading.error == "no answer" ? client->Failure() : reading.error);
    return PrintReading(printer, *client, what, *reading, line);
}

int RunAbout(const SmaCommand& command, Printer& printer) {
    int code = kExitOk;
    const auto client = Opened(command, printer, code);
    if (!client) return code;
    const auto ask = [&](const std::string& request) {
        return client->Ask(request, std::chrono::milliseconds(command.timeout));
    };
    nlohmann::json all = nlohmann::json::object();
    for (const auto& [first, name] : {std::pair{sma::Command::about, "about"}, {sma::Command::information, "information"}}) {
        const sma::Parsed<std::vector<sma::Field>> fields = sma::ask_fields(ask, first);
        if (!fields) {
            // Information is of level 2; a level-1 scale does not know I.
            if (first == sma::Command::information && fields.error == "the scale does not know the command") break;
            return Failed(*client, std::string(name) + ": " + (client->Failure().empty() ? fields.error : client->Failure()));
        }
        nlohmann::json group = nlohmann::json::object();
        for (const sma::Field& field : *fields) {
            group[field.name] = field.value;
            printer.Emit({client->Label(), name, field.value, std::nullopt,
                          {{"field", field.name}, {"value", field.value}}, Tone::Info, field.name});
        }
        all[name] = group;
    }
    printer.Record({client->Label(), "fields", "", std::nullopt, all, Tone::Good, {}});
    return kExitOk;
}

// The scale argument and --timeout, as every one of these commands takes them.
std::shared_ptr<SmaCommand> AddScaleArguments(CLI::App* app, CLI::App*& command, const char* name,
                                              const std::string& description) {
    auto sma = std::make_shared<SmaCommand>();
    command = app->add_subcommand(name, description);
    // The tool's page lists weigh alone, whose line names the others: it is
    // to fit a 30-row window.
    if (std::string(name) != "weigh") command->group("");
    AddTargetArgument(command, sma->target, "The scale", 1);
    command->add_option("-t,--timeout", sma->timeout, "How long to wait for each answer, in milliseconds (default 2000)")
        ->type_name("MS")
        ->check(Within(1, 600000));
    return sma;
}

std::function<bool()> Resolving(const std::shared_ptr<SmaCommand>& sma) {
    return [sma] { return ResolveScale(sma->target, "address"); };
}

Command AddReadingCommand(CLI::App& app, const char* name, const std::string& description, sma::Command asked,
                          const char* examples, const char* summary) {
    CLI::App* command = nullptr;
    auto sma = AddScaleArguments(&app, command, name, description);
    return {command, Resolving(sma),
            [sma, asked, name](Printer& printer) { return RunReading(*sma, asked, name, printer); }, examples,
            summary};
}

}  // namespace

Command AddWeighCommand(CLI::App& app) {
    CLI::App* command = nullptr;
    auto sma = AddScaleArguments(&app, command, "weigh",
                                 "Ask a scale that speaks the SMA scale protocol for its weight and print it: the "
                                 "weight, its unit, gross or net, stable or in motion, and the scale's status. Exit 0 "
                                 "a weight within range; 1 none (an error status, over or under capacity, no answer, "
                                 "a reply that is not one); 3 not reachable. vemtcp zero, tare, clear-tare and about "
                                 "take the same scale and --timeout");
    auto* stableOpt = command->add_flag("--stable", sma->stable,
                                        "Wait for a stable weight (P): the scale answers once it settles; --timeout "
                                        "then defaults to 10000");
    command->add_flag("--high", sma->high, "The weight in high resolution (H, or Q with --stable)");
    auto* timeoutOpt = command->get_option("--timeout");
    const auto check = [sma, stableOpt, timeoutOpt] {
        if (*stableOpt && !*timeoutOpt) sma->timeout = 10000;
        return ResolveScale(sma->target, "address");
    };
    return {command, check,
            [sma](Printer& printer) {
                const sma::Command asked = sma->stable ? (sma->high ? sma::Command::high_resolution_stable
                                                                    : sma::Command::weight_stable)
                                                       : (sma->high ? sma::Command::high_resolution : sma::Command::weight);
                return RunReading(*sma, asked, "weight", printer);
            },
            "  vemtcp weigh 127.0.0.1:4001\n"
            "  vemtcp weigh deli-1 --stable --json",
            "SMA weight; also: zero, tare, clear-tare, about"};
}

Command AddZeroCommand(CLI::App& app) {
    return AddReadingCommand(app, "zero",
                             "Zero an SMA scale (Z) and print its weight after; exit 1 when it could not be zeroed "
                             "(in motion, or too far from zero)",
                             sma::Command::zero, "  vemtcp zero 127.0.0.1:4001", "Zero an SMA scale");
}

Command AddTareCommand(CLI::App& app) {
    return AddReadingCommand(app, "tare",
                             "Tare an SMA scale (T): what lies on it becomes the tare; print the net weight after; "
                             "exit 1 on a tare error (in motion, nothing on it)",
                             sma::Command::tare, "  vemtcp tare 127.0.0.1:4001", "Tare an SMA scale");
}

Command AddClearTareCommand(CLI::App& app) {
    return AddReadingCommand(app, "clear-tare", "Clear an SMA scale's tare (C) and print its gross weight after",
                             sma::Command::clear_tare, "  vemtcp clear-tare 127.0.0.1:4001",
                             "Clear an SMA scale's tare");
}

Command AddAboutCommand(CLI::App& app) {
    CLI::App* command = nullptr;
    auto sma = AddScaleArguments(&app, command, "about",
                                 "Print what an SMA scale tells of itself: its about fields (A, then B until END: "
                                 "SMA level, maker, model, revision, serial number) and its information fields "
                                 "(I, then N: type, capacity, commands), where it has them");
    return {command, Resolving(sma), [sma](Printer& printer) { return RunAbout(*sma, printer); },
            "  vemtcp about 127.0.0.1:4001\n"
            "  vemtcp about deli-1 --json",
            "What an SMA scale tells of itself"};
}

}  // namespace vemtcp
