// toml++ is used header-only here, in this one file: the tool then needs no
// library of it at run time.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include <sys/stat.h>

#include "shop.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "answer_rule.h"
#include "cli_args.h"
#include "nearest.h"
#include "printer.h"
#include "src/platform/ipv4_text.h"

namespace vemtcp {

namespace {

std::string g_path;

std::string Where(const toml::source_region& at) {
    return ShopPath() + ":" + std::to_string(at.begin.line) + ":" + std::to_string(at.begin.column);
}

// A whole number of the scale's table in lowest..highest, or its default.
std::optional<std::string> ReadNumber(const toml::table& scale, const char* key, long long lowest, long long highest,
                                      unsigned& value) {
    const toml::node* node = scale.get(key);
    if (node == nullptr) return std::nullopt;
    const auto number = node->value<int64_t>();
    if (!node->is_integer() || !number || *number < lowest || *number > highest)
        return Where(node->source()) + ": " + key + " must be a whole number from " + std::to_string(lowest) +
               " to " + std::to_string(highest);
    value = static_cast<unsigned>(*number);
    return std::nullopt;
}

// toml++ reads an unquoted address as a number and fails at its second dot
// ("Error while parsing floating-point"); the line says what was meant.
std::optional<std::string> UnquotedAddress(const std::string& text, const toml::source_region& at) {
    std::istringstream lines(text);
    std::string line;
    for (toml::source_index n = 0; n < at.begin.line && std::getline(lines, line);) ++n;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) return std::nullopt;
    const auto trimmed = [](std::string part) {
        const std::size_t first = part.find_first_not_of(" \t");
        const std::size_t last = part.find_last_not_of(" \t\r");
        return first == std::string::npos ? std::string() : part.substr(first, last - first + 1);
    };
    const std::string key = trimmed(line.substr(0, equals));
    std::string value = trimmed(line.substr(equals + 1));
    value = trimmed(value.substr(0, value.find('#')));
    if (value.empty() || value.find_first_not_of("0123456789.") != std::string::npos ||
        std::count(value.begin(), value.end(), '.') < 2)
        return std::nullopt;
    return ShopPath() + ":" + std::to_string(at.begin.line) + ": " + key + " = " + value +
           ": an address is a text, in quotes: " + key + " = \"" + value + "\"";
}

// Two names for one scale: output would name it by the first only.
std::vector<std::string> SameScaleTwice(const std::vector<ShopScale>& scales) {
    std::vector<std::string> warnings;
    for (std::size_t i = 0; i < scales.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (scales[i].port == scales[j].port &&
                vem::platform::ParseDottedIpv4(scales[i].address) == vem::platform::ParseDottedIpv4(scales[j].address)) {
                warnings.push_back(ShopPath() + ": " + scales[j].name + " and " + scales[i].name +
                                   " are one scale, " + scales[i].Target() + "; output names it " + scales[j].name);
                break;
            }
    return warnings;
}

// until, until_hex and expect: a text each, the first two not both.
std::optional<std::string> ReadAnswerKeys(const toml::table& fields, ShopScale& scale) {
    for (const char* key : {"until", "until_hex", "expect"}) {
        const toml::node* node = fields.get(key);
        if (node == nullptr) continue;
        if (!node->is_string()) return Where(node->source()) + ": " + scale.name + ": " + key + " must be a text";
        std::string text = *node->value<std::string>();
        const std::string what = Where(node->source()) + ": " + scale.name + ": " + key;
        if (std::string(key) == "expect") {
            std::string error;
            if (!CompileExpect(text, &error)) return what + ": " + error;
            scale.expect = text;
            continue;
        }
        if (!scale.until.empty()) return what + ": until and until_hex are one rule; give one";
        if (std::string(key) == "until_hex") {
            const auto bytes = ParseHex(text);
            if (!bytes) return what + ": not hex";
            text = *bytes;
        }
        if (text.empty()) return what + ": empty; an answer ends at one byte at least";
        scale.until = text;
    }
    return std::nullopt;
}

std::string Load(std::vector<ShopScale>& scales) {
    const std::string path = ShopPath();
    std::ifstream file(path);
    if (!file) return "cannot read the shop file " + path + ": " + std::strerror(errno);
    // A folder opens as a stream, and reads as nothing.
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return "cannot read the shop file " + path + ": " + std::strerror(EISDIR);
    std::stringstream text;
    text << file.rdbuf();
    toml::table root;
    try {
        root = toml::parse(text.str(), path);
    } catch (const toml::parse_error& e) {
        if (const auto unquoted = UnquotedAddress(text.str(), e.source())) return *unquoted;
        return Where(e.source()) + ": " + std::string(e.description());
    }
    for (const auto& [key, node] : root)
        if (key.str() != "scale") return Where(node.source()) + ": unknown table '" + std::string(key.str()) +
                                         "' (the scales are [scale.NAME])";
    const toml::table* all = root["scale"].as_table();
    if (all == nullptr) return path + ": no [scale.NAME] tables";
    const std::set<std::string> known = {"address", "port", "timeout", "retries", "notes", "protocol",
                                         "until", "until_hex", "quiet", "expect"};
    std::vector<toml::source_index> lines;
    for (const auto& [key, node] : *all) {
        ShopScale scale;
        scale.name = std::string(key.str());
        const toml::table* fields = node.as_table();
        if (!IsScaleName(scale.name) || fields == nullptr)
            return Where(node.source()) + ": '" + scale.name +
                   "' is not a scale's name (a letter, then letters, digits, - and _) with a table";
        for (const auto& [field, value] : *fields)
            if (known.count(std::string(field.str())) == 0)
                return Where(value.source()) + ": " + scale.name + ": unknown key '" + std::string(field.str()) +
                       "' (known: address, port, timeout, retries, notes, protocol, until, until_hex, quiet, expect)";
        // What is missing is reported at the table; what is wrong, at its value.
        const toml::node* addressNode = fields->get("address");
        if (addressNode == nullptr) return Where(node.source()) + ": " + scale.name + ": address is missing";
        const auto address = addressNode->value<std::string>();
        if (!addressNode->is_string() || !address || !IsDottedIpv4(*address))
            return Where(addressNode->source()) + ": " + scale.name + ": address must be a dotted IPv4 address text";
        scale.address = *address;
        unsigned port = 0;
        if (!fields->contains("port"))
            return Where(node.source()) + ": " + scale.name + ": port is missing";
        for (const auto& problem : {ReadNumber(*fields, "port", 1, 65535, port),
                                    ReadNumber(*fields, "timeout", 1, 65535, scale.timeout),
                                    ReadNumber(*fields, "retries", 0, 65535, scale.retries),
                                    ReadNumber(*fields, "quiet", 1, 65535, scale.quiet)})
            if (problem) return *problem;
        scale.port = static_cast<uint16_t>(port);
        if (const toml::node* notes = fields->get("notes")) {
            if (!notes->is_string()) return Where(notes->source()) + ": notes must be a text";
            scale.notes = *notes->value<std::string>();
        }
        if (const toml::node* protocol = fields->get("protocol")) {
            if (protocol->value<std::string>() != std::optional<std::string>("sma"))
                return Where(protocol->source()) + ": " + scale.name + ": protocol must be \"sma\" (or left out)";
            scale.sma = true;
        }
        if (const auto problem = ReadAnswerKeys(*fields, scale)) return *problem;
        lines.push_back(node.source().begin.line);
        scales.push_back(std::move(scale));
    }
    // The file's order: a table of TOML is kept by name.
    std::vector<std::size_t> order(scales.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lines[a] < lines[b]; });
    std::vector<ShopScale> sorted;
    for (const std::size_t i : order) sorted.push_back(scales[i]);
    scales = std::move(sorted);
    return {};
}

}  // namespace

