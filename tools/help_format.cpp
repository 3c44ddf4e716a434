#include "help_format.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include "terminal.h"

namespace vemtcp {

namespace {

std::map<std::string, std::string>& Summaries() {
    static std::map<std::string, std::string> summaries;
    return summaries;
}

class WrappingHelp : public CLI::Formatter {
public:
    explicit WrappingHelp(std::size_t width) : width_(width) { column_width(HelpColumn(width)); }
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
        return WrapHelp(CLI::Formatter::make_help(app, std::move(name), mode), width_, get_column_width());
    }
    std::string make_subcommand(const CLI::App* sub) const override {
        const auto it = Summaries().find(sub->get_name());
        if (it == Summaries().end()) return CLI::Formatter::make_subcommand(sub);
        return OptionLines({{sub->get_name(), it->second}}, width_);
    }

private:
    std::size_t width_;
};

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace

std::size_t HelpWidth() {
    std::size_t width = TerminalColumns(STDOUT_FILENO);
    if (width == 0) {
        const char* columns = std::getenv("COLUMNS");
        const long value = columns != nullptr ? std::strtol(columns, nullptr, 10) : 0;
        width = value > 0 ? static_cast<std::size_t>(value) : 80;
    }
    return std::max<std::size_t>(width, 40);
}

std::size_t HelpColumn(std::size_t width) { return std::min<std::size_t>(30, width / 3); }

void SetSummary(const std::string& command, const std::string& summary) { Summaries()[command] = summary; }

std::string OptionLines(const std::vector<std::pair<std::string, std::string>>& options, std::size_t width) {
    const std::size_t column = HelpColumn(width);
    std::string lines;
    for (const auto& [name, description] : options) {
        std::string line = "  " + name;
        // As CLI11 does: a name too long for its column has the description below it.
        if (line.size() + 1 > column) {
            lines += line + "\n";
            line.clear();
        }
        line += std::string(column - line.size(), ' ') + description;
        lines += line + "\n";
    }
    return lines;
}

std::shared_ptr<CLI::Formatter> WrappingFormatter(std::size_t width) { return std::make_shared<WrappingHelp>(width); }

std::string WrapHelp(const std::string& text, std::size_t width, std::size_t column) {
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() <= width) {
            out += line + "\n";
            continue;
        }
        const std::size_t leading = std::min(line.find_first_not_of(' '), line.size());
        const bool inColumn = line.size() > column && column > 0 && line.compare(0, 2, "  ") == 0 &&
                              line[column - 1] == ' ' && line[column] != ' ';
        const std::size_t start = inColumn ? column : leading;
        const std::string indent(start, ' ');
        std::string current = line.substr(0, start);
        bool empty = true;  // nothing after the indentation yet
        bool continued = false;  // on a line of the wrap's own
        for (const std::string& word : Words(line.substr(start))) {
            if (!empty && current.size() + 1 + word.size() > width) {
                out += current + "\n";
                current = indent;
                empty = true;
                continued = true;
            }
            // A word too long for the column moves left as far as it needs.
            if (empty && continued && current.size() + word.size() > width)
                current.resize(word.size() < width ? width - word.size() : 0);
            if (!empty) current += ' ';
            current += word;
            empty = false;
        }
        out += current + "\n";
    }
    return out;
}

}  // namespace vemtcp
