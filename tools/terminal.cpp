#include "terminal.h"

#include <sys/ioctl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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

std::optional<std::string> ReadTyped() {
    sigset_t keys;
    sigemptyset(&keys);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGTSTP}) sigaddset(&keys, signal);
    sigset_t before;
    pthread_sigmask(SIG_UNBLOCK, &keys, &before);
    std::string typed;
    char buffer[4096];
    std::optional<std::string> result;
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        typed.append(buffer, static_cast<std::size_t>(got));
        // A full buffer is a long line on its way, not a Ctrl-D.
        if (got == 0 || (buffer[got - 1] != '\n' && static_cast<std::size_t>(got) < sizeof buffer)) {
            result = std::move(typed);
            break;
        }
    }
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return result;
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
