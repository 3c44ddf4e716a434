// vemtcp watch: the technician's picture of the shop. Every scale is probed
// again and again; on a terminal a full-screen table is redrawn in place,
// otherwise (or with --json) a line is printed whenever a scale's state
// changes. Until Ctrl-C.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstring>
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
#include "sma_client.h"
#include "stop_signal.h"
#include "system_reason.h"
#include "terminal.h"
#include "vemtcpip_sma.hpp"
#include "watch_view.h"

namespace vemtcp {

namespace {

struct WatchCommand {
    std::vector<std::string> targets;  // names, ADDRESS[:PORT] or RANGE:PORT
    unsigned interval = 2000;
    std::string data;       // --send: asked of every reachable scale each round
    bool hasSend = false;
    bool sma = false;       // --sma: the request is W, the answer read as a weight
    bool hex = false;
    unsigned timeout = 1000;  // for the answer to --send
    // Resolved by the check.
    std::vector<std::string> labels;
    std::vector<Target> resolved;
};

using Clock = std::chrono::system_clock;

struct Row {
    std::string label;  // the shop file's name, or "-"
    Target target;
    int state = -1;  // -1 not probed yet, 0 unreachable, 1 reachable
    long probeMs = 0;
    Clock::time_point changed = Clock::now();
    // With --send: the scale's client endpoint, its last answer and round trip.
    bool registered = false;
    SOCKET_INFO info{};
    std::string answer = "-";            // as shown: the text, or what came instead
    std::optional<std::string> bytes;    // the answer itself, when one came
    long rttMs = -1;
    std::chrono::steady_clock::time_point sentAt;

