#include "terminal_screen.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace vemtest {

TerminalScreen::TerminalScreen(std::size_t columns, std::size_t rows)
    : columns_(columns),
      rows_(rows),
      grid_(rows, std::string(columns, ' ')),
      alternateGrid_(rows, std::string(columns, ' ')) {}

void TerminalScreen::Feed(const std::string& bytes) {
    for (const char c : bytes) {
        if (!escape_.empty()) {
            escape_ += c;
            // ESC [ parameters final, or ESC and one more character.
            if (escape_.size() == 2 && c != '[') {
                escape_.clear();
            } else if (escape_.size() > 2 && std::isalpha(static_cast<unsigned char>(c))) {
                Escape(escape_.substr(2, escape_.size() - 3), c);
                escape_.clear();
            }
            continue;
        }
        switch (c) {
            case '\033': escape_ = c; break;
            case '\r': column_ = 0; pendingWrap_ = false; break;
            case '\n': LineFeed(); break;
            case '\b': if (column_ > 0) --column_; pendingWrap_ = false; break;
            default:
                if (static_cast<unsigned char>(c) >= 0x20) Put(c);
        }
    }
}

void TerminalScreen::Put(char c) {
    if (pendingWrap_) {
        ++wraps_;
        column_ = 0;
        pendingWrap_ = false;
        LineFeed();
    }
    Grid()[row_][column_] = c;
    if (column_ + 1 < columns_) {
        ++column_;
    } else {
        pendingWrap_ = true;
    }
}

void TerminalScreen::LineFeed() {
    pendingWrap_ = false;
    if (row_ + 1 < rows_) {
        ++row_;
        return;
    }
    std::vector<std::string>& grid = Grid();
    if (!alternate_) scrolledOff_.push_back(grid.front());
    grid.erase(grid.begin());
    grid.emplace_back(columns_, ' ');
}

void TerminalScreen::Escape(const std::string& parameters, char final) {
    const bool isPrivate = !parameters.empty() && parameters[0] == '?';
    std::vector<long> numbers;
    std::size_t from = isPrivate ? 1 : 0;
    while (from <= parameters.size()) {
        const std::size_t end = std::min(parameters.find(';', from), parameters.size());
        numbers.push_back(std::strtol(parameters.substr(from, end - from).c_str(), nullptr, 10));
        from = end + 1;
    }
    const auto number = [&](std::size_t i, long otherwise) {
        return i < numbers.size() && numbers[i] > 0 ? static_cast<std::size_t>(numbers[i])
                                                    : static_cast<std::size_t>(otherwise);
    };
    std::vector<std::string>& grid = Grid();
    pendingWrap_ = false;
    if (isPrivate) {
        if (number(0, 0) == 1049 && (final == 'h') != alternate_) {
            if (final == 'h') {
                savedRow_ = row_;
                savedColumn_ = column_;
                alternate_ = true;
            } else {
                alternate_ = false;
                row_ = savedRow_;
                column_ = savedColumn_;
            }
        }
        return;
    }
    switch (final) {
        case 'H':
        case 'f':
            row_ = std::min(number(0, 1), rows_) - 1;
            column_ = std::min(number(1, 1), columns_) - 1;
            break;
        case 'A': row_ -= std::min(row_, number(0, 1)); break;
        case 'B': row_ = std::min(rows_ - 1, row_ + number(0, 1)); break;
        case 'C': column_ = std::min(columns_ - 1, column_ + number(0, 1)); break;
        case 'D': column_ -= std::min(column_, number(0, 1)); break;
        case 'K': {
            const std::size_t mode = number(0, 0);
            std::string& line = grid[row_];
            if (mode == 0) std::fill(line.begin() + static_cast<long>(column_), line.end(), ' ');
            if (mode == 1) std::fill(line.begin(), line.begin() + static_cast<long>(column_) + 1, ' ');
            if (mode == 2) std::fill(line.begin(), line.end(), ' ');
            break;
        }
        case 'J': {
            const std::size_t mode = number(0, 0);
            if (mode == 2) {
                for (std::string& line : grid) std::fill(line.begin(), line.end(), ' ');
            } else if (mode == 0) {
                std::fill(grid[row_].begin() + static_cast<long>(column_), grid[row_].end(), ' ');
                for (std::size_t r = row_ + 1; r < rows_; ++r) std::fill(grid[r].begin(), grid[r].end(), ' ');
            }
            break;
        }
        default: break;  // colours and the like change no character
    }
}

std::vector<std::string> TerminalScreen::Lines() const {
    std::vector<std::string> lines = alternate_ ? alternateGrid_ : grid_;
    for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
    return lines;
}

TerminalScreen ScreenOf(const std::string& bytes, std::size_t columns, std::size_t rows) {
    TerminalScreen screen(columns, rows);
    screen.Feed(bytes);
    return screen;
}

}  // namespace vemtest
