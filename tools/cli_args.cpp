#include "cli_args.h"

#include "kit/hex.h"
#include "printer.h"

#include <cctype>

namespace vemtcp {

std::string Target::Text() const { return hasPort ? address + ":" + std::to_string(port) : address; }

bool IsDottedIpv4(const std::string& text) {
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        const std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i - start < 3)
            value = value * 10 + static_cast<unsigned>(text[i++] - '0');
        const std::size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    return i == text.size();
}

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

}  // namespace

std::string CheckTarget(const std::string& text, bool portRequired, unsigned lowestPort) {
    const std::size_t colon = text.rfind(':');
    const std::string address = colon == std::string::npos ? text : text.substr(0, colon);
    if (!IsDottedIpv4(address)) return "'" + address + "' is not a dotted IPv4 address";
    if (colon == std::string::npos) return portRequired ? "'" + text + "' has no :PORT" : std::string();
    unsigned port = 0;
    const std::string portText = text.substr(colon + 1);
    if (!ParsePort(portText, port) || port < lowestPort || port > 65535)
        return "port '" + portText + "' is out of range " + std::to_string(lowestPort) + " to 65535";
    return {};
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
    return command->add_option("address", target, description)
        ->type_name("ADDRESS:PORT")
        ->required()
        ->check(TargetValidator(true, lowestPort));
}

CLI::Option* AddAnswerOption(CLI::App* command, std::string& answer) {
    return command->add_option("--answer", answer, "Answer every block with TEXT (escapes as in send)")
        ->type_name("TEXT");
}

CLI::Validator AddressValidator() {
    return CLI::Validator(
        [](std::string& text) {
            return IsDottedIpv4(text) ? std::string() : "'" + text + "' is not a dotted IPv4 address";
        },
        "");
}

}  // namespace vemtcp
