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
#include <chrono>
#include <map>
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
#include "watch_stats.h"

namespace vemtcp {

namespace {

struct ProbeCommand {
    std::vector<std::string> targets;
    unsigned count = 3;
    bool counted = false;  // --count given: that many probes of each address, with their loss
    unsigned interval = 1000;
    bool alive = false;
    bool dead = false;
    bool multi = false;
    std::vector<Target> resolved;  // by the check: ranges spread out
};

struct Row {
    Target target;
    int result = 0;
    long ms = -1;  // -1: not timed (the multi-probe's one wait)
    DownReason reason;
    ScaleStats stats;  // with --count
};

// At most this many probes run at once; each holds a thread for up to a
// second (or count seconds by ICMP).
constexpr std::size_t kProbesAtOnce = 64;

// Empty when the probes ran to their end; otherwise the exit code of a stop.
std::optional<int> ProbeEach(const std::vector<Target>& targets, unsigned count, Printer& printer,
                             std::vector<Row>& rows) {
    ProbePool pool(targets, count, kProbesAtOnce);
    rows.clear();
    const long start = printer.ElapsedMs();
    const auto status = [&] {
        return "probing " + std::to_string(pool.Size()) + (pool.Size() == 1 ? " address: " : " addresses: ") +
               std::to_string(pool.Started()) + " started, " + std::to_string(pool.Done()) + " finished, " +
               std::to_string(pool.Reached()) + " reachable, " +
               SecondsText(printer.ElapsedMs() - start);
    };
    if (!AwaitProbes(pool, printer, status)) LeaveNow(StoppedExit(), &pool);
    const std::vector<ProbeOutcome> outcomes = pool.Outcomes();
    for (std::size_t i = 0; i < targets.size(); ++i)
        rows.push_back({targets[i], outcomes[i].result, outcomes[i].ms, outcomes[i].reason, {}});
    return std::nullopt;
}

// --count N as fping counts: N rounds, each probing every address once
// (one echo request without a port), one every interval; each round's probes
// as JSON lines, the loss and round trips kept per address.
void ProbeCounted(const ProbeCommand& command, Printer& printer, std::vector<Row>& rows) {
    std::vector<ScaleStats> stats(command.resolved.size());
    std::vector<DownReason> reasons(command.resolved.size());
    for (unsigned round = 1; round <= command.count; ++round) {
        const auto start = std::chrono::steady_clock::now();
        ProbeEach(command.resolved, 1, printer, rows);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            stats[i].Probed(rows[i].result == 1, rows[i].ms);
            if (rows[i].result != 1) reasons[i] = rows[i].reason;
            nlohmann::json fields = {{"address", rows[i].target.address}, {"seq", round}, {"reachable", rows[i].result == 1},
                                     {"took_ms", rows[i].ms}};
            if (rows[i].result != 1) fields["reason"] = rows[i].reason.key;
            printer.Record({"probe " + rows[i].target.Text(), "probe round", "", std::nullopt, fields, Tone::Plain, {}});
        }
        if (round == command.count) break;
        const auto next = start + std::chrono::milliseconds(command.interval);
        if (HostLog::Instance().WaitFor([](const auto&) { return false; },
                                        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     next - std::chrono::steady_clock::now()),
                                                 std::chrono::milliseconds(0))) == WaitResult::Stopped) {
            ErrorLine("interrupted");
            LeaveNow(StoppedExit());
        }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].stats = stats[i];
        rows[i].result = stats[i].received > 0 ? 1 : 0;
        rows[i].reason = reasons[i];
        rows[i].ms = stats[i].probe.count > 0 ? stats[i].probe.Avg() : -1;
    }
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
    // The one wait says nothing of why: the system is asked once more.
    for (std::size_t i = 0; i < targets.size(); ++i)
        rows.push_back({targets[i], flags[i], -1,
                        flags[i] == 1 ? DownReason{} : WhyDown(targets[i].address, targets[i].port, 0, kProbeLimitMs), {}});
    return rows;
}

std::string Verdict(int result) { return result == 1 ? "yes" : result == 0 ? "no" : "error"; }

