// The terminal the tool writes to: whether it takes the escapes of cursor
// movement, erasing and the alternate screen, how wide it is, and the mode in
// which a full-screen view reads keys, given back exactly as it was found.
#pragma once

#include <termios.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace vemtcp {

// fd is a terminal and TERM names one that takes those escapes (set, and not
// "dumb"); elsewhere the tool writes plain lines, as into a pipe.
bool EscapesWork(int fd);

// fd's width in columns; 0 when it is no terminal or does not tell.
std::size_t TerminalColumns(int fd);

// What is typed at standard input's terminal, up to one Ctrl-D: one on a
// line of its own, or one after text on the line (the line discipline ends a
// read there without a line end, and a second would be needed otherwise).
// Meanwhile Ctrl-C and Ctrl-Z act as for any program, which the tool's own
// stop does not yet. Empty when the read fails (errno says why).
std::optional<std::string> ReadTyped();

// Standard input's terminal without line editing and echo, for keys read one
// by one; everything else as it was, so that Ctrl-C and Ctrl-Z still signal
// and a line feed still returns the carriage. Each Take reads the settings
// anew (the shell may have changed them during a Ctrl-Z), each Give sets
// them back as read. Give may come from two threads at once (a second
// signal's exit): both return with the terminal given back.
class KeyMode {
public:
    KeyMode();
    ~KeyMode();  // given back
    KeyMode(const KeyMode&) = delete;
    KeyMode& operator=(const KeyMode&) = delete;

    // Whether standard input is a terminal, whose keys can be read.
    bool Available() const { return available_; }
    void Take();
    void Give();

private:
    const bool available_;
    std::mutex mutex_;
    bool taken_ = false;  // under mutex_
    termios found_{};     // under mutex_
};

}  // namespace vemtcp
