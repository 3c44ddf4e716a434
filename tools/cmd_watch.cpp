// vemtcp watch: the technician's picture of the shop. Every scale is probed
// again and again; on a terminal a full-screen table is redrawn in place,
// otherwise (or with --json) a line is printed whenever a scale's state
// changes. Until Ctrl-C.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "cli_args.h"
#include "commands.h"
#include "host_log.h"
#include "probe_pool.h"
#include "records.h"
#include "shop.h"
#include "system_reason.h"

namespace vemtcp {

namespace {

struct WatchCommand {
    std::vector<std::string> targets;  // names, ADDRESS[:PORT] or RANGE:PORT
    unsigned interval = 2000;
    std::string data;       // --send: asked of every reachable scale each round
    bool hasSend = false;
    bool hex = false;
    unsigned timeout = 1000;  // for the answer to --send
    // Resolved by the check.
    std::vector<std::string> labels;
    std::vector<Target> resolved;
};

using Clock = std::chrono::system_clock;

struct Row {
    std::string label;
    Target target;
    int state = -1;  // -1 not probed yet, 0 unreachable, 1 reachable
    long probeMs = 0;
    Clock::time_point changed = Clock::now();
    // With --send: the scale's client endpoint, its last answer and round trip.
    bool registered = false;
    SOCKET_INFO info{};
    std::string answer = "-";
    long rttMs = -1;
    std::chrono::steady_clock::time_point sentAt;
};

// The first block each client endpoint received since it last sent, with
// the time it came; written by the library's receive threads.
class Arrivals {
public:
    void Add(uint16_t id, const std::string& bytes) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (got_.count(id) == 0) got_[id] = {bytes, std::chrono::steady_clock::now()};
    }
    void Forget(uint16_t id) {
        const std::lock_guard<std::mutex> lock(mutex_);
        got_.erase(id);
    }
    std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> Of(uint16_t id) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = got_.find(id);
        if (it == got_.end()) return std::nullopt;
        return it->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<uint16_t, std::pair<std::string, std::chrono::steady_clock::time_point>> got_;
};

uint16_t IdOf(std::size_t row) { return static_cast<uint16_t>(row + 1); }

void Release(Row& row) {
    if (!row.registered) return;
    Disconnect(row.info);
    DeleteSocketInfo(row.info);
    row.registered = false;
}

// One request to every reachable scale, then one wait for all the answers.
// The library keeps one client per address, so a second scale on an address
// already asked is not.
void Exchange(std::vector<Row>& rows, const WatchCommand& command, Arrivals& arrivals) {
    HostLog& log = HostLog::Instance();
    log.Take();
    std::vector<std::size_t> asked;
    std::set<std::string> addresses;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Row& row = rows[i];
        if (row.state != 1 || !row.target.hasPort || !addresses.insert(row.target.address).second) {
            Release(row);
            row.answer = "-";
            row.rttMs = -1;
            continue;
        }
        if (!row.registered) {
            row.info = ClientRecord(row.target.address, row.target.port, IdOf(i),
                                    static_cast<uint16_t>(command.timeout), 0);
            row.registered = AddSocketInfo(row.info) == 1;
            if (row.registered && Connect(row.info) != 1) Release(row);
            if (!row.registered) {
                DeleteSocketInfo(row.info);
                row.answer = "cannot connect";
                row.rttMs = -1;
                continue;
            }
        }
        arrivals.Forget(IdOf(i));
        row.sentAt = std::chrono::steady_clock::now();
        if (SendData(DataRecord(row.target.address, VEM_COMM_CLIENT, command.data)) <= 0) {
            Release(row);
            row.answer = "cannot send";
            row.rttMs = -1;
            continue;
        }
        asked.push_back(i);
    }
    const auto allAnswered = [&](const auto&) {
        return std::all_of(asked.begin(), asked.end(), [&](std::size_t i) { return arrivals.Of(IdOf(i)).has_value(); });
    };
    log.WaitFor(allAnswered, std::chrono::milliseconds(command.timeout));
    for (const std::size_t i : asked) {
        Row& row = rows[i];
        if (const auto got = arrivals.Of(IdOf(i))) {
            row.answer = PrintableText(got->first, 32);
            row.rttMs = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(got->second - row.sentAt).count());
        } else {
            row.answer = "no answer";
            row.rttMs = -1;
        }
    }
}