    std::string Name() const { return label == "-" ? target.Text() : label; }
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

void NoAnswer(Row& row, const char* what) {
    row.answer = what;
    row.bytes.reset();
    row.rttMs = -1;
}

// One request to every reachable scale, then one wait for all the answers.
// The library keeps one client per address, so a second scale on an address
// already asked is not. False when a stop came meanwhile.
// only: that row alone is asked (the r key), the others keep what they had.
bool Exchange(std::vector<Row>& rows, const WatchCommand& command, Arrivals& arrivals,
              std::optional<std::size_t> only = std::nullopt) {
    HostLog& log = HostLog::Instance();
    log.Take();
    std::vector<std::size_t> asked;
    std::set<std::string> addresses;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Row& row = rows[i];
        if (only && i != *only) continue;
        if (row.state != 1 || !row.target.hasPort || (command.sma && !AskedForSma(row.label)) ||
            !addresses.insert(row.target.address).second) {
            Release(row);
            NoAnswer(row, "-");
            continue;
        }
        if (!row.registered) {
            row.info = ClientRecord(row.target.address, row.target.port, IdOf(i),
                                    static_cast<uint16_t>(command.timeout), 0);
            // Registering probes first, which may take its second: Ctrl-C
            // must not wait for it.
            const SOCKET_INFO info = row.info;
            const std::optional<int> connected = Abandonable([info] {
                if (AddSocketInfo(info) != 1) return 0;
                if (Connect(info) == 1) return 1;
                DeleteSocketInfo(info);
                return 0;
            });
            if (!connected) return false;
            row.registered = *connected == 1;
            if (!row.registered) {
                NoAnswer(row, "cannot connect");
                continue;
            }
        }
        arrivals.Forget(IdOf(i));
        row.sentAt = std::chrono::steady_clock::now();
        if (SendData(DataRecord(row.target.address, VEM_COMM_CLIENT, command.data)) <= 0) {
            Release(row);
            NoAnswer(row, "cannot send");
            continue;
        }
        asked.push_back(i);
    }
    const auto allAnswered = [&](const auto&) {
        return std::all_of(asked.begin(), asked.end(), [&](std::size_t i) { return arrivals.Of(IdOf(i)).has_value(); });
    };
    if (log.WaitFor(allAnswered, std::chrono::milliseconds(command.timeout)) == WaitResult::Stopped) return false;
    for (const std::size_t i : asked) {
        Row& row = rows[i];
        if (const auto got = arrivals.Of(IdOf(i))) {
            row.bytes = got->first;
            row.answer = command.sma ? SmaRowText(got->first) : PrintableText(got->first, 32);
            row.rttMs = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(got->second - row.sentAt).count());
        } else {
            NoAnswer(row, "no answer");
        }
    }
    return true;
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

// The keys of the full-screen view: q quits, the others go to the view
// (watch_view.h). Ctrl-C and Ctrl-Z stay the terminal's own, and come as
// signals.
class Keys {
public:
    explicit Keys(WatchView& view) {
        if (!mode_.Available()) return;
        reader_ = std::thread([this, &view] {
            while (!ending_) {
                pollfd in{STDIN_FILENO, POLLIN, 0};
                if (poll(&in, 1, 100) != 1) continue;
                if ((in.revents & POLLIN) == 0) {
                    // The terminal is gone (a hang-up follows).
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                const Key key = ReadKey(STDIN_FILENO, std::chrono::milliseconds(0));
                if (key == Key::None) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // gone, as above
                else if (key == Key::Quit) HostLog::Instance().RequestStop(0);
                // The main thread draws the change at once.
                else if (view.Press(key) || key == Key::Refresh) HostLog::Instance().Poke();
            }
        });
    }
    ~Keys() {
        ending_ = true;
        if (reader_.joinable()) reader_.join();
    }
    Keys(const Keys&) = delete;
    Keys& operator=(const Keys&) = delete;

    // Whether q is read at all: standard input is a terminal.
    bool Read() const { return mode_.Available(); }
    // The terminal's modes taken for the keys, and given back as they were.
    void Take() { mode_.Take(); }
    void Give() { mode_.Give(); }

private:
    KeyMode mode_;
    std::atomic<bool> ending_{false};
    std::thread reader_;
};

// One column of the table: its heading, its width (0: the rest of the line)
// and its text for a row.
struct Column {
    const char* heading;
    std::size_t width;
    int keep;  // the narrower the terminal, the fewer kept: lowest first
    std::function<std::string(const Row&)> text;
    bool state = false;  // painted by the row's state
};

// The full-screen table: the alternate screen, each frame written whole
// over the last one (cursor home, every line cleared to its end), so that
// nothing flickers, and never a line feed after the last row, which would
// scroll the title away. The terminal is given back as it was on every way
// out, Ctrl-Z included, and taken again when the shell continues the watch.
class Screen {
public:
    Screen(bool colour, bool answers) : colour_(colour), answers_(answers), keys_(view_) {
        Enter();
        StopSignal::OnSuspend([this] { Suspend(); }, [this] { Resume(); }, [this] { Abandon(); });
    }
    ~Screen() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!suspended_) Leave();
            ended_ = true;
        }
        // Only now: a second signal until here still finds the terminal given back.
        StopSignal::OnSuspend({}, {}, {});
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // An event of a scale, for its page of recent events (Enter).
    void Note(const Event& event) {
        std::string line = LocalTime(Clock::now()) + "  " + event.event;
        if (!event.detail.empty()) line += "  " + event.detail;
        if (event.bytes) line += "  \"" + PrintableText(*event.bytes, 48) + "\"";
        view_.Note(event.endpoint.substr(event.endpoint.find(' ') + 1), line);
    }
    // Whether a key asked for a new frame since the last call.
    bool KeyPressed() { return view_.TakeChanged(); }
    // The row the r key asked a round for, once.
    std::optional<std::size_t> RoundNow(const std::vector<Row>& rows) {
        const std::optional<std::string> name = view_.TakeRoundNow();
        for (std::size_t i = 0; name && i < rows.size(); ++i)
            if (rows[i].Name() == *name) return i;
        return std::nullopt;
    }

