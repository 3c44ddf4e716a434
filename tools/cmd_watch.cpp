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

#include "answer_rule.h"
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
#include "watch_rounds.h"
#include "watch_stats.h"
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
    AnswerOptions answerOptions;
    // Resolved by the check.
    std::vector<std::string> labels;
    std::vector<Target> resolved;
    std::vector<AnswerRule> rules;  // with --send, each scale's
};

using Clock = std::chrono::system_clock;

struct Row {
    std::string label;  // the shop file's name, or "-"
    Target target;
    int state = -1;  // -1 not probed yet, 0 unreachable, 1 reachable
    long probeMs = 0;
    Clock::time_point changed = Clock::now();
    DownReason reason;  // while unreachable
    ScaleStats stats;
    // With --send: the rule of its answer, whether it is asked at all (the
    // library keeps one client per address), the last answer and round trip.
    AnswerRule rule;
    bool askable = false;
    std::string answer = "-";            // as shown: the text, or what came instead
    std::optional<std::string> bytes;    // the answer itself, when one came
    long rttMs = -1;
    bool wrong = false;                  // the answer does not match --expect

    std::string Name() const { return label == "-" ? target.Text() : label; }
};

// The blocks each client endpoint received since it last sent, with their
// times; written by the library's receive threads.
class Arrivals {
public:
    void Add(uint16_t id, const std::string& bytes) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (const auto it = got_.find(id); it != got_.end()) it->second.Add(bytes, std::chrono::steady_clock::now());
    }
    // From now on, what comes for id is kept.
    void Start(uint16_t id) {
        const std::lock_guard<std::mutex> lock(mutex_);
        got_[id] = {};
    }
    JoinedAnswer Of(uint16_t id) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = got_.find(id);
        return it == got_.end() ? JoinedAnswer{} : it->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<uint16_t, JoinedAnswer> got_;
};

uint16_t IdOf(std::size_t row) { return static_cast<uint16_t>(row + 1); }

// One scale's turn, on a worker of the rounds: its probe, then with --send
// its request and the whole answer. The client endpoint is the turn's
// alone; it stands from one turn to the next while the scale answers.
struct Turn {
    ProbeOutcome probe;
    bool asked = false;
    std::string answer = "-";          // as shown: the text, or what came instead
    std::optional<std::string> bytes;  // the whole answer, when one came
    long rttMs = -1;
    std::string closed;                // the scale ended the connection since the last turn: how
    bool registered = false;           // kept from turn to turn
    SOCKET_INFO info{};
};

void Release(Turn& turn) {
    if (!turn.registered) return;
    Disconnect(turn.info);
    DeleteSocketInfo(turn.info);
    turn.registered = false;
}

// The request and its whole answer, by the scale's rule: the first block
// within the time-out, the rest within one more. On a stop the wait ends at
// once (the process leaves).
void Ask(Turn& turn, const Row& row, uint16_t id, const WatchCommand& command, Arrivals& arrivals) {
    const auto fail = [&](const char* what) {
        Release(turn);
        turn.answer = what;
    };
    // A scale that hung up between turns: its client is connected again. The
    // library keeps saying connected; its state says the receive ended.
    if (turn.registered) {
        const int state = VemGetConnectionState(row.target.address.c_str(), VEM_COMM_CLIENT);
        if (state != VEM_CONNECTION_RECEIVING) {
            turn.closed = state == VEM_CONNECTION_SCALE_CLOSED ? "closed by the scale" : "receive failed";
            Release(turn);
        }
    }
    if (!turn.registered) {
        turn.info = ClientRecord(row.target.address, row.target.port, id, static_cast<uint16_t>(command.timeout), 0);
        if (AddSocketInfo(turn.info) != 1) return fail("cannot connect");
        turn.registered = true;
        if (Connect(turn.info) != 1) return fail("cannot connect");
    }
    arrivals.Start(id);
    const auto sentAt = std::chrono::steady_clock::now();
    turn.asked = true;
    if (SendData(DataRecord(row.target.address, VEM_COMM_CLIENT, command.data)) <= 0) return fail("cannot send");
    HostLog& log = HostLog::Instance();
    const auto limit = std::chrono::milliseconds(command.timeout);
    using namespace std::chrono_literals;
    for (;;) {
        const JoinedAnswer got = arrivals.Of(id);
        const auto now = std::chrono::steady_clock::now();
        auto until = sentAt + limit;
        if (got.blocks == 0) {
            if (now >= until) {
                turn.answer = "no answer";
                return;
            }
        } else {
            const AnswerVerdict verdict = Judge(row.rule, got, limit, now);
            if (verdict.state == AnswerVerdict::State::Whole) {
                turn.bytes = got.bytes.substr(0, verdict.end);
                turn.answer = command.sma ? SmaRowText(*turn.bytes) : PrintableText(*turn.bytes, 40);
                turn.rttMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(got.first - sentAt).count());
                return;
            }
            if (verdict.state == AnswerVerdict::State::Unended) {
                turn.answer = "incomplete";
                return;
            }
            until = verdict.until;
        }
        const std::size_t seen = got.blocks;
        const auto slice = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + 1ms, 1ms, 50ms);
        if (log.WaitFor([&](const auto&) { return arrivals.Of(id).blocks != seen; }, slice) == WaitResult::Stopped) return;
    }
}