constexpr std::size_t kWatchAtOnce = 256;

std::string LocalTime(Clock::time_point at) {
    const std::time_t t = Clock::to_time_t(at);
    std::tm local{};
    localtime_r(&t, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

std::string Ago(Clock::time_point at) {
    const long s = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - at).count());
    if (s < 60) return std::to_string(s) + " s ago";
    if (s < 3600) return std::to_string(s / 60) + " min ago";
    return std::to_string(s / 3600) + " h ago";
}

std::string Fit(std::string text, std::size_t width) {
    if (text.size() > width) text.resize(width);
    return text + std::string(width - text.size(), ' ');
}

// The full-screen table: the alternate screen, each frame written whole
// over the last one (cursor home, every line cleared to its end), so that
// nothing flickers; the terminal is given back as it was at the end.
class Screen {
public:
    Screen(bool colour, bool answers) : colour_(colour), answers_(answers) { Write("\033[?1049h\033[?25l\033[H\033[2J"); }
    ~Screen() { Write("\033[?25h\033[?1049l"); }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    void Draw(const std::vector<Row>& rows, unsigned interval, long round) {
        winsize size{};
        std::size_t width = 79;
        std::size_t height = 24;
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
            // One column short of the edge: a line that fills it would leave
            // the cursor waiting to wrap, and clearing to the end from there
            // would take its last character.
            width = size.ws_col - 1;
            height = size.ws_row > 0 ? size.ws_row : height;
        }
        std::size_t reachable = 0;
        for (const Row& row : rows) reachable += row.state == 1;
        std::string frame = "\033[H";
        const auto line = [&](const std::string& text, const char* paint = nullptr) {
            const std::string fitted = Fit(text, width);
            frame += paint != nullptr && colour_ ? paint + fitted + "\033[0m" : fitted;
            frame += "\033[K\n";
        };
        line("vemtcp watch  " + std::to_string(reachable) + " of " + std::to_string(rows.size()) +
                 " reachable  round " + std::to_string(round) + ", every " + SecondsText(interval) + "  " +
                 LocalTime(Clock::now()) + "  Ctrl-C ends",
             "\033[1m");
        line("");
        line(Fit("SCALE", 18) + Fit("ADDRESS", 22) + Fit("STATE", 13) + Fit("PROBE", 10) + Fit("SINCE", 22) +
                 (answers_ ? Fit("RTT", 9) + "ANSWER" : ""),
             "\033[4m");
        std::size_t shown = 0;
        for (const Row& row : rows) {
            if (shown + 4 >= height) {
                line("... " + std::to_string(rows.size() - shown) + " more (a taller terminal shows them)");
                break;
            }
            ++shown;
            const char* state = row.state == 1 ? "reachable" : row.state == 0 ? "unreachable" : "probing";
            const char* paint = row.state == 1 ? "\033[32m" : row.state == 0 ? "\033[1;31m" : "\033[33m";
            const std::string probe = row.state < 0 ? "-" : std::to_string(row.probeMs) + " ms";
            const std::string since = row.state < 0 ? "-" : LocalTime(row.changed) + " (" + Ago(row.changed) + ")";
            // Only the state is painted: the columns stay aligned.
            std::string text = Fit(row.label, 18) + Fit(row.target.Text(), 22);
            std::string rest = Fit(probe, 10) + Fit(since, 22);
            if (answers_) rest += Fit(row.rttMs < 0 ? "-" : std::to_string(row.rttMs) + " ms", 9) + row.answer;
            if (text.size() >= width) {
                line(text);
                continue;
            }
            std::string stateText = Fit(state, std::min<std::size_t>(13, width - text.size()));
            std::string after = text.size() + stateText.size() < width
                                    ? Fit(rest, width - text.size() - stateText.size())
                                    : std::string();
            frame += text + (colour_ ? paint + stateText + "\033[0m" : stateText) + after + "\033[K\n";
        }
        frame += "\033[J";
        Write(frame);
    }