    void Draw(const std::vector<Row>& rows, unsigned interval, long round) {
        winsize size{};
        std::size_t width = 79;
        std::size_t height = 24;
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
            // One column short of the edge: a line that fills it would leave
            // the cursor waiting to wrap, and clearing to the end from there
            // would take its last character.
            width = size.ws_col - 1u;
            height = size.ws_row > 0 ? size.ws_row : height;
        }
        std::vector<std::string> lines;
        lines.push_back(Paint(Fit(Title(rows, interval, round, width), width), "\033[1m"));
        const std::vector<const Column*> shown = Fitted(rows, width);
        const std::optional<std::string> opened = view_.Opened();
        lines.push_back(Fit(KeysLine(opened.has_value(), width), width));
        if (opened) {
            EventsPage(rows, *opened, height, width, lines);
        } else {
            std::string heading;
            for (const Column* column : shown)
                heading += column->width == 0 ? column->heading : Fit(column->heading, column->width);
            lines.push_back(Paint(Fit(heading, width), "\033[4m"));
            std::vector<ViewRow> viewRows;
            for (const Row& row : rows) {
                ViewRow viewRow{row.Name(), {}, row.state == 0 || (answers_ && row.state == 1 && !row.bytes &&
                                                                    row.answer != "-")};
                for (const Column& column : columns_) viewRow.cells.push_back(column.text(row));
                viewRows.push_back(std::move(viewRow));
            }
            // The title, the keys and the heading always stay; the rows
            // scroll with the selection, and what is hidden below is counted.
            const std::size_t room = height > lines.size() ? height - lines.size() : 0;
            // One line for the count when they do not all fit.
            const std::size_t listed = rows.size() <= room || room == 0 ? room : room - 1;
            const WatchView::Layout layout = view_.Arrange(viewRows, listed);
            const std::size_t end = std::min(layout.order.size(), layout.first + listed);
            for (std::size_t place = layout.first; place < end; ++place) {
                const std::string line = RowLine(rows[layout.order[place]], shown, width);
                // The selection in reverse video.
                lines.push_back(place == layout.selected ? "\033[7m" + line + "\033[0m" : line);
            }
            if (end < layout.order.size())
                lines.push_back(
                    Fit("... " + std::to_string(layout.order.size() - end) + " more (arrows or PgDn show them)", width));
        }
        if (lines.size() > height) lines.resize(height);
        std::string frame = "\033[H";
        for (std::size_t i = 0; i < lines.size(); ++i) frame += lines[i] + (i + 1 < lines.size() ? "\033[K\n" : "\033[K");
        frame += "\033[J";
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!suspended_) Write(frame);
    }