void TakeTurn(Turn& turn, const Row& row, uint16_t id, const WatchCommand& command, Arrivals& arrivals) {
    // What the last turn found is forgotten; its connection is kept.
    turn.asked = false;
    turn.closed.clear();
    turn.answer = "-";
    turn.bytes.reset();
    turn.rttMs = -1;
    turn.probe = ProbeOnce(row.target, 1);
    if (!command.hasSend) return;
    if (turn.probe.result == 1 && row.askable) return Ask(turn, row, id, command, arrivals);
    Release(turn);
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

// Why a scale is down, in a few words: "refused", "no answer", or the ICMP
// message that came back.
std::string WhyText(const Row& row) {
    return row.reason.key == "icmp" || row.reason.key == "other" ? row.reason.text : row.reason.key;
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
    // The row the r key asked a turn for, once.
    std::optional<std::size_t> TurnNow(const std::vector<Row>& rows) {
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
        shown_ = Fitted(rows, width);
        const std::optional<std::string> opened = view_.Opened();
        lines.push_back(Fit(KeysLine(opened.has_value(), width), width));
        if (opened) {
            EventsPage(rows, *opened, height, width, lines);
        } else {
            std::string heading;
            for (const Column* column : shown_)
                heading += column->width == 0 ? column->heading : Fit(column->heading, column->width);
            lines.push_back(Paint(Fit(heading, width), "\033[4m"));
            // The view sorts by the columns shown, and filters down to the
            // scales that are down: unreachable, or not answering as asked.
            std::vector<ViewRow> viewRows;
            for (const Row& row : rows) {
                ViewRow viewRow{row.Name(), {}, row.state == 0 || (row.state == 1 && row.wrong) ||
                                                    (answers_ && row.state == 1 && !row.bytes && row.answer != "-")};
                for (const Column* column : shown_) viewRow.cells.push_back(column->text(row));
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
                const std::string line = RowLine(rows[layout.order[place]], shown_, width);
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
                     "s sort" + (sorted && *sorted < shown_.size() ? std::string(" (") + shown_[*sorted]->heading + ")"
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
                heading += "  loss " + row.stats.LossText() + ", drops " + std::to_string(row.stats.drops);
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
        std::size_t whyWidth = 3;
        std::size_t answerWidth = 6;
        bool named = false;
        for (const Row& row : rows) {
            labelWidth = std::max(labelWidth, row.label.size());
            addressWidth = std::max(addressWidth, row.target.Text().size());
            if (row.state == 0) whyWidth = std::max(whyWidth, WhyText(row).size());
            answerWidth = std::max(answerWidth, row.answer.size());
            named = named || row.label != "-";
        }
        columns_.clear();
        // keep: the narrower the terminal, the fewer kept, lowest first; the
        // answer gives way last but to the state and the name.
        if (named) columns_.push_back({"SCALE", labelWidth + 2, 1, [](const Row& r) { return r.label; }});
        columns_.push_back({"ADDRESS", addressWidth + 2, named ? 4 : 1, [](const Row& r) { return r.target.Text(); }});
        columns_.push_back({"STATE", 13, 0, [](const Row& r) { return StateText(r); }, true});
        columns_.push_back({"WHY", whyWidth + 2, 3, [](const Row& r) { return r.state == 0 ? WhyText(r) : std::string(); }});
        columns_.push_back({"PROBE", 9, 5, [](const Row& r) {
                                return r.state < 0 ? std::string("-") : std::to_string(r.probeMs) + " ms";
                            }});
        columns_.push_back({"SINCE", 20, 7, [](const Row& r) {
                                return r.state < 0 ? std::string("-") : LocalTime(r.changed) + " (" + Ago(r.changed) + ")";
                            }});
        columns_.push_back({"LOSS", 6, 8, [](const Row& r) { return r.stats.LossText(); }});
        columns_.push_back({"DROPS", 7, 9, [](const Row& r) { return std::to_string(r.stats.drops); }});
        columns_.push_back({"PROBE MIN/AVG/MAX", 19, 10, [](const Row& r) { return r.stats.probe.Text(); }});
        if (answers_) {
            columns_.push_back({"RTT", 9, 6, [](const Row& r) {
                                    return r.rttMs < 0 ? std::string("-") : std::to_string(r.rttMs) + " ms";
                                }});
            columns_.push_back({"ANSWER", answerWidth + 2, 2, [](const Row& r) { return r.answer; }});
        }
        // Kept in order of their importance while they fit.
        std::vector<const Column*> byKeep;
        for (const Column& column : columns_) byKeep.push_back(&column);
        std::stable_sort(byKeep.begin(), byKeep.end(), [](const Column* a, const Column* b) { return a->keep < b->keep; });
        std::set<const Column*> kept;
        std::size_t used = 0;
        for (const Column* column : byKeep) {
            if (used + column->width > width && !kept.empty()) continue;
            kept.insert(column);
            used += column->width;
        }
        std::vector<const Column*> shown;
        for (const Column& column : columns_)
            if (kept.count(&column) != 0) shown.push_back(&column);
        return shown;
    }

    static std::string StateText(const Row& r) {
        if (r.state == 1 && r.wrong) return "wrong answer";
        return r.state == 1 ? "reachable" : r.state == 0 ? "unreachable" : "probing";
    }

    std::string RowLine(const Row& row, const std::vector<const Column*>& shown, std::size_t width) const {
        const char* paint = row.state == 1 && !row.wrong ? "\033[32m" : row.state >= 0 ? "\033[1;31m" : "\033[33m";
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
    std::vector<Column> columns_;        // main thread only
    std::vector<const Column*> shown_;   // main thread only: of columns_, as the last frame showed them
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

// One scale's turn taken into its row: the changes told as events, the
// counts kept.
void ApplyTurn(Row& row, const Turn& turn, const WatchCommand& command, const std::function<void(const Event&)>& tell) {
    const bool reached = turn.probe.result == 1;
    row.probeMs = turn.probe.ms;
    const std::string whyBefore = WhyText(row);
    row.reason = reached ? DownReason{} : turn.probe.reason;
    const long round = row.stats.sent + 1;
    if (row.stats.Probed(reached, turn.probe.ms) || (!reached && WhyText(row) != whyBefore)) {
        row.state = row.stats.state;
        row.changed = row.stats.changed;
        Event line = RowEvent(row, reached ? "reachable" : "unreachable",
                              row.target.Text() + "  probe " + std::to_string(row.probeMs) + " ms" +
                                  (reached ? "" : ": " + WhyText(row)),
                              round);
        line.fields["reachable"] = reached;
        line.fields["took_ms"] = row.probeMs;
        if (!reached) {
            line.fields["reason"] = row.reason.key;
            line.fields["reason_text"] = row.reason.text;
        }
        line.fields["stats"] = row.stats.Json();
        line.tone = reached ? Tone::Good : Tone::Bad;
        tell(line);
    }
    if (!command.hasSend) return;
    if (!turn.closed.empty()) {
        Event line = RowEvent(row, "closed", turn.closed, round);
        line.fields["text"] = turn.closed;
        line.tone = Tone::Warn;
        tell(line);
    }
    const std::string before = row.answer;
    const bool wrongBefore = row.wrong;
    row.answer = turn.answer;
    row.bytes = turn.bytes;
    row.rttMs = turn.rttMs;
    row.wrong = turn.bytes && !row.rule.Expected(*turn.bytes);
    if (turn.asked) ++row.stats.asked;
    if (turn.bytes) {
        ++row.stats.answered;
        row.stats.answer.Add(turn.rttMs);
        row.stats.wrong += row.wrong;
    }
    if ((row.answer == before && row.wrong == wrongBefore) || row.answer == "-") return;
    // As send shows a block: its text and hex; anything else is an event of its own.
    if (row.bytes) {
        Event line = RowEvent(row, row.wrong ? "wrong answer" : "answer", "in " + std::to_string(row.rttMs) + " ms", round);
        line.bytes = row.bytes;
        line.fields["rtt_ms"] = row.rttMs;
        if (!row.rule.expectText.empty()) line.fields["expect"] = row.rule.expectText;
        if (command.sma) {
            line.detail = row.answer + "  " + line.detail;
            line.fields["weight"] = row.answer;
        }
        line.tone = row.wrong ? Tone::Bad : Tone::Info;
        tell(line);
        return;
    }
    Event line = RowEvent(row, row.answer, "", round);
    if (row.answer == "no answer" || row.answer == "incomplete") {
        line.detail = "within " + std::to_string(command.timeout) + " ms";
        line.fields["timeout_ms"] = command.timeout;
    }
    line.tone = Tone::Warn;
    tell(line);
}

// The session's counts, at its end: a table on the text view, an event per
// scale for the JSON lines and the log.
void Summarise(const std::vector<Row>& rows, bool answers, Printer& printer) {
    std::vector<std::string> names;
    std::vector<ScaleStats> stats;
    for (const Row& row : rows) {
        names.push_back(row.Name());
        stats.push_back(row.stats);
        Event line = RowEvent(row, "summary", "", row.stats.sent);
        line.fields["stats"] = row.stats.Json();
        printer.Record(line);
    }
    if (printer.JsonMode()) return;
    for (const std::string& line : SummaryTable(names, stats, answers)) printer.Text(line);
}

int RunWatch(const WatchCommand& command, Printer& printer) {
    std::vector<Row> rows;
    std::set<std::string> askedAddresses;
    for (std::size_t i = 0; i < command.resolved.size(); ++i) {
        Row row;
        row.label = command.labels[i];
        row.target = command.resolved[i];
        if (command.hasSend) row.rule = command.rules[i];
        // The library keeps one client per address: a second scale on an
        // address already asked is not.
        row.askable = command.hasSend && row.target.hasPort && (!command.sma || AskedForSma(row.label)) &&
                      askedAddresses.insert(row.target.address).second;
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
    // Each scale's turn writes its own Turn; the main thread reads it once
    // the rounds hand the scale back.
    std::vector<Turn> turns(rows.size());
    WatchRounds rounds(rows.size(), std::chrono::milliseconds(command.interval), kWatchAtOnce,
                       [&](std::size_t i) { TakeTurn(turns[i], rows[i], IdOf(i), command, arrivals); });
    long round = 1;
    const auto draw = [&] {
        if (screen) screen->Draw(rows, command.interval, round);
    };
    // Every way out of a stop: the terminal given back, the session's
    // summary, the probes and connections under way abandoned with the
    // process (the system closes the sockets), rather than waited for.
    const auto stopped = [&] {
        screen.reset();
        SayStopped();
        Summarise(rows, command.hasSend, printer);
        rounds.Abandon();
        LeaveNow(StoppedExit());
    };
    // The table shows a change its own way; the --log file and the JSON
    // lines get it as an event all the same.
    const auto tell = [&](const Event& event) {
        if (screen) screen->Note(event);
        if (screen) printer.Record(event);
        else printer.Emit(event);
    };
    using namespace std::chrono_literals;
    auto drawn = WatchRounds::Clock::now() - 1h;
    bool keyed = false;  // a key changed the view: drawn at once
    for (;;) {
        // r: the selected scale's turn now (its probe, and with --send its
        // request); without --send every scale's probe.
        if (const std::optional<std::size_t> only = screen ? screen->TurnNow(rows) : std::nullopt) {
            for (std::size_t i = 0; i < rows.size(); ++i)
                if (i == *only || !command.hasSend) rounds.Hurry(i);
        }
        auto now = WatchRounds::Clock::now();
        const auto next = rounds.StartDue(now);
        round = rounds.Round(now);
        const std::vector<std::size_t> done = rounds.TakeDone();
        for (const std::size_t i : done) ApplyTurn(rows[i], turns[i], command, tell);
        // A watch left to record an outage must not go on without its log: it
        // ends, and the tool says why (exit 1).
        if (!printer.LogFailure().empty()) {
            screen.reset();
            if (!rounds.Drain(5s)) LeaveNow(kExitFailed);
            for (Turn& turn : turns) Release(turn);
            return kExitFailed;
        }
        // The clock on the screen keeps going, each change shown at once.
        now = WatchRounds::Clock::now();
        if (!done.empty() || keyed || now - drawn >= 250ms) {
            draw();
            drawn = now;
        }
        keyed = false;
        const auto wake = std::min(next, drawn + 250ms);
        const auto slice = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now), 1ms);
        const auto woken = [&](const auto&) {
            keyed = keyed || (screen && screen->KeyPressed());
            return keyed || rounds.AnyDone();
        };
        if (log.WaitFor(woken, slice) == WaitResult::Stopped) stopped();
        log.Take();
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

// Each scale's rule for its answer: the command line's, else its own in the
// shop file.
bool ResolveRules(WatchCommand& command) {
    const std::vector<ShopScale>* scales = nullptr;
    std::string error;
    const bool shop = ShopScales(&scales, &error);
    command.rules.clear();
    for (const std::string& label : command.labels) {
        const ShopScale* scale = nullptr;
        if (shop)
            for (const ShopScale& one : *scales)
                if (one.name == label) scale = &one;
        AnswerRule rule;
        if (!ResolveAnswerRule(command.answerOptions, scale, &rule)) return false;
        // An SMA reply is whole at its <CR>.
        if (command.sma) rule.whole = vemtcpip::Whole::until("\r");
        command.rules.push_back(rule);
    }
    return true;
}

}  // namespace

Command AddWatchCommand(CLI::App& app) {
    auto watch = std::make_shared<WatchCommand>();
    auto* command = app.add_subcommand(
        "watch", "Watch the shop's scales until Ctrl-C: each is probed every interval (a TCP connection with a "
                 "one-second limit; ICMP echo without a port), and a full-screen table shows which are "
                 "reachable (or why not), how long the probe took and since when, its loss and drops (with --send, "
                 "the last whole answer and its round trip); when standard output is not a terminal, "
                 "or with --json, a line for every change instead; at the end a summary of the session. Each "
                 "scale keeps the interval, whatever the others do. Without targets: every scale of the shop file. "
                 "The table's keys (listed under its title): the arrows, PgUp/PgDn, Home and End move through it; s "
                 "sorts by each column shown in turn; f shows only the scales that are down (unreachable, or with "
                 "--send a wrong answer or none); Enter opens the selected scale's recent events (Esc or Enter goes "
                 "back); r makes the selected scale's turn now (without --send, every scale's probe); q quits");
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
    AddAnswerOptions(command, watch->answerOptions, "answer to --send");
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
        if (!ResolveWatch(*watch)) return false;
        return !watch->hasSend || ResolveRules(*watch);
    };
    return {command, check, [watch](Printer& printer) { return RunWatch(*watch, printer); },
            "  vemtcp watch\n"
            "  vemtcp watch counter-1 counter-2 --send 'W\\r\\n' --interval 5000\n"
            "  vemtcp watch 192.168.1.0/24:4001 --json",
            "A live table of the shop's scales"};
}

}  // namespace vemtcp
