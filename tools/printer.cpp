#include "printer.h"

#include "help_format.h"
#include "kit/hex.h"
#include "status_line.h"
#include "terminal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <atomic>

namespace vemtcp {

namespace {

// Without --full the timeline shows this much of a block that needs more
// than one line; the JSON line and the log carry it whole.
constexpr std::size_t kShownBytes = 64;
constexpr std::size_t kDumpIndent = 4;

// One hexdump line: "    0010  0D 0A 41        ..A".
std::string DumpLine(const std::string& bytes, std::size_t offset, std::size_t perLine) {
    char at[32];
    std::snprintf(at, sizeof at, "%04zX  ", offset);
    std::string hex;
    std::string chars;
    for (std::size_t i = 0; i < perLine; ++i) {
        if (offset + i < bytes.size()) {
            const auto c = static_cast<unsigned char>(bytes[offset + i]);
            char pair[4];
            std::snprintf(pair, sizeof pair, "%02X ", c);
            hex += pair;
            chars += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
        } else {
            hex += "   ";
        }
    }
    return std::string(kDumpIndent, ' ') + at + hex + " " + chars;
}

// As many bytes a line as fit the width: 16, 8 or 4.
std::size_t DumpWidth(std::size_t width) {
    for (const std::size_t n : {16u, 8u})
        if (kDumpIndent + 6 + 4 * n + 1 <= width) return n;
    return 4;
}

const char* ColourOf(Tone tone) {
    switch (tone) {
        case Tone::Good: return "\033[32m";
        case Tone::Warn: return "\033[33m";
        case Tone::Bad: return "\033[1;31m";
        case Tone::Info: return "\033[36m";
        case Tone::Step: return "\033[1m";
        case Tone::Plain: break;
    }
    return "";
}

std::string Padded(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::atomic<Printer*> g_current{nullptr};

}  // namespace

Printer::Printer(bool json, bool colour, std::FILE* log, bool full)
    : json_(json),
      colour_(colour && !json),
      full_(full),
      width_(HelpWidth()),
      log_(log),
      start_(std::chrono::steady_clock::now()) {
    g_current = this;
}

Printer::~Printer() {
    Status({});
    g_current = nullptr;
}

Printer* Printer::Current() { return g_current; }

long Printer::ElapsedMs() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
}

bool Printer::ColourWanted(int fd) {
    const char* noColour = std::getenv("NO_COLOR");
    if (noColour != nullptr && noColour[0] != '\0') return false;
    return EscapesWork(fd);
}

std::string Printer::Paint(const std::string& text, Tone tone) const {
    if (!colour_ || tone == Tone::Plain) return text;
    return ColourOf(tone) + text + "\033[0m";
}

nlohmann::ordered_json Printer::JsonOf(const Event& event, long ms) const {
    // In this order first, for a person reading the lines.
    nlohmann::ordered_json line = {
        {"time", WallClockText()}, {"ms", ms}, {"endpoint", event.endpoint}, {"event", event.event}};
    if (!event.detail.empty()) line["detail"] = event.detail;
    if (event.bytes) {
        line["length"] = event.bytes->size();
        // The bytes themselves: JSON escapes what does not print, once. A
        // byte that is not UTF-8 reads as U+FFFD; "hex" carries every byte.
        line["text"] = *event.bytes;
        line["hex"] = HexText(*event.bytes, std::string::npos, false);
    }
    if (scale_) line["scale"] = scale_->empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(*scale_);
    for (const auto& [key, value] : event.fields.items()) line[key] = value;
    return line;
}

void Printer::Emit(const Event& event) {
    // The time is taken under the lock, so that the lines stay in order of it.
    const std::lock_guard<std::mutex> lock(mutex_);
    const long ms = ElapsedMs();
    if (json_ || log_ != nullptr) {
        const nlohmann::ordered_json line = JsonOf(event, ms);
        WriteLog(line);
        if (json_) {
            WriteJson(line);
            return;
        }
    }
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%7ld ms  ", ms);
    const std::string& name = event.name.empty() ? event.event : event.name;
    const std::string start = stamp + Padded(event.endpoint, 26) + " ";
    std::string line = start + Padded(name, 16);
    const std::size_t head = line.size();
    if (!event.detail.empty()) line += " " + event.detail;
    if (!event.bytes) {
        WriteWrapped(line, name, event.tone, head);
        return;
    }
    const std::string& bytes = *event.bytes;
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "text" + std::string.
    line += ' ';
    line += std::to_string(bytes.size());
    line += bytes.size() == 1 ? " byte" : " bytes";
    std::string whole = "  \"";
    whole += PrintableText(bytes);
    whole += "\"  ";
    whole += HexText(bytes);
    if (line.size() + whole.size() <= width_) {
        WriteWrapped(line + whole, name, event.tone, head);
        return;
    }
    // Too long for one line: the block as hexdump lines below it.
    WriteWrapped(line, name, event.tone, head);
    const std::size_t perLine = DumpWidth(width_);
    const std::size_t shown = full_ ? bytes.size() : std::min(bytes.size(), kShownBytes);
    for (std::size_t offset = 0; offset < shown; offset += perLine)
        WriteLine(DumpLine(bytes.substr(0, shown), offset, perLine));
    if (shown < bytes.size())
        WriteWrapped(std::string(kDumpIndent, ' ') + "... " + std::to_string(bytes.size() - shown) +
                         " more bytes (--full shows every byte)",
                     {}, Tone::Plain, 0);
}

void Printer::WriteWrapped(const std::string& line, const std::string& name, Tone tone, std::size_t head) {
    std::string wrapped;
    // The time, the endpoint and the name stay as they are aligned when they
    // fit; what follows is wrapped between words, continued under the endpoint.
    head = std::min(head, line.size());
    if (line.size() <= width_) {
        wrapped = line;
    } else if (head < width_ && head > 0) {
        std::string current = line.substr(0, head);
        std::istringstream words(line.substr(head));
        bool fresh = false;  // a continuation line with nothing on it yet
        for (std::string word; words >> word;) {
            if (!fresh && current.size() + 1 + word.size() > width_) {
                wrapped += current + "\n";
                current = std::string(12, ' ');
                fresh = true;
            }
            if (!fresh) current += ' ';
            current += word;
            fresh = false;
        }
        wrapped += current;
    } else {
        wrapped = WrapHelp(line, width_, 12);
        if (!wrapped.empty() && wrapped.back() == '\n') wrapped.pop_back();
    }
    std::size_t from = 0;
    bool first = true;
    while (from <= wrapped.size()) {
        const std::size_t end = std::min(wrapped.find('\n', from), wrapped.size());
        std::string piece = wrapped.substr(from, end - from);
        from = end + 1;
        // Painted after the wrap, which counts characters.
        const std::size_t at = first && !name.empty() ? piece.find(name, 12) : std::string::npos;
        if (at != std::string::npos) piece = piece.substr(0, at) + Paint(name, tone) + piece.substr(at + name.size());
        first = false;
        WriteLine(piece);
    }
}

void Printer::Record(const Event& event) {
    if (!json_ && log_ == nullptr) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    const nlohmann::ordered_json line = JsonOf(event, ElapsedMs());
    WriteLog(line);
    if (json_) WriteJson(line);
}

void Printer::Text(const std::string& line, Tone tone) {
    if (json_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    WriteLine(Paint(line, tone));
}

void Printer::Error(const std::string& text) { Report("error", "", text); }

void Printer::Warning(const std::string& text) { Report("warning", "warning: ", text); }

void Printer::Report(const char* event, const std::string& prefix, const std::string& text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string message = scale_ && !scale_->empty() ? *scale_ + ": " + text : text;
    for (char& c : message)
        if (c == '\n' || c == '\r') c = ' ';
    const nlohmann::ordered_json line = JsonOf({"vemtcp", event, "", std::nullopt, {{"message", message}}, Tone::Bad, {}},
                                       ElapsedMs());
    WriteLog(line);
    if (json_) WriteJson(line);
    StatusLine::Instance().Aside([&] {
        std::fflush(stdout);
        std::fprintf(stderr, "vemtcp: %s%s\n", prefix.c_str(), message.c_str());
        std::fflush(stderr);
    });
}

std::string Printer::LogFailure() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return logFailure_;
}

void Printer::Status(const std::string& text) {
    std::string shown = text;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!text.empty() && scale_ && !scale_->empty()) shown = *scale_ + ": " + text;
    }
    StatusLine::Instance().Show(shown);
}

