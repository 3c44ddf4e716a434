// vemtcp scan: which addresses of a range accept a connection on a port, or
// on which of several ports, all probed at the same time, as a technician
// looks for the scales of a shop.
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
    std::string ports;        // --port, else the range's own :PORTS
    unsigned timeout = 1000;  // what each address is given, at most the library's second
};

// The range without its ports, and its ports' text (empty when it has none).
// One address is a range of one, for the ports a scale may listen on.
std::pair<std::string, std::string> SplitPorts(const std::string& range) {
    const std::size_t colon = range.rfind(':');
    std::string addresses = range.substr(0, colon);
    if (IsDottedIpv4(addresses)) addresses += "/32";
    return {addresses, colon == std::string::npos ? std::string() : range.substr(colon + 1)};
}

std::string CheckRange(const std::string& text) {
    const auto [addresses, ports] = SplitPorts(text);
    if (text.find(':') != std::string::npos)
        if (const std::string problem = ParsePorts(ports); !problem.empty()) return problem;
    return ParseRange(addresses + ":1");
}

// Each probe holds a thread for at most its second: a /24 of silent
// addresses takes about one second, a /16 about 256 s (65536 / 256). With a
// shorter --timeout a given-up probe's thread is replaced, up to 1024.
constexpr std::size_t kScansAtOnce = 256;

int RunScan(const ScanCommand& command, Printer& printer) {
    const std::string range = SplitPorts(command.range).first;
    std::vector<uint16_t> ports;
    ParsePorts(command.ports, &ports);
    std::vector<Target> addresses;
    ParseRange(range + ":1", &addresses);
    // Address by address, each on every port: the table in the order of the addresses.
    std::vector<Target> targets;
    for (const Target& address : addresses)
        for (const uint16_t port : ports) targets.push_back({address.address, port, true});
    const std::string port = PortsText(ports);
    const bool onePort = ports.size() == 1;
    const std::string label = "scan " + range + ":" + port;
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
        return "scanning " + range + ":" + port + ": " + std::to_string(pool.Started()) + " of " +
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
                      targets[i].address.c_str(), std::to_string(targets[i].port).c_str(), outcomes[i].ms);
        printer.Text(line, Tone::Good);
    }
    std::string reasons;
    for (const auto& [key, count] : why) reasons += (reasons.empty() ? "" : ", ") + std::to_string(count) + " " + key;
    const std::string summary =
        (onePort ? std::to_string(found) + " of " + std::to_string(tried) + " addresses accepted a connection on port " +
                       port
                 : std::to_string(found) + " of " + std::to_string(tried) + " probes (" +
                       std::to_string(addresses.size()) + (addresses.size() == 1 ? " address" : " addresses") +
                       " on ports " + port + ") accepted a connection") +
        (reasons.empty() ? "" : " (" + reasons + ")") + " in " + SecondsText(took) + (finished ? "" : " (interrupted)");
    nlohmann::json unreachable = nlohmann::json::object();
    for (const auto& [key, count] : why) unreachable[key] = count;
    printer.Text(summary, found > 0 ? Tone::Info : Tone::Bad);
    printer.Record({label, "summary", summary, std::nullopt,
                    {{"range", range + ":" + port},
                     {"addresses", addresses.size()},
                     {"ports", ports},
                     {"probes", targets.size()},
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
        "scan", "Find the scales of a range: every address of it is probed on PORT, or on each of several ports, "
                "256 at a time (a TCP connection with a one-second limit), and those that accept one are listed "
                "with the port and the time each took. At most a /16, and 65536 probes in all: a /24 of silent "
                "addresses takes about 1 s a port, a /16 about 256 s (with --timeout 250 about 64 s). Exit 0 when at "
                "least one was found, 1 when none");
    command->add_option("range", scan->range,
                        "A CIDR block, the last part of an address from D to E, or one address; with its PORTS, or give "
                        "--port")
        ->type_name("A.B.C.D[/N|-E][:PORTS]")
        ->required()
        ->check(CLI::Validator([](std::string& text) { return CheckRange(text); }, ""));
    auto* portOpt = command->add_option("-p,--port", scan->ports,
                                        "The ports to probe each address on: 4001, 4001,5001,9100 or 4001-4003 (for "
                                        "a range without its own)")
                        ->type_name("PORTS")
                        ->check(CLI::Validator([](std::string& text) { return ParsePorts(text); }, ""));
    command->add_option("-t,--timeout", scan->timeout,
                        "Milliseconds each address is given, 10 to 1000 (default 1000, the library's own limit); "
                        "a shorter one gives up on silent addresses sooner and probes more at a time")
        ->type_name("MS")
        ->check(Within(10, 1000));
    const auto check = [scan, portOpt] {
        const auto [range, ports] = SplitPorts(scan->range);
        if (*portOpt && !ports.empty()) {
            ErrorLine("--port: the range '" + scan->range + "' has its own :PORT; give one of them");
            return false;
        }
        if (!*portOpt && ports.empty()) {
            ErrorLine("range: '" + scan->range + "' has no :PORT (or give --port PORTS)");
            return false;
        }
        if (!*portOpt) scan->ports = ports;
        std::vector<uint16_t> list;
        ParsePorts(scan->ports, &list);
        std::vector<Target> addresses;
        ParseRange(range + ":1", &addresses);
        if (addresses.size() * list.size() > kLargestRange) {
            ErrorLine("range: " + std::to_string(addresses.size()) + " addresses on " + std::to_string(list.size()) +
                      " ports are " + std::to_string(addresses.size() * list.size()) + " probes; at most " +
                      std::to_string(kLargestRange) + " are made");
            return false;
        }
        return true;
    };
    return {command, check, [scan](Printer& printer) { return RunScan(*scan, printer); },
            "  vemtcp scan 192.168.1.0/24:4001\n"
            "  vemtcp scan 192.168.1.20-40:4001\n"
            "  vemtcp scan 192.168.1.22 -p 4001,5001,9100-9102",
            "Find the scales of a range of addresses"};
}

}  // namespace vemtcp