private:
    static void Write(const std::string& text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    const bool colour_;
    const bool answers_;
};

int RunWatch(const WatchCommand& command, Printer& printer) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < command.resolved.size(); ++i)
    {
        Row row;
        row.label = command.labels[i];
        row.target = command.resolved[i];
        rows.push_back(row);
    }
    const bool anyEcho =
        std::any_of(rows.begin(), rows.end(), [](const Row& row) { return !row.target.hasPort; });
    if (anyEcho) {
        const std::string refusal = IcmpRefusal();
        if (!refusal.empty()) {
            ErrorLine(IcmpCannotProbe(refusal));
            return kExitCannotProbe;
        }
    }
    const bool full = !printer.JsonMode() && isatty(STDOUT_FILENO) == 1;
    std::unique_ptr<Screen> screen;
    if (full) screen = std::make_unique<Screen>(Printer::ColourWanted(STDOUT_FILENO), command.hasSend);
    HostLog& log = HostLog::Instance();
    Arrivals arrivals;
    const ReporterScope reporting([&](const LibraryEvent& event) {
        if (event.kind == LibraryEvent::Kind::Received) arrivals.Add(event.id, event.bytes);
    });
    // Whatever way the watch ends, what it registered is released first.
    struct ReleaseAll {
        std::vector<Row>& rows;
        ~ReleaseAll() {
            for (Row& row : rows) Release(row);
        }
    } releaseAll{rows};
    long round = 0;
    const auto draw = [&] {
        if (screen) screen->Draw(rows, command.interval, round);
    };
    for (;;) {
        ++round;
        std::vector<Target> targets;
        for (const Row& row : rows) targets.push_back(row.target);
        ProbePool pool(targets, 1, kWatchAtOnce);
        draw();
        if (!pool.Wait(draw)) {
            screen.reset();
            ErrorLine("interrupted");
            if (!pool.Drain(std::chrono::milliseconds(1500))) LeaveNow(kExitInterrupted);
            return StoppedExit();
        }
        const std::vector<ProbeOutcome> outcomes = pool.Outcomes();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            Row& row = rows[i];
            const int state = outcomes[i].result == 1 ? 1 : 0;
            row.probeMs = outcomes[i].ms;
            if (state == row.state) continue;
            row.state = state;
            row.changed = Clock::now();
            if (screen) continue;
            nlohmann::json port = row.target.hasPort ? nlohmann::json(row.target.port) : nlohmann::json();
            printer.Emit({"watch " + (row.label == "-" ? row.target.Text() : row.label), state == 1 ? "reachable" : "unreachable",
                          row.target.Text() + "  probe " + std::to_string(row.probeMs) + " ms",
                          std::nullopt,
                          {{"scale", row.label},
                           {"address", row.target.address},
                           {"port", port},
                           {"reachable", state == 1},
                           {"took_ms", row.probeMs},
                           {"round", round}},
                          state == 1 ? Tone::Good : Tone::Bad,
                          {}});
        }
        if (command.hasSend) {
            std::vector<std::string> before;
            for (const Row& row : rows) before.push_back(row.answer);
            Exchange(rows, command, arrivals);
            for (std::size_t i = 0; i < rows.size() && !screen; ++i) {
                const Row& row = rows[i];
                if (row.answer == before[i]) continue;
                printer.Emit({"watch " + (row.label == "-" ? row.target.Text() : row.label), "answer",
                              row.answer + (row.rttMs < 0 ? "" : "  in " + std::to_string(row.rttMs) + " ms"),
                              std::nullopt,
                              {{"scale", row.label},
                               {"address", row.target.address},
                               {"answer", row.answer},
                               {"rtt_ms", row.rttMs < 0 ? nlohmann::json() : nlohmann::json(row.rttMs)},
                               {"round", round}},
                              row.rttMs < 0 ? Tone::Warn : Tone::Info,
                              {}});
            }
        }
        draw();
        // Until the next round, the clock on the screen keeps going.
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(command.interval);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= next) break;
            const auto slice = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(next - now),
                                        std::chrono::milliseconds(250));
            if (log.WaitFor([](const auto&) { return false; }, slice) == WaitResult::Stopped) {
                screen.reset();
                ErrorLine("interrupted");
                return StoppedExit();
            }
            draw();
        }
    }
}