int RunProbe(const ProbeCommand& command, Printer& printer) {
    const std::vector<Target>& targets = command.resolved;
    // Without the privilege the library's echo probe reads as "no answer";
    // say instead that it could not be made.
    if (!command.multi && std::any_of(targets.begin(), targets.end(), [](const Target& t) { return !t.hasPort; })) {
        const std::string refusal = IcmpRefusal();
        if (!refusal.empty()) {
            ErrorLine(IcmpCannotProbe(refusal));
            return kExitCannotProbe;
        }
    }
    const long start = printer.ElapsedMs();
    std::vector<Row> rows;
    if (command.multi) {
        rows = ProbeMulti(targets, printer);
    } else if (command.counted) {
        ProbeCounted(command, printer, rows);
    } else if (const auto stopped = ProbeEach(targets, command.count, printer, rows)) {
        return *stopped;
    }
    const long took = printer.ElapsedMs() - start;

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
    const bool counted = command.counted && !command.multi;
    printer.Text(named("NAME") + (counted ? "ADDRESS          PORT   SENT  RECV  LOSS  MIN/AVG/MAX        WHY"
                                          : "ADDRESS          PORT   REACHABLE  BY     TIME     WHY"));
    std::size_t reached = 0;
    long lost = 0;
    std::map<std::string, std::size_t> why;  // the unreachable by reason
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const bool reachable = row.result == 1;
        reached += reachable;
        lost += row.stats.Lost();
        // The reason of the last probe that reached nothing.
        const bool down = counted ? row.stats.Lost() > 0 : !reachable;
        if (!reachable) ++why[row.reason.key.empty() ? "no answer" : row.reason.key];
        if ((command.alive && !reachable) || (command.dead && reachable)) continue;
        const char* by = command.multi ? "multi" : row.target.hasPort ? "tcp" : "icmp";
        const std::string reason = down ? (row.reason.key == "icmp" || row.reason.key == "other" ? row.reason.text : row.reason.key)
                                        : std::string();
        const std::string port = row.target.hasPort ? std::to_string(row.target.port) : "-";
        char line[256];
        if (counted)
            std::snprintf(line, sizeof line, "%-16s %-6s %-5ld %-5ld %-5s %-18s %s", row.target.address.c_str(),
                          port.c_str(), row.stats.sent, row.stats.received, row.stats.LossText().c_str(),
                          row.stats.probe.Text().c_str(), reason.c_str());
        else
            std::snprintf(line, sizeof line, "%-16s %-6s %-10s %-6s %-8s %s", row.target.address.c_str(), port.c_str(),
                          Verdict(row.result).c_str(), by,
                          (row.ms < 0 ? std::string("-") : std::to_string(row.ms) + " ms").c_str(), reason.c_str());
        std::string text = named(names[i].empty() ? "-" : names[i]) + line;
        while (!text.empty() && text.back() == ' ') text.pop_back();
        printer.Text(text, reachable && !down ? Tone::Good : reachable ? Tone::Warn : Tone::Bad);
        nlohmann::json portJson = row.target.hasPort ? nlohmann::json(row.target.port) : nlohmann::json();
        nlohmann::json fields = {{"address", row.target.address}, {"port", portJson}, {"by", by},
                                 {"result", row.result},          {"reachable", reachable}};
        if (!names[i].empty()) fields["scale"] = names[i];
        if (row.ms >= 0) fields["took_ms"] = row.ms;
        if (down) {
            fields["reason"] = row.reason.key;
            fields["reason_text"] = row.reason.text;
        }
        if (counted) fields["stats"] = row.stats.Json();
        printer.Record({"probe " + row.target.Text(), "probe", "", std::nullopt, fields, Tone::Plain, {}});
    }
    std::string summary = std::to_string(reached) + " of " + std::to_string(rows.size()) +
                          (rows.size() == 1 ? " address" : " addresses") + " reachable";
    std::string reasons;
    for (const auto& [key, count] : why) reasons += (reasons.empty() ? "" : ", ") + std::to_string(count) + " " + key;
    if (!reasons.empty()) summary += " (" + reasons + ")";
    if (counted) summary += ", " + std::to_string(lost) + " of " + std::to_string(rows.size() * command.count) + " probes lost";
    summary += " in " + SecondsText(took);
    printer.Text(summary, reached == rows.size() && lost == 0 ? Tone::Info : Tone::Bad);
    nlohmann::json fields = {{"addresses", rows.size()}, {"reachable", reached}, {"took_ms", took}};
    for (const auto& [key, count] : why) fields["unreachable"][key] = count;
    if (counted) fields["lost"] = lost;
    printer.Record({"probe", "summary", summary, std::nullopt, fields, Tone::Info, {}});
    return reached == rows.size() && lost == 0 ? kExitOk : kExitFailed;
}

}  // namespace