private:
    std::string Title(const std::vector<Row>& rows, unsigned interval, long round, std::size_t width) const {
        std::size_t reachable = 0;
        for (const Row& row : rows) reachable += row.state == 1;
        // The count first; the rest as far as the width allows, how to end
        // it before the clock.
        std::string title = std::to_string(reachable) + " of " + std::to_string(rows.size()) + " reachable";
        if (title.size() + 14 <= width) title = "vemtcp watch  " + title;
        for (const std::string& part : {"round " + std::to_string(round) + ", every " + SecondsText(interval),
                                        std::string(keys_.Read() ? "q or Ctrl-C ends" : "Ctrl-C ends"),
                                        LocalTime(Clock::now())})
            if (title.size() + 2 + part.size() <= width) title += "  " + part;
        return title;
    }

    // The keys, under the title: as many as fit, the most used first.
    std::string KeysLine(bool opened, std::size_t width) const {
        if (!keys_.Read()) return {};
        std::vector<std::string> parts;
        const std::string now = answers_ ? "r send now" : "r probe now";
        if (opened) {
            parts = {"Esc or Enter back", now};
        } else {
            const std::optional<std::size_t> sorted = view_.SortColumn();
            parts = {"arrows PgUp PgDn move",
                     "s sort" + (sorted && *sorted < columns_.size() ? std::string(" (") + columns_[*sorted].heading + ")"
                                                                      : std::string()),
                     std::string("f down only") + (view_.DownOnly() ? " (on)" : ""), "Enter events", now};
        }
        std::string line = "keys:";
        for (const std::string& part : parts)
            if (line.size() + 2 + part.size() <= width) line += "  " + part;
        return line == "keys:" ? std::string() : line;
    }

    // The recent events of one scale, newest last, as many as fit.
    void EventsPage(const std::vector<Row>& rows, const std::string& name, std::size_t height, std::size_t width,
                    std::vector<std::string>& lines) const {
        std::string heading = "EVENTS OF " + name;
        for (const Row& row : rows)
            if (row.Name() == name) {
                if (row.label != "-") heading += " (" + row.target.Text() + ")";
                if (answers_) heading += "  last answer: " + row.answer;
            }
        lines.push_back(Paint(Fit(heading, width), "\033[4m"));
        std::vector<std::string> events = view_.Events(name);
        if (events.empty()) events.push_back("(none yet)");
        const std::size_t room = height > lines.size() ? height - lines.size() : 0;
        const std::size_t from = events.size() > room ? events.size() - room : 0;
        for (std::size_t i = from; i < events.size(); ++i) lines.push_back(Fit(events[i], width));
    }

    std::vector<const Column*> Fitted(const std::vector<Row>& rows, std::size_t width) {
        std::size_t labelWidth = 5;
        std::size_t addressWidth = 7;
        bool named = false;
        for (const Row& row : rows) {
            labelWidth = std::max(labelWidth, row.label.size());
            addressWidth = std::max(addressWidth, row.target.Text().size());
            named = named || row.label != "-";
        }
        columns_.clear();
        if (named) columns_.push_back({"SCALE", labelWidth + 2, 1, [](const Row& r) { return r.label; }});
        columns_.push_back({"ADDRESS", addressWidth + 2, named ? 3 : 1, [](const Row& r) { return r.target.Text(); }});
        columns_.push_back({"STATE", 12, 0,
                            [](const Row& r) {
                                return std::string(r.state == 1 ? "reachable" : r.state == 0 ? "unreachable" : "probing");
                            },
                            true});
        columns_.push_back({"PROBE", 9, 4, [](const Row& r) {
                                return r.state < 0 ? std::string("-") : std::to_string(r.probeMs) + " ms";
                            }});
        columns_.push_back({"SINCE", 22, 6, [](const Row& r) {
                                return r.state < 0 ? std::string("-") : LocalTime(r.changed) + " (" + Ago(r.changed) + ")";
                            }});
        if (answers_) {
            columns_.push_back({"RTT", 9, 5, [](const Row& r) {
                                    return r.rttMs < 0 ? std::string("-") : std::to_string(r.rttMs) + " ms";
                                }});
            columns_.push_back({"ANSWER", 0, 2, [](const Row& r) { return r.answer; }});
        }
        // Kept in order of their importance while they fit; the answer needs
        // room for a few characters.
        std::vector<const Column*> byKeep;
        for (const Column& column : columns_) byKeep.push_back(&column);
        std::stable_sort(byKeep.begin(), byKeep.end(), [](const Column* a, const Column* b) { return a->keep < b->keep; });
        std::set<const Column*> kept;
        std::size_t used = 0;
        for (const Column* column : byKeep) {
            const std::size_t needs = column->width == 0 ? 10 : column->width;
            if (used + needs > width && !kept.empty()) continue;
            kept.insert(column);
            used += column->width;
        }
        std::vector<const Column*> shown;
        for (const Column& column : columns_)
            if (kept.count(&column) != 0) shown.push_back(&column);
        return shown;
    }

    std::string RowLine(const Row& row, const std::vector<const Column*>& shown, std::size_t width) const {
        const char* paint = row.state == 1 ? "\033[32m" : row.state == 0 ? "\033[1;31m" : "\033[33m";
        std::string line;
        std::size_t used = 0;
        for (const Column* column : shown) {
            if (used >= width) break;
            const std::size_t room = column->width == 0 ? width - used : std::min(column->width, width - used);
            const std::string text = Fit(column->text(row), room);
            // Only the state is painted: the columns stay aligned.
            line += column->state && colour_ ? paint + text + "\033[0m" : text;
            used += room;
        }
        return line;
    }

    std::string Paint(const std::string& text, const char* paint) const {
        return colour_ ? paint + text + "\033[0m" : text;
    }

    static constexpr const char* kLeave = "\033[?25h\033[?1049l";  // the cursor shown, the normal screen

    void Enter() {
        keys_.Take();
        Write("\033[?1049h\033[?25l\033[H\033[2J");
    }
    void Leave() {
        Write(kLeave);
        keys_.Give();
    }
    // A second signal ends the process at once, whatever the main thread is
    // doing: without waiting for its lock or stdout's (a frame may be stuck).
    void Abandon() {
        const std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (lock.owns_lock() && (suspended_ || ended_)) return;
        const ssize_t written = write(STDOUT_FILENO, kLeave, std::strlen(kLeave));
        (void)written;
        keys_.Give();
    }
    // On the signal watcher's thread, between frames.
    void Suspend() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (suspended_ || ended_) return;
        Leave();
        suspended_ = true;
    }
    void Resume() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!suspended_ || ended_) return;
        suspended_ = false;
        // A whole new frame follows within a tick.
        Enter();
    }

    static void Write(const std::string& text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

    const bool colour_;
    const bool answers_;
    WatchView view_;
    Keys keys_;
    std::vector<Column> columns_;  // main thread only
    std::mutex mutex_;
    bool suspended_ = false;  // under mutex_
    bool ended_ = false;      // under mutex_: given back for good
};

