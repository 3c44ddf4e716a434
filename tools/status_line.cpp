#include "status_line.h"

#include <unistd.h>

#include <cstdio>

#include "terminal.h"

namespace vemtcp {

StatusLine& StatusLine::Instance() {
    // Never destroyed: the diagnostic lines' reader may write until the end.
    static StatusLine* const line = new StatusLine;
    return *line;
}

StatusLine::StatusLine() : enabled_(EscapesWork(STDOUT_FILENO) && EscapesWork(STDERR_FILENO)) {}

std::string StatusLine::Fitted(const std::string& text, std::size_t columns) {
    // The last column stays free: a line that fills it leaves the cursor
    // waiting to wrap, which some terminals do at once.
    const std::size_t room = columns > 1 ? columns - 1 : 0;
    std::string fitted = text;
    while (fitted.size() > room) {
        const std::size_t part = fitted.rfind(", ");
        if (part == std::string::npos) break;
        fitted.resize(part);
    }
    if (fitted.size() > room) fitted = room > 3 ? fitted.substr(0, room - 3) + "..." : std::string();
    return fitted;
}

void StatusLine::Show(const std::string& text) {
    if (!enabled_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    Erase();
    text_ = text;
    Draw();
}

void StatusLine::Aside(const std::function<void()>& write) {
    if (!enabled_) {
        write();
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    Erase();
    write();
    Draw();
}

void StatusLine::Suspend() {
    if (!enabled_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    Erase();
    suspended_ = true;
}

void StatusLine::Resume() {
    if (!enabled_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    suspended_ = false;
    Draw();
}

void StatusLine::Erase() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}

void StatusLine::Draw() {
    if (suspended_) return;
    // The width now: the window may have changed since the last one.
    const std::size_t columns = TerminalColumns(STDERR_FILENO);
    const std::string line = Fitted(text_, columns > 0 ? columns : 80);
    if (line.empty()) return;
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    shown_ = true;
}

}  // namespace vemtcp
