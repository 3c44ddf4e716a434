// vemtcp scan: which addresses of a range accept a connection on a port, all
// probed at the same time, as a technician looks for the scales of a shop.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "cli_args.h"
#include "commands.h"
#include "probe_pool.h"
#include "shop.h"

namespace vemtcp {

namespace {

struct ScanCommand {
    std::string range;
    unsigned timeout = 1000;  // what each address is given, at most the library's second
};

// Each probe holds a thread for at most its second: a /24 of silent
// addresses takes about one second, a /16 about 256 s (65536 / 256). With a
// shorter --timeout a given-up probe's thread is replaced, up to 1024.
constexpr std::size_t kScansAtOnce = 256;

int RunScan(const ScanCommand& command, Printer& printer) {
    std::vector<Target> targets;
    ParseRange(command.range, &targets);
    const std::string port = std::to_string(targets.front().port);
    const std::string label = "scan " + command.range;
    // The shop file's names, read here on the main thread before the probes start.
    std::vector<std::string> names;
    for (const Target& target : targets) names.push_back(ShopNameOf(target.address, target.port));
    const bool anyNamed = std::any_of(names.begin(), names.end(), [](const std::string& n) { return !n.empty(); });
    const auto limit = std::chrono::milliseconds(command.timeout < 1000 ? command.timeout : 0);
    ProbePool pool(targets, 1, kScansAtOnce, [&](std::size_t i, const ProbeOutcome& outcome) {
        if (outcome.result != 1) return;
        nlohmann::json fields = {{"address", targets[i].address}, {"port", targets[i].port}, {"took_ms", outcome.ms}};
        if (!names[i].empty()) fields["scale"] = names[i];
        printer.Record({"probe " + targets[i].Text(), "found", "", std::nullopt, fields, Tone::Good, {}});
    }, limit);
    const long start = printer.ElapsedMs();
    const bool finished = AwaitProbes(pool, printer, [&] {
        return "scanning " + command.range + ": " + std::to_string(pool.Started()) + " of " +
               std::to_string(pool.Size()) + " started, " + std::to_string(pool.Done()) + " finished, " +
               std::to_string(pool.Reached()) + " found, " + SecondsText(printer.ElapsedMs() - start);
    });
    const long took = printer.ElapsedMs() - start;

    // What was found so far, also after a Ctrl-C.
    const std::vector<ProbeOutcome> outcomes = pool.Outcomes();
    std::size_t found = 0;
    std::size_t tried = 0;
    std::map<std::string, std::size_t> why;  // the others by reason, as nmap counts closed and filtered
    for (std::size_t i = 0; i < targets.size(); ++i) {
        tried += outcomes[i].done;
        if (outcomes[i].done && outcomes[i].result != 1) ++why[outcomes[i].reason.key.empty() ? "no answer" : outcomes[i].reason.key];
        if (!outcomes[i].done || outcomes[i].result != 1) continue;
        if (found++ == 0) printer.Text(std::string(anyNamed ? "NAME             " : "") + "ADDRESS          PORT   ANSWERED IN");
        char line[160];
        const std::string name = anyNamed ? (names[i].empty() ? "-" : names[i]) : std::string();
        std::snprintf(line, sizeof line, anyNamed ? "%-16s %-16s %-6s %ld ms" : "%s%-16s %-6s %ld ms", name.c_str(),
                      targets[i].address.c_str(), port.c_str(), outcomes[i].ms);
        printer.Text(line, Tone::Good);
    }
    std::string reasons;
    for (const auto& [key, count] : why) reasons += (reasons.empty() ? "" : ", ") + std::to_string(count) + " " + key;
    const std::string summary = std::to_string(found) + " of " + std::to_string(tried) + " addresses accepted a "
                                "connection on port " + port + (reasons.empty() ? "" : " (" + reasons + ")") + " in " +
                                SecondsText(took) + (finished ? "" : " (interrupted)");
    nlohmann::json unreachable = nlohmann::json::object();
    for (const auto& [key, count] : why) unreachable[key] = count;
    printer.Text(summary, found > 0 ? Tone::Info : Tone::Bad);
    printer.Record({label, "summary", summary, std::nullopt,
                    {{"range", command.range},
                     {"addresses", targets.size()},
                     {"tried", tried},
                     {"found", found},
                     {"unreachable", unreachable},
                     {"took_ms", took},
                     {"interrupted", !finished}},
                    Tone::Info, {}});
    // The probes still under way are abandoned with the process.
    if (!finished) LeaveNow(StoppedExit(), &pool);
    const int code = found > 0 ? kExitOk : kExitFailed;
    // Given-up probes still under way end with the process.
    if (!pool.Idle()) LeaveNow(code, &pool);
    return code;
}

}  // namespace

Command AddScanCommand(CLI::App& app) {
    auto scan = std::make_shared<ScanCommand>();
    auto* command = app.add_subcommand(
        "scan", "Find the scales of a range: every address of it is probed on PORT, 256 at a time (a TCP "
                "connection with a one-second limit), and those that accept one are listed with the time each "
                "took. At most a /16: a /24 of silent addresses takes about 1 s, a /16 about 256 s (with --timeout "
                "250 about 64 s). Exit 0 when at least one was found, 1 when none");
    command->add_option("range", scan->range, "A CIDR block, or the last part of an address from D to E")
        ->type_name("A.B.C.D/N:PORT|A.B.C.D-E:PORT")
        ->required()
        ->check(CLI::Validator([](std::string& text) { return ParseRange(text); }, ""));
    command->add_option("--timeout", scan->timeout,
                        "Milliseconds each address is given, 10 to 1000 (default 1000, the library's own limit); "
                        "a shorter one gives up on silent addresses sooner and probes more at a time")
        ->type_name("MS")
        ->check(Within(10, 1000));
    return {command, [] { return true; }, [scan](Printer& printer) { return RunScan(*scan, printer); },
            "  vemtcp scan 192.168.1.0/24:4001\n"
            "  vemtcp scan 192.168.1.20-40:4001\n"
            "  vemtcp scan --json 10.0.0.0/16:4001",
            "Find the scales of a range of addresses"};
}

}  // namespace vemtcp