Event RowEvent(const Row& row, const std::string& event, const std::string& detail, long round) {
    nlohmann::json port = row.target.hasPort ? nlohmann::json(row.target.port) : nlohmann::json();
    return {"watch " + row.Name(),
            event,
            detail,
            std::nullopt,
            {{"scale", row.label}, {"address", row.target.address}, {"port", port}, {"round", round}},
            Tone::Plain,
            {}};
}

// What a stop says: the technician's q ends without a word.
void SayStopped() {
    const int signal = HostLog::Instance().StopSignalNumber();
    if (signal == SIGINT) ErrorLine("interrupted");
    else if (signal != 0) ErrorLine(std::string("stopped by ") + (signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "a signal"));
}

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
    const bool full = !printer.JsonMode() && EscapesWork(STDOUT_FILENO);
    std::unique_ptr<Screen> screen;
    if (full) screen = std::make_unique<Screen>(Printer::ColourWanted(STDOUT_FILENO), command.hasSend);
    HostLog& log = HostLog::Instance();
    Arrivals arrivals;
    const ReporterScope reporting([&](const LibraryEvent& event) {
        if (event.kind == LibraryEvent::Kind::Received) arrivals.Add(event.id, event.bytes);
    });
    // Every way out of a stop: the terminal given back, the probes and
    // connections under way abandoned with the process (the system closes
    // the sockets), rather than waited for one by one.
    const auto stopped = [&](ProbePool* pool) {
        screen.reset();
        SayStopped();
        LeaveNow(StoppedExit(), pool);
    };
    long round = 0;
    const auto draw = [&] {
        if (screen) screen->Draw(rows, command.interval, round);
    };
    // The table shows a change its own way; the --log file and the JSON
    // lines get it as an event all the same.
    const auto tell = [&](const Event& event) {
        if (screen) screen->Note(event);
        if (screen) printer.Record(event);
        else printer.Emit(event);
    };
    // A watch left to record an outage must not go on without its log: it
    // ends, and the tool says why (exit 1).
    const auto logLost = [&] {
        if (printer.LogFailure().empty()) return false;
        screen.reset();
        for (Row& row : rows) Release(row);
        return true;
    };
    std::optional<std::size_t> only;  // the row the r key asked a round for
    for (;;) {
        ++round;
        std::vector<Target> targets;
        for (const Row& row : rows) targets.push_back(row.target);
        ProbePool pool(targets, 1, kWatchAtOnce);
        draw();
        if (!pool.Wait(draw)) stopped(&pool);
        const std::vector<ProbeOutcome> outcomes = pool.Outcomes();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            Row& row = rows[i];
            const int state = outcomes[i].result == 1 ? 1 : 0;
            row.probeMs = outcomes[i].ms;
            if (state == row.state) continue;
            row.state = state;
            row.changed = Clock::now();
            Event line = RowEvent(row, state == 1 ? "reachable" : "unreachable",
                                  row.target.Text() + "  probe " + std::to_string(row.probeMs) + " ms", round);
            line.fields["reachable"] = state == 1;
            line.fields["took_ms"] = row.probeMs;
            line.tone = state == 1 ? Tone::Good : Tone::Bad;
            tell(line);
        }
        if (command.hasSend) {
            std::vector<std::string> before;
            for (const Row& row : rows) before.push_back(row.answer);
            if (!Exchange(rows, command, arrivals, only)) stopped(&pool);
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const Row& row = rows[i];
                if (row.answer == before[i] || row.answer == "-") continue;
                // As send shows a block: its text and hex; anything else is an event of its own.
                if (row.bytes) {
                    Event line = RowEvent(row, "answer", "in " + std::to_string(row.rttMs) + " ms", round);
                    line.bytes = row.bytes;
                    line.fields["rtt_ms"] = row.rttMs;
                    if (command.sma) {
                        line.detail = row.answer + "  " + line.detail;
                        line.fields["weight"] = row.answer;
                    }
                    line.tone = Tone::Info;
                    tell(line);
                } else {
                    Event line = RowEvent(row, row.answer, "", round);
                    if (row.answer == "no answer") {
                        line.detail = "within " + std::to_string(command.timeout) + " ms";
                        line.fields["timeout_ms"] = command.timeout;
                    }
                    line.tone = Tone::Warn;
                    tell(line);
                }
            }
        }
        if (logLost()) return kExitFailed;
        draw();
        // Until the next round, the clock on the screen keeps going; a key
        // is drawn at once, and r starts the next round now.
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(command.interval);
        only.reset();
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= next) break;
            const auto slice = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(next - now),
                                        std::chrono::milliseconds(250));
            const auto pressed = [&](const auto&) { return screen && screen->KeyPressed(); };
            if (log.WaitFor(pressed, slice) == WaitResult::Stopped) stopped(&pool);
            if (screen && (only = screen->RoundNow(rows))) break;
            draw();
        }
    }
}