Command AddProbeCommand(CLI::App& app) {
    auto probe = std::make_shared<ProbeCommand>();
    auto* command = app.add_subcommand(
        "probe", "Tell whether scales can be reached: a TCP connection with a one-second limit where a port is "
                 "given, ICMP echo requests where none is; all addresses are probed at the same time, and each one "
                 "not reached names why (refused, no answer, host unreachable, not permitted, or the ICMP message "
                 "that came back). Exit 0 when every one is reachable (with --count: no probe lost), 1 otherwise, 5 "
                 "when ICMP may not be used");
    command->add_option("addresses", probe->targets,
                        "The scales to probe, their names in the shop file, or ranges RANGE:PORT as scan takes")
        ->type_name("ADDRESS[:PORT]|NAME|RANGE:PORT")
        ->required()
        ->check(CLI::Validator(
            [](std::string& text) { return LooksLikeRange(text) ? ParseRange(text) : CheckTarget(text, false, 1); }, ""));
    auto* countOpt = command->add_option("-c,--count", probe->count,
                                         "Probe each address N times, one every --interval, and report the loss and "
                                         "round trips min/avg/max as fping does (1 to 1000; 1: one probe, by one echo "
                                         "request; without it one probe, by three echo requests where no port is given)")
        ->type_name("N")
        ->check(Within(1, 1000));
    command->add_option("--interval", probe->interval,
                        "With --count: milliseconds from one probe of an address to the next, 10 to 60000 (default 1000)")
        ->type_name("MS")
        ->check(Within(10, 60000));
    auto* aliveOpt = command->add_flag("--alive", probe->alive, "List only the addresses that were reached");
    command->add_flag("--dead", probe->dead, "List only the addresses that were not reached")->excludes(aliveOpt);
    command->add_flag("--multi", probe->multi,
                      "Use the library's multi-registration probe instead: one wait for all, which ends as soon as "
                      "the first connection stands; what it registers is deleted again");
    const auto check = [probe, countOpt] {
        // One probe is the plain verdict; more are counted for their loss.
        probe->counted = *countOpt && probe->count > 1;
        probe->resolved.clear();
        for (auto& target : probe->targets) {
            if (LooksLikeRange(target)) {
                std::vector<Target> range;
                ParseRange(target, &range);
                probe->resolved.insert(probe->resolved.end(), range.begin(), range.end());
                continue;
            }
            if (!ResolveScale(target, "addresses")) return false;
            probe->resolved.push_back(ParseTarget(target));
        }
        if (probe->resolved.size() > kLargestRange) {
            ErrorLine("addresses: more than " + std::to_string(kLargestRange) + " in all");
            return false;
        }
        if (!probe->multi) return true;
        for (const auto& target : probe->resolved)
            if (!target.hasPort) {
                ErrorLine("addresses: '" + target.Text() + "' has no :PORT, which --multi needs");
                return false;
            }
        return true;
    };
    return {command, check, [probe](Printer& printer) { return RunProbe(*probe, printer); },
            "  vemtcp probe counter-1 counter-2 127.0.0.1\n"
            "  vemtcp probe --count 20 --interval 500 counter-1\n"
            "  vemtcp probe --dead 192.168.1.0/24:4001",
            "Whether scales can be reached (TCP, or ICMP echo)"};
}

}  // namespace vemtcp