void Printer::Name(const std::string& scale) {
    const std::lock_guard<std::mutex> lock(mutex_);
    scale_ = scale;
}

void Printer::WriteJson(const nlohmann::ordered_json& object) {
    // replace keeps a byte that is not UTF-8 from ever turning into an exception.
    WriteLine(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Printer::WriteLog(const nlohmann::ordered_json& object) {
    if (log_ == nullptr || !logFailure_.empty()) return;
    const std::string line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), log_) != line.size() || std::fflush(log_) != 0) {
        logFailure_ = std::strerror(errno);
        if (logFailure_.empty()) logFailure_ = "the write failed";
    }
}

void Printer::WriteLine(const std::string& line) {
    StatusLine::Instance().Aside([&] {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    });
}

std::string WallClockText() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03ldZ", ms);
    return text;
}

std::string PrintableText(const std::string& bytes, std::size_t limit, bool quoted) {
    std::string text;
    const std::size_t shown = std::min(bytes.size(), limit);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
            case '\r': text += "\\r"; break;
            case '\n': text += "\\n"; break;
            case '\t': text += "\\t"; break;
            default:
                if (quoted && (c == '\\' || c == '"')) {
                    text += '\\';
                    text += static_cast<char>(c);
                } else if (c >= 0x20 && c < 0x7F) {
                    text += static_cast<char>(c);
                } else {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\x%02X", c);
                    text += escape;
                }
        }
    }
    if (shown < bytes.size()) text += "...";
    return text;
}

std::string HexText(const std::string& bytes, std::size_t limit, bool spaced) {
    const std::size_t shown = std::min(bytes.size(), limit);
    std::string text = vemkit::ToHex(std::string_view(bytes).substr(0, shown), {true, spaced ? ' ' : '\0'});
    if (shown < bytes.size()) text += spaced ? " ..." : "...";
    return text;
}

namespace {

void ReportLine(bool error, const std::string& text) {
    if (Printer* printer = Printer::Current()) {
        error ? printer->Error(text) : printer->Warning(text);
        return;
    }
    std::string line = text;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    StatusLine::Instance().Aside([&] {
        std::fflush(stdout);
        std::fprintf(stderr, "vemtcp: %s%s\n", error ? "" : "warning: ", line.c_str());
        std::fflush(stderr);
    });
}

}  // namespace

void ErrorLine(const std::string& text) { ReportLine(true, text); }

void WarningLine(const std::string& text) { ReportLine(false, text); }

}  // namespace vemtcp