void SetShopPath(std::string path) { g_path = std::move(path); }

std::string ShopPath() {
    if (!g_path.empty()) return g_path;
    if (const char* path = std::getenv("VEMTCP_SHOP"); path != nullptr && path[0] != '\0') return path;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] != '\0')
        return std::string(config) + "/vemtcp/shop.toml";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : ".") + "/.config/vemtcp/shop.toml";
}

bool ShopScales(const std::vector<ShopScale>** scales, std::string* error) {
    // Read on the main thread only, before any command runs its threads.
    static std::vector<ShopScale> loaded;
    static std::string problem;
    static bool read = false;
    if (!read) {
        problem = Load(loaded);
        read = true;
        if (problem.empty())
            for (const std::string& warning : SameScaleTwice(loaded)) WarningLine(warning);
    }
    *scales = &loaded;
    *error = problem;
    return problem.empty();
}

bool ShopFileSound() {
    const std::string path = ShopPath();
    struct stat info {};
    // No shop file where none was named (or none that can be seen, as for a
    // user without the right to the folder): no names, and nothing wrong.
    if (g_path.empty() && stat(path.c_str(), &info) != 0) return true;
    const std::vector<ShopScale>* scales = nullptr;
    std::string error;
    if (ShopScales(&scales, &error)) return true;
    ErrorLine(error);
    return false;
}

bool IsScaleName(const std::string& text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

std::string NamePart(const std::string& text) {
    const std::size_t colon = text.rfind(':');
    const std::string name = text.substr(0, colon);
    return IsScaleName(name) ? name : std::string();
}

bool ResolveScale(std::string& text, const std::string& what, const ShopScale** found) {
    const std::string name = NamePart(text);
    if (name.empty()) return true;
    const std::string port = name.size() < text.size() ? text.substr(name.size() + 1) : std::string();
    const std::vector<ShopScale>* scales = nullptr;
    std::string error;
    if (!ShopScales(&scales, &error)) {
        ErrorLine(what + ": '" + name + "' is not a dotted IPv4 address; as a scale's name: " + error);
        return false;
    }
    for (const ShopScale& scale : *scales)
        if (scale.name == name) {
            text = port.empty() ? scale.Target() : scale.address + ":" + port;
            if (found != nullptr) *found = &scale;
            return true;
        }
    std::vector<std::string> names;
    for (const ShopScale& scale : *scales) names.push_back(scale.name);
    ErrorLine(what + ": '" + name + "' is not a scale of the shop file " + ShopPath() + DidYouMean(name, names) +
              " (vemtcp scales lists them)");
    return false;
}

std::string ShopNameOf(const std::string& address, uint16_t port) {
    const std::vector<ShopScale>* scales = nullptr;
    std::string error;
    if (!ShopScales(&scales, &error)) return {};
    // "127.000.000.001" is 127.0.0.1, as the library reads it.
    const auto wanted = vem::platform::ParseDottedIpv4(address);
    for (const ShopScale& scale : *scales)
        if (wanted && vem::platform::ParseDottedIpv4(scale.address) == wanted && (port == 0 || scale.port == port))
            return scale.name;
    return {};
}

std::string Described(const std::string& address, uint16_t port, bool hasPort) {
    const std::string where = hasPort ? address + ":" + std::to_string(port) : address;
    const std::string name = ShopNameOf(address, hasPort ? port : 0);
    return name.empty() ? where : name + " (" + where + ")";
}

}  // namespace vemtcp
