// The tool's output: a readable timeline (elapsed milliseconds, endpoint,
// event, bytes as text and hex), or one JSON object per line for scripts,
// with wall-clock time; and the status line of a wait (status_line.h).
// Lines come from the library's threads, the simulated scales' threads and
// the main thread alike, so every line is written whole under one lock.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

namespace vemtcp {

enum class Tone { Plain, Good, Warn, Bad, Info, Step };

struct Event {
    std::string endpoint;              // "client 127.0.0.1:4001", "scale 127.0.0.1:4001", ...
    std::string event;                 // the kind, for scripts: "state", "call", "received", ...
    std::string detail;                // free text for the timeline
    std::optional<std::string> bytes;  // shown as text and hex
    nlohmann::json fields = nlohmann::json::object();  // more for the JSON line
    Tone tone = Tone::Plain;
    std::string name;                  // the timeline's name of it when not the kind: "OnConnect", "Connect"
};

class Printer {
public:
    // log: where every event is appended as a JSON line as well (may be null).
    // full: every byte of a block on the timeline, not only the first ones.
    Printer(bool json, bool colour, std::FILE* log = nullptr, bool full = false);
    ~Printer();
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    // The printer of the command under way, for ErrorLine; null before one.
    static Printer* Current();

    void Emit(const Event& event);
    // An event for the JSON line and the log only: the text view shows it its
    // own way (a table).
    void Record(const Event& event);
    // A plain line of text, in the text view only.
    void Text(const std::string& line, Tone tone = Tone::Plain);
    // An error: the "vemtcp: " line on standard error, and an "error" event.
    void Error(const std::string& text);
    // A warning: "vemtcp: warning: <text>" on standard error, and a "warning" event.
    void Warning(const std::string& text);

    // What a wait waits for and how long so far (StatusLine), set aside
    // while another line is written. Empty: no status line.
    void Status(const std::string& text);

    // The one scale a command talks to, by its shop name (empty: it has
    // none): every JSON line gets its "scale" key (null for none), and the
    // error and status lines start with the name.
    void Name(const std::string& scale);

    bool JsonMode() const { return json_; }
    // Empty while every line reached the --log file; else the system's reason
    // for the first that did not (the log is written no further then).
    std::string LogFailure();
    long ElapsedMs() const;

    // Colour only for a terminal that takes escapes (EscapesWork), and never
    // when NO_COLOR is set (to anything but the empty text).
    static bool ColourWanted(int fd);

private:
    // All under mutex_.
    nlohmann::ordered_json JsonOf(const Event& event, long ms) const;
    void WriteLine(const std::string& line);
    // A timeline line wrapped at the width, name in the tone's colour; its
    // first head characters (time, endpoint, name) kept as aligned.
    void WriteWrapped(const std::string& line, const std::string& name, Tone tone, std::size_t head);
    void WriteJson(const nlohmann::ordered_json& object);
    void WriteLog(const nlohmann::ordered_json& object);
    void Report(const char* event, const std::string& prefix, const std::string& text);
    std::string Paint(const std::string& text, Tone tone) const;

    const bool json_;
    const bool colour_;
    const bool full_;
    const std::size_t width_;  // the timeline's lines wrap here
    std::FILE* const log_;
    const std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::string logFailure_;  // under mutex_
    std::optional<std::string> scale_;  // under mutex_
};

// The wall-clock time in ISO 8601, UTC, with milliseconds: "2026-05-04T10:20:30.456Z".
std::string WallClockText();

// Bytes as readable text (escapes for what does not print) and as hex.
// quoted: also escape the quote and the backslash, for text shown in quotes.
// A block too long for one line of the timeline is shown as hexdump lines:
// offset, hex and the printable characters, as many bytes a line as fit.
std::string PrintableText(const std::string& bytes, std::size_t limit = std::string::npos, bool quoted = true);
std::string HexText(const std::string& bytes, std::size_t limit = std::string::npos, bool spaced = true);

// One line on standard error, for errors: "vemtcp: <text>"; through the
// current printer when there is one (an error event too).
void ErrorLine(const std::string& text);
void WarningLine(const std::string& text);

}  // namespace vemtcp
