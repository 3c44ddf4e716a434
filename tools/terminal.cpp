#include "terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vemtcp {

bool EscapesWork(int fd) {
    const char* term = std::getenv("TERM");
    return isatty(fd) == 1 && term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

std::size_t TerminalColumns(int fd) {
    winsize size{};
    if (isatty(fd) != 1 || ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

KeyMode::KeyMode() : available_(isatty(STDIN_FILENO) == 1) {}

KeyMode::~KeyMode() { Give(); }

// TCSANOW: the line discipline has processed what was written already, and
// waiting for the output to drain could wait forever (Ctrl-S).
void KeyMode::Take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!available_ || taken_ || tcgetattr(STDIN_FILENO, &found_) != 0) return;
    termios keys = found_;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keys.c_cc[VMIN] = 0;
    keys.c_cc[VTIME] = 0;
    taken_ = tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0;
}

void KeyMode::Give() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!taken_) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &found_);
    taken_ = false;
}

}  // namespace vemtcp
