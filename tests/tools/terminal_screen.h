// What a terminal shows of the bytes the tool wrote to it, as far as the
// tool's escapes go: the cursor's moves, erasing, the alternate screen and
// the wrap at the right margin. The bytes are read from the master side of
// a pseudo-terminal, after the line discipline's output processing: a line
// feed there only moves down, as on a real terminal.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vemtest {

class TerminalScreen {
public:
    TerminalScreen(std::size_t columns, std::size_t rows);

    void Feed(const std::string& bytes);

    // The screen's lines now, without trailing blanks.
    std::vector<std::string> Lines() const;
    // The lines scrolled off the top of the normal screen, oldest first.
    const std::vector<std::string>& ScrolledOff() const { return scrolledOff_; }
    bool Alternate() const { return alternate_; }
    // How often a character went past the right margin onto the next line.
    std::size_t Wraps() const { return wraps_; }
    std::size_t Row() const { return row_; }
    std::size_t Column() const { return column_; }

private:
    void Put(char c);
    void LineFeed();
    void Escape(const std::string& parameters, char final);
    std::vector<std::string>& Grid() { return alternate_ ? alternateGrid_ : grid_; }

    const std::size_t columns_;
    const std::size_t rows_;
    std::vector<std::string> grid_;
    std::vector<std::string> alternateGrid_;
    std::vector<std::string> scrolledOff_;
    bool alternate_ = false;
    std::size_t row_ = 0;
    std::size_t column_ = 0;
    bool pendingWrap_ = false;
    std::size_t savedRow_ = 0;
    std::size_t savedColumn_ = 0;
    std::size_t wraps_ = 0;
    std::string escape_;  // an escape sequence under way, from its ESC
};

// The screen after all of bytes.
TerminalScreen ScreenOf(const std::string& bytes, std::size_t columns, std::size_t rows);

}  // namespace vemtest
