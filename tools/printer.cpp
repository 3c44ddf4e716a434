#include "printer.h"

#include "kit/hex.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vemtcp {

namespace {

// A timeline line shows this much of a block; the JSON line carries it whole.
constexpr std::size_t kShownBytes = 48;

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

}  // namespace

Printer::Printer(bool json, bool colour)
    : json_(json), colour_(colour && !json), start_(std::chrono::steady_clock::now()) {}

long Printer::ElapsedMs() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
}

bool Printer::ColourWanted(int fd) {
    const char* noColour = std::getenv("NO_COLOR");
    if (noColour != nullptr && noColour[0] != '\0') return false;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
    return isatty(fd) == 1;
}

std::string Printer::Paint(const std::string& text, Tone tone) const {
    if (!colour_ || tone == Tone::Plain) return text;
    return ColourOf(tone) + text + "\033[0m";
}

void Printer::Emit(const Event& event) {
    // The time is taken under the lock, so that the lines stay in order of it.
    const std::lock_guard<std::mutex> lock(mutex_);
    const long ms = ElapsedMs();
    if (json_) {
        nlohmann::json line = {{"ms", ms}, {"endpoint", event.endpoint}, {"event", event.event}};
        if (!event.detail.empty()) line["detail"] = event.detail;
        if (event.bytes) {
            line["length"] = event.bytes->size();
            line["text"] = PrintableText(*event.bytes, std::string::npos, false);
            line["hex"] = HexText(*event.bytes, std::string::npos, false);
        }
        for (const auto& [key, value] : event.fields.items()) line[key] = value;
        WriteJson(line);
        return;
    }
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%7ld ms  ", ms);
    const std::string& name = event.name.empty() ? event.event : event.name;
    std::string line = stamp + Padded(event.endpoint, 26) + " " + Paint(Padded(name, 16), event.tone);
    if (!event.detail.empty()) line += " " + event.detail;
    if (event.bytes) {
        const std::string& bytes = *event.bytes;
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "text" + std::string.
        line += ' ';
        line += std::to_string(bytes.size());
        line += bytes.size() == 1 ? " byte  \"" : " bytes  \"";
        line += PrintableText(bytes, kShownBytes);
        line += "\"  ";
        line += HexText(bytes, kShownBytes);
    }
    WriteLine(line);
}

void Printer::Text(const std::string& line, Tone tone) {
    if (json_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    WriteLine(Paint(line, tone));
}

void Printer::Json(const nlohmann::json& object) {
    if (!json_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    WriteJson(object);
}

void Printer::WriteJson(const nlohmann::json& object) {
    // The text fields are escaped already; replace keeps a stray byte from
    // ever turning into an exception.
    WriteLine(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Printer::WriteLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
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

void ErrorLine(const std::string& text) {
    std::string line = text;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    std::fflush(stdout);
    std::fprintf(stderr, "vemtcp: %s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace vemtcp