bool ResolveWatch(WatchCommand& command) {
    command.labels.clear();
    command.resolved.clear();
    // One row per scale: where a range and a name (or two names) cover the
    // same scale, it keeps the one row, under its name.
    const auto add = [&](std::string label, const Target& target) {
        if (label == "-") {
            const std::string name = ShopNameOf(target.address, target.hasPort ? target.port : 0);
            if (!name.empty()) label = name;
        }
        for (std::size_t i = 0; i < command.resolved.size(); ++i)
            if (command.resolved[i].Text() == target.Text()) {
                if (command.labels[i] == "-") command.labels[i] = label;
                return;
            }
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
        add(resolved == text ? "-" : NamePart(text), ParseTarget(resolved));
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
                 "or with --json, a line for every change instead. Without targets: every scale of the shop file. "
                 "The table's keys (listed under its title): the arrows, PgUp/PgDn, Home and End move through it; s "
                 "sorts by each column in turn; f shows only the scales that are down; Enter opens the selected "
                 "scale's recent events (Esc or Enter goes back); r makes a round now (with --send, asking the "
                 "selected scale alone); q quits");
    command->add_option("targets", watch->targets, "Scales by name, ADDRESS[:PORT], or a range RANGE:PORT as scan takes")
        ->type_name("NAME|ADDRESS[:PORT]|RANGE:PORT");
    command->add_option("--interval", watch->interval,
                        "Milliseconds from one round of probes to the next, 100 to 3600000 (default 2000)")
        ->type_name("MS")
        ->check(Within(100, 3600000));
    auto* sendOpt = command->add_option("--send", watch->data,
                                        "Ask every reachable scale DATA each round and show its answer and round trip "
                                        "(escapes as in send)")
                        ->type_name("DATA");
    command->add_option("-t,--timeout", watch->timeout,
                        "Milliseconds to wait for the answers to --send, 1 to 65535 (default 1000)")
        ->type_name("MS")
        ->check(Within(1, 65535));
    command->add_flag("--hex", watch->hex, "DATA of --send is hex");
    command->add_flag("--sma", watch->sma,
                      "Ask every reachable SMA scale for its weight (W) each round and show weight, unit, gross or "
                      "net, stable or in motion; of the shop file's scales only those with protocol = \"sma\"")
        ->excludes(sendOpt);
    const auto check = [watch, sendOpt] {
        watch->hasSend = static_cast<bool>(*sendOpt) || watch->sma;
        if (watch->sma) watch->data = vemtcpip::sma::request(vemtcpip::sma::Command::weight);
        if (*sendOpt && !DecodeData(watch->hex, "--send", watch->data)) return false;
        if (watch->hasSend && watch->data.empty()) {
            ErrorLine("--send: empty; a scale is sent at least one byte");
            return false;
        }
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
            "  vemtcp watch 192.168.1.0/24:4001 --json",
            "A live table of the shop's scales"};
}

}  // namespace vemtcp
