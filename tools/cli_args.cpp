#include "cli_args.h"

#include "kit/hex.h"
#include "printer.h"
#include "shop.h"
#include "src/platform/ipv4_text.h"
#include "status_line.h"
#include "terminal.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vemtcp {

std::string Target::Text() const { return hasPort ? address + ":" + std::to_string(port) : address; }

bool IsDottedIpv4(const std::string& text) { return vem::platform::ParseDottedIpv4(text).has_value(); }

namespace {

bool ParsePort(const std::string& text, unsigned& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    port = value;
    return true;
}

// What is wrong with a port's text, or empty with port set.
std::string PortProblem(const std::string& text, unsigned lowest, unsigned& port) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return "port '" + text + "' is not a number";
    if (!ParsePort(text, port) || port < lowest || port > 65535)
        return "port '" + text + "' is out of range " + std::to_string(lowest) + " to 65535";
    return {};
}

}  // namespace

std::string CheckTarget(const std::string& text, bool portRequired, unsigned lowestPort) {
    const std::size_t colon = text.rfind(':');
    const std::string address = colon == std::string::npos ? text : text.substr(0, colon);
    // A scale's name is looked up in the shop file after the parse; its port
    // is the file's unless one is given.
    const bool named = IsScaleName(address);
    if (named && colon == std::string::npos) return {};
    if (!named && !IsDottedIpv4(address)) return "'" + address + "' is not a dotted IPv4 address";
    if (colon == std::string::npos) return portRequired ? "'" + text + "' has no :PORT" : std::string();
    unsigned port = 0;
    const std::string portText = text.substr(colon + 1);
    return PortProblem(portText, lowestPort, port);
}

Target ParseTarget(const std::string& text) {
    Target target;
    const std::size_t colon = text.rfind(':');
    target.address = text.substr(0, colon);
    if (colon != std::string::npos) {
        unsigned port = 0;
        ParsePort(text.substr(colon + 1), port);
        target.port = static_cast<uint16_t>(port);
        target.hasPort = true;
    }
    return target;
}

std::string ParsePorts(const std::string& text, std::vector<uint16_t>* ports) {
    std::vector<uint16_t> parsed;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        const std::string part = text.substr(from, comma - from);
        const std::size_t dash = part.find('-');
        unsigned first = 0;
        unsigned last = 0;
        if (const std::string problem = PortProblem(part.substr(0, dash), 1, first); !problem.empty()) return problem;
        last = first;
        if (dash != std::string::npos) {
            if (const std::string problem = PortProblem(part.substr(dash + 1), 1, last); !problem.empty())
                return problem;
            if (last < first) return "ports '" + part + "' run backwards";
        }
        for (unsigned port = first; port <= last; ++port)
            if (std::find(parsed.begin(), parsed.end(), port) == parsed.end())
                parsed.push_back(static_cast<uint16_t>(port));
        if (comma == text.size()) break;
        from = comma + 1;
    }
    if (ports != nullptr) *ports = std::move(parsed);
    return {};
}

std::string PortsText(const std::vector<uint16_t>& ports) {
    std::string text;
    for (std::size_t i = 0; i < ports.size();) {
        std::size_t end = i;
        while (end + 1 < ports.size() && ports[end + 1] == ports[end] + 1) ++end;
        if (!text.empty()) text += ',';
        if (end - i >= 2) {
            text += std::to_string(ports[i]) + "-" + std::to_string(ports[end]);
            i = end + 1;
        } else {
            text += std::to_string(ports[i]);
            ++i;
        }
    }
    return text;
}

bool LooksLikeRange(const std::string& text) {
    const std::string address = text.substr(0, text.rfind(':'));
    // A scale's name may hold a '-', but starts with a letter.
    return !address.empty() && std::isdigit(static_cast<unsigned char>(address[0])) &&
           (address.find('/') != std::string::npos || address.find('-') != std::string::npos);
}

std::string ParseRange(const std::string& text, std::vector<Target>* targets) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return "'" + text + "' has no :PORT";
    unsigned port = 0;
    const std::string portText = text.substr(colon + 1);
    if (const std::string problem = PortProblem(portText, 1, port); !problem.empty()) return problem;
    const std::string range = text.substr(0, colon);
    const std::size_t slash = range.find('/');
    const std::size_t dash = range.find('-');
    uint32_t first = 0;
    uint32_t last = 0;
    const auto toNumber = [](const std::string& dotted) { return vem::platform::ParseDottedIpv4(dotted).value_or(0); };
    if (slash != std::string::npos) {
        const std::string base = range.substr(0, slash);
        const std::string bitsText = range.substr(slash + 1);
        unsigned bits = 0;
        if (!IsDottedIpv4(base)) return "'" + base + "' is not a dotted IPv4 address";
        if (!ParsePort(bitsText, bits) || bits > 32) return "'/" + bitsText + "' is not a prefix length 0 to 32";
        if (bits < 16)
            return "'" + range + "' has " + std::to_string(uint64_t{1} << (32 - bits)) +
                   " addresses; at most a /16 (65536) is scanned";
        const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
        first = toNumber(base) & mask;
        last = first | ~mask;
    } else if (dash != std::string::npos) {
        const std::string base = range.substr(0, dash);
        const std::string endText = range.substr(dash + 1);
        unsigned end = 0;
        if (!IsDottedIpv4(base)) return "'" + base + "' is not a dotted IPv4 address";
        first = toNumber(base);
        if (!ParsePort(endText, end) || end > 255 || end < (first & 0xFF))
            return "'-" + endText + "' is not a last part from " + std::to_string(first & 0xFF) + " to 255";
        last = (first & ~uint32_t{0xFF}) | end;
    } else {
        return "'" + range + "' is neither A.B.C.D/N nor A.B.C.D-E";
    }
    if (targets != nullptr) {
        for (uint64_t a = first; a <= last; ++a) {
            const auto part = [a](int shift) { return std::to_string((a >> shift) & 0xFF); };
            targets->push_back({part(24) + "." + part(16) + "." + part(8) + "." + part(0),
                                static_cast<uint16_t>(port), true});
        }
    }
    return {};
}