bool ResolveWatch(WatchCommand& command) {
    command.labels.clear();
    command.resolved.clear();
    const auto add = [&](const std::string& label, const Target& target) {
        command.labels.push_back(label);
        command.resolved.push_back(target);
    };
    if (command.targets.empty()) {
        const std::vector<ShopScale>* scales = nullptr;
        std::string error;
        if (!ShopScales(&scales, &error)) {
            ErrorLine("targets: none given, and " + error);
            return false;
        }
        for (const ShopScale& scale : *scales) add(scale.name, ParseTarget(scale.Target()));
    }
    for (const std::string& text : command.targets) {
        if (LooksLikeRange(text)) {
            std::vector<Target> range;
            const std::string error = ParseRange(text, &range);
            if (!error.empty()) {
                ErrorLine("targets: " + error);
                return false;
            }
            for (const Target& target : range) add("-", target);
            continue;
        }
        std::string resolved = text;
        if (!ResolveScale(resolved, "targets")) return false;
        // A scale named in the shop file goes by its name; an address by itself.
        add(resolved == text ? "-" : text, ParseTarget(resolved));
    }
    if (command.resolved.empty()) {
        ErrorLine("targets: the shop file names no scale");
        return false;
    }
    return true;
}

}  // namespace

Command AddWatchCommand(CLI::App& app) {
    auto watch = std::make_shared<WatchCommand>();
    auto* command = app.add_subcommand(
        "watch", "Watch the shop's scales until Ctrl-C: each is probed every interval (a TCP connection with a "
                 "one-second limit; ICMP echo without a port), and a full-screen table shows which are "
                 "reachable, how long the probe took and since when (with --send, the last answer and its round "
                 "trip); when standard output is not a terminal, "
                 "or with --json, a line for every change instead. Without targets: every scale of the shop file");
    command->add_option("targets", watch->targets, "Scales by name, ADDRESS[:PORT], or a range RANGE:PORT as scan takes")
        ->type_name("NAME|ADDRESS[:PORT]|RANGE:PORT");
    command->add_option("--interval", watch->interval, "Milliseconds from one round of probes to the next")
        ->type_name("MS")
        ->check(CLI::Range(100, 3600000))
        ->capture_default_str();
    auto* sendOpt = command->add_option("--send", watch->data,
                                        "Ask every reachable scale DATA each round and show its answer and round trip "
                                        "(escapes as in send)")
                        ->type_name("DATA");
    command->add_option("--timeout", watch->timeout, "Milliseconds to wait for the answers to --send")
        ->type_name("MS")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    command->add_flag("--hex", watch->hex, "DATA of --send is hex");
    const auto check = [watch, sendOpt] {
        watch->hasSend = static_cast<bool>(*sendOpt);
        if (watch->hasSend && !DecodeData(watch->hex, "--send", watch->data)) return false;
        for (const std::string& text : watch->targets) {
            const std::string error = LooksLikeRange(text) ? ParseRange(text) : CheckTarget(text, false, 1);
            if (!error.empty()) {
                ErrorLine("targets: " + error);
                return false;
            }
        }
        return ResolveWatch(*watch);
    };
    return {command, check, [watch](Printer& printer) { return RunWatch(*watch, printer); },
            "  vemtcp watch\n"
            "  vemtcp watch counter-1 counter-2 --send 'W\\r\\n' --interval 5000\n"
            "  vemtcp watch 192.168.1.0/24:4001 --json"};
}

}  // namespace vemtcp
