// vemtcp probe: whether scales can be reached, as a table.
//
// By default every address gets a CheckIp of its own, all at the same time.
// That is what a technician expects of a probe: each verdict stands for its
// own address, and nothing is left registered. AddSocketInfo_Multi (--multi)
// answers differently: its one wait ends as soon as the first connection
// stands, so a scale slower than the fastest reads as unreachable; a connect
// that fails at once fails the whole probe; and it registers what it found,
// which the tool then deletes again.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "cli_args.h"
#include "commands.h"
#include "records.h"

namespace vemtcp {

namespace {

struct ProbeCommand {
    std::vector<std::string> targets;
    unsigned count = 3;
    bool multi = false;
};

struct Row {
    Target target;
    int result = 0;
};

// At most this many probes run at once; each holds a thread for up to a
// second (or count seconds by ICMP).
constexpr std::size_t kProbesAtOnce = 64;

std::vector<Row> ProbeEach(const std::vector<Target>& targets, unsigned count) {
    std::vector<Row> rows(targets.size());
    for (std::size_t first = 0; first < targets.size(); first += kProbesAtOnce) {
        std::vector<std::thread> probes;
        for (std::size_t i = first; i < std::min(targets.size(), first + kProbesAtOnce); ++i) {
            rows[i].target = targets[i];
            // Port 0 takes the echo path.
            probes.emplace_back([&row = rows[i], count] {
                row.result = CheckIp(count, row.target.address.c_str(), row.target.hasPort ? row.target.port : 0);
            });
        }
        for (auto& probe : probes) probe.join();
    }
    return rows;
}

std::vector<Row> ProbeMulti(const std::vector<Target>& targets, Printer& printer) {
    std::vector<SOCKET_INFO> infos;
    for (const Target& target : targets)
        infos.push_back(ClientRecord(target.address, target.port, static_cast<uint16_t>(infos.size() + 1), 0, 0));
    // Cleared first: the probe only ever sets flags.
    std::vector<uint16_t> flags(targets.size(), 0);
    const int registered = AddSocketInfo_Multi(static_cast<int>(infos.size()), infos.data(), flags.data());
    PrintCall(printer, "host", "AddSocketInfo_Multi", registered);
    std::set<std::string> deleted;
    for (const SOCKET_INFO& info : infos)
        if (deleted.insert(info.szIP).second && DeleteSocketInfo(info) == 1)
            PrintCall(printer, std::string("client ") + info.szIP, "DeleteSocketInfo", 1);
    if (GetSocketCount() != 0) ErrorLine("endpoints remain registered after the probe");
    std::vector<Row> rows;
    for (std::size_t i = 0; i < targets.size(); ++i) rows.push_back({targets[i], flags[i]});
    return rows;
}

std::string Verdict(int result) { return result == 1 ? "yes" : result == 0 ? "no" : "error"; }

int RunProbe(const ProbeCommand& command, Printer& printer) {
    std::vector<Target> targets;
    for (const auto& text : command.targets) targets.push_back(ParseTarget(text));
    const std::vector<Row> rows = command.multi ? ProbeMulti(targets, printer) : ProbeEach(targets, command.count);

    printer.Text("ADDRESS          PORT   REACHABLE  BY");
    bool all = true;
    for (const Row& row : rows) {
        const bool reachable = row.result == 1;
        all = all && reachable;
        const char* by = command.multi ? "multi" : row.target.hasPort ? "tcp" : "icmp";
        char line[96];
        std::snprintf(line, sizeof line, "%-16s %-6s %-10s %s", row.target.address.c_str(),
                      row.target.hasPort ? std::to_string(row.target.port).c_str() : "-", Verdict(row.result).c_str(),
                      by);
        printer.Text(line, reachable ? Tone::Good : Tone::Bad);
        nlohmann::json port = row.target.hasPort ? nlohmann::json(row.target.port) : nlohmann::json();
        printer.Json({{"event", "probe"}, {"address", row.target.address}, {"port", port}, {"by", by},
                      {"result", row.result}, {"reachable", reachable}});
    }
    return all ? kExitOk : kExitFailed;
}

}  // namespace

Command AddProbeCommand(CLI::App& app) {
    auto probe = std::make_shared<ProbeCommand>();
    auto* command = app.add_subcommand(
        "probe", "Tell whether scales can be reached: a TCP connection with a one-second limit where a port is "
                 "given, ICMP echo requests where none is; all addresses are probed at the same time. "
                 "Exit 0 when every one is reachable, 1 otherwise");
    command->add_option("addresses", probe->targets, "The scales to probe")
        ->type_name("ADDRESS[:PORT]")
        ->required()
        ->check(TargetValidator(false, 1));
    command->add_option("--count", probe->count, "Echo requests per address without a port")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    command->add_flag("--multi", probe->multi,
                      "Use the library's multi-registration probe instead: one wait for all, which ends as soon as "
                      "the first connection stands; what it registers is deleted again");
    const auto check = [probe] {
        if (!probe->multi) return true;
        for (const auto& target : probe->targets)
            if (!ParseTarget(target).hasPort) {
                ErrorLine("addresses: '" + target + "' has no :PORT, which --multi needs");
                return false;
            }
        return true;
    };
    return {command, check, [probe](Printer& printer) { return RunProbe(*probe, printer); }};
}

}  // namespace vemtcp
