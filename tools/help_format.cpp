#include "help_format.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace vemtcp {

namespace {

class WrappingHelp : public CLI::Formatter {
public:
    explicit WrappingHelp(std::size_t width) : width_(width) {
        // Room for the descriptions on a narrow terminal.
        column_width(std::min<std::size_t>(30, width / 3));
    }
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
        return WrapHelp(CLI::Formatter::make_help(app, std::move(name), mode), width_, get_column_width());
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
    std::size_t width = 80;
    winsize size{};
    if (isatty(STDOUT_FILENO) == 1 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        width = size.ws_col;
    } else if (const char* columns = std::getenv("COLUMNS")) {
        const long value = std::strtol(columns, nullptr, 10);
        if (value > 0) width = static_cast<std::size_t>(value);
    }
    return std::max<std::size_t>(width, 40);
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
        for (const std::string& word : Words(line.substr(start))) {
            if (!empty && current.size() + 1 + word.size() > width) {
                out += current + "\n";
                current = indent;
                empty = true;
            }
            if (!empty) current += ' ';
            current += word;
            empty = false;
        }
        out += current + "\n";
    }
    return out;
}

}  // namespace vemtcp