std::optional<std::string> ParseHex(const std::string& text) { return vemkit::FromHex(text, " :-"); }

bool DecodeData(bool hex, const char* name, std::string& text) {
    const auto bytes = hex ? ParseHex(text) : ParseEscapes(text);
    if (!bytes) {
        ErrorLine(std::string(name) + ": '" + text + "' " +
                  (hex ? "is not hex (pairs of hex digits, blanks allowed)"
                       : "has an unknown escape (known: \\r \\n \\t \\0 \\\\ \\xNN)"));
        return false;
    }
    text = *bytes;
    return true;
}

namespace {

// The bytes of standard input or of the file at path, as they are; empty
// with the error line written when they cannot be read.
std::optional<std::string> ReadAll(const char* name, const std::string& path, bool hex) {
    if (path.empty() && isatty(STDIN_FILENO) == 1) {
        StatusLine::Instance().Aside([&] {
            std::fprintf(stderr, "vemtcp: %s: type %s, then Ctrl-D to end it (Ctrl-C gives up)\n", name,
                         hex ? "the hex" : "the bytes");
            std::fflush(stderr);
        });
        std::optional<std::string> typed = ReadTyped();
        if (!typed) ErrorLine(std::string(name) + ": cannot read the terminal: " + std::strerror(errno));
        return typed;
    }
    std::FILE* file = path.empty() ? stdin : std::fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        ErrorLine(std::string(name) + ": cannot read '" + path + "': " + std::strerror(errno));
        return std::nullopt;
    }
    std::string bytes;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
    const bool failed = std::ferror(file) != 0;
    const int error = errno;
    if (file != stdin) std::fclose(file);
    if (failed) {
        ErrorLine(std::string(name) + ": cannot read '" + (path.empty() ? "standard input" : path) +
                  "': " + std::strerror(error));
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

bool ReadData(bool hex, const char* name, std::string& text) {
    if (text != "-" && (text.size() < 2 || text[0] != '@')) return DecodeData(hex, name, text);
    std::optional<std::string> bytes = ReadAll(name, text == "-" ? std::string() : text.substr(1), hex);
    if (!bytes) return false;
    if (hex) {
        // A file's hex may stand on several lines.
        for (char& c : *bytes)
            if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        const auto decoded = ParseHex(*bytes);
        if (!decoded) {
            ErrorLine(std::string(name) + ": '" + text + "' is not hex (pairs of hex digits, blanks allowed)");
            return false;
        }
        bytes = *decoded;
    }
    text = *bytes;
    return true;
}

std::optional<std::string> ParseEscapes(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes.push_back(text[i]);
            continue;
        }
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
            case 'r': bytes.push_back('\r'); break;
            case 'n': bytes.push_back('\n'); break;
            case 't': bytes.push_back('\t'); break;
            case '0': bytes.push_back('\0'); break;
            case '\\': bytes.push_back('\\'); break;
            case 'x': {
                const std::string digits = text.substr(i + 1, 2);
                const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
                if (digits.size() != 2 || !isHex(digits[0]) || !isHex(digits[1])) return std::nullopt;
                bytes.push_back(static_cast<char>(std::stoi(digits, nullptr, 16)));
                i += 2;
                break;
            }
            default: return std::nullopt;
        }
    }
    return bytes;
}

CLI::Validator TargetValidator(bool portRequired, unsigned lowestPort) {
    return CLI::Validator(
        [=](std::string& text) { return CheckTarget(text, portRequired, lowestPort); },
        "");
}

CLI::Option* AddTargetArgument(CLI::App* command, std::string& target, const std::string& description,
                               unsigned lowestPort) {
    return command->add_option("address", target, description + " (or its name in the shop file)")
        ->type_name("ADDRESS:PORT|NAME")
        ->required()
        ->check(TargetValidator(true, lowestPort));
}

CLI::Option* AddAnswerOption(CLI::App* command, std::string& answer) {
    return command->add_option("--answer", answer, "Answer every block with TEXT (escapes as in send)")
        ->type_name("TEXT");
}

CLI::Validator Within(long lowest, long highest) { return CLI::Range(lowest, highest).description(""); }

CLI::Validator AddressValidator() {
    return CLI::Validator(
        [](std::string& text) {
            return IsDottedIpv4(text) ? std::string() : "'" + text + "' is not a dotted IPv4 address";
        },
        "");
}

}  // namespace vemtcp
