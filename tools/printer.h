// The tool's output: a readable timeline (elapsed milliseconds, endpoint,
// event, bytes as text and hex), or one JSON object per line for scripts.
// Lines come from the library's threads, the simulated scales' threads and
// the main thread alike, so every line is written whole under one lock.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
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
    Printer(bool json, bool colour);

    void Emit(const Event& event);
    // Only in the matching mode: a plain line of text, or a JSON object.
    void Text(const std::string& line, Tone tone = Tone::Plain);
    void Json(const nlohmann::json& object);

    bool JsonMode() const { return json_; }
    long ElapsedMs() const;

    // Colour only for a terminal, and never when NO_COLOR is set (to anything
    // but the empty text) or the terminal is "dumb".
    static bool ColourWanted(int fd);

private:
    // Both under mutex_.
    void WriteLine(const std::string& line);
    void WriteJson(const nlohmann::json& object);
    std::string Paint(const std::string& text, Tone tone) const;

    const bool json_;
    const bool colour_;
    const std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
};

// Bytes as readable text (escapes for what does not print) and as hex.
// quoted: also escape the quote and the backslash, for text shown in quotes.
std::string PrintableText(const std::string& bytes, std::size_t limit = std::string::npos, bool quoted = true);
std::string HexText(const std::string& bytes, std::size_t limit = std::string::npos, bool spaced = true);

// One line on standard error, for errors: "vemtcp: <text>".
void ErrorLine(const std::string& text);

}  // namespace vemtcp
