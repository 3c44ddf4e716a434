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
#include <optional>
#include <set>
#include <vector>

#include "cli_args.h"
#include "commands.h"
#include "host_log.h"
#include "probe_pool.h"
#include "records.h"
#include "shop.h"
#include "system_reason.h"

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
    long ms = -1;  // -1: not timed (the multi-probe's one wait)
};

// At most this many probes run at once; each holds a thread for up to a
// second (or count seconds by ICMP).
constexpr std::size_t kProbesAtOnce = 64;

// Empty when the probes ran to their end; otherwise the exit code of a stop.
std::optional<int> ProbeEach(const std::vector<Target>& targets, unsigned count, Printer& printer,
                             std::vector<Row>& rows) {
    ProbePool pool(targets, count, kProbesAtOnce);
    const long start = printer.ElapsedMs();
    const auto status = [&] {
        return "probing " + std::to_string(pool.Size()) + (pool.Size() == 1 ? " address: " : " addresses: ") +
               std::to_string(pool.Started()) + " started, " + std::to_string(pool.Done()) + " finished, " +
               std::to_string(pool.Reached()) + " reachable, " +
               SecondsText(printer.ElapsedMs() - start);
    };
    if (!AwaitProbes(pool, printer, status)) LeaveNow(StoppedExit(), &pool);
    const std::vector<ProbeOutcome> outcomes = pool.Outcomes();
    for (std::size_t i = 0; i < targets.size(); ++i) rows.push_back({targets[i], outcomes[i].result, outcomes[i].ms});
    return std::nullopt;
}

std::vector<Row> ProbeMulti(const std::vector<Target>& targets, Printer& printer) {
    std::vector<SOCKET_INFO> infos;
    for (const Target& target : targets)
        infos.push_back(ClientRecord(target.address, target.port, static_cast<uint16_t>(infos.size() + 1), 0, 0));
    // Cleared first: the probe only ever sets flags.
    std::vector<uint16_t> flags(targets.size(), 0);
    printer.Status("probing " + std::to_string(targets.size()) + " addresses in one wait (AddSocketInfo_Multi)");
    // Its one wait may last a second: Ctrl-C abandons it with the process,
    // while infos and flags still stand.
    const std::optional<int> done = Abandonable(
        [&] { return AddSocketInfo_Multi(static_cast<int>(infos.size()), infos.data(), flags.data()); });
    printer.Status({});
    if (!done) {
        ErrorLine("interrupted");
        LeaveNow(StoppedExit());
    }
    const int registered = *done;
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
    // Without the privilege the library's echo probe reads as "no answer";
    // say instead that it could not be made.
    if (!command.multi && std::any_of(targets.begin(), targets.end(), [](const Target& t) { return !t.hasPort; })) {
        const std::string refusal = IcmpRefusal();
        if (!refusal.empty()) {
            ErrorLine(IcmpCannotProbe(refusal));
            return kExitCannotProbe;
        }
    }
    std::vector<Row> rows;
    if (command.multi) {
        rows = ProbeMulti(targets, printer);
    } else if (const auto stopped = ProbeEach(targets, command.count, printer, rows)) {
        return *stopped;
    }

    // The shop file's names, where it names the scales.
    std::vector<std::string> names;
    std::size_t nameWidth = 0;
    for (const Row& row : rows) {
        names.push_back(ShopNameOf(row.target.address, row.target.hasPort ? row.target.port : 0));
        nameWidth = std::max(nameWidth, names.back().size());
    }
    const auto named = [&](const std::string& name) {
        return nameWidth == 0 ? std::string() : name + std::string(std::max<std::size_t>(nameWidth, 4) + 2 - name.size(), ' ');
    };
    printer.Text(named("NAME") + "ADDRESS          PORT   REACHABLE  BY     TIME");
    bool all = true;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const bool reachable = row.result == 1;
        all = all && reachable;
        const char* by = command.multi ? "multi" : row.target.hasPort ? "tcp" : "icmp";
        const std::string took = row.ms < 0 ? "-" : std::to_string(row.ms) + " ms";
        char line[128];
        std::snprintf(line, sizeof line, "%-16s %-6s %-10s %-6s %s", row.target.address.c_str(),
                      row.target.hasPort ? std::to_string(row.target.port).c_str() : "-", Verdict(row.result).c_str(),
                      by, took.c_str());
        printer.Text(named(names[i].empty() ? "-" : names[i]) + line, reachable ? Tone::Good : Tone::Bad);
        nlohmann::json port = row.target.hasPort ? nlohmann::json(row.target.port) : nlohmann::json();
        nlohmann::json fields = {{"address", row.target.address}, {"port", port}, {"by", by},
                                 {"result", row.result},          {"reachable", reachable}};
        if (!names[i].empty()) fields["scale"] = names[i];
        if (row.ms >= 0) fields["took_ms"] = row.ms;
        printer.Record({"probe " + row.target.Text(), "probe", "", std::nullopt, fields, Tone::Plain, {}});
    }
    return all ? kExitOk : kExitFailed;
}

}  // namespace

Command AddProbeCommand(CLI::App& app) {
    auto probe = std::make_shared<ProbeCommand>();
    auto* command = app.add_subcommand(
        "probe", "Tell whether scales can be reached: a TCP connection with a one-second limit where a port is "
                 "given, ICMP echo requests where none is; all addresses are probed at the same time. "
                 "Exit 0 when every one is reachable, 1 otherwise, 5 when ICMP may not be used");
    command->add_option("addresses", probe->targets, "The scales to probe, or their names in the shop file")
        ->type_name("ADDRESS[:PORT]|NAME")
        ->required()
        ->check(TargetValidator(false, 1));
    command->add_option("-c,--count", probe->count, "Echo requests per address without a port (1 to 100; default 3)")
        ->type_name("N")
        ->check(Within(1, 100));
    command->add_flag("--multi", probe->multi,
                      "Use the library's multi-registration probe instead: one wait for all, which ends as soon as "
                      "the first connection stands; what it registers is deleted again");
    const auto check = [probe] {
        for (auto& target : probe->targets)
            if (!ResolveScale(target, "addresses")) return false;
        if (!probe->multi) return true;
        for (const auto& target : probe->targets)
            if (!ParseTarget(target).hasPort) {
                ErrorLine("addresses: '" + target + "' has no :PORT, which --multi needs");
                return false;
            }
        return true;
    };
    return {command, check, [probe](Printer& printer) { return RunProbe(*probe, printer); },
            "  vemtcp probe 127.0.0.1:4001 127.0.0.2:4001\n"
            "  vemtcp probe counter-1 counter-2 127.0.0.1\n"
            "  vemtcp probe --multi 127.0.0.1:4001 127.0.0.2:4001",
            "Whether scales can be reached (TCP, or ICMP echo)"};
}

}  // namespace vemtcp
