#include "debug_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "status_line.h"

namespace vemtcp {

namespace {

constexpr std::string_view kReceiveEnd = "CBSDSocket::RecvThreadProc ";

// The last reason heard for each "address:port", until it is taken. Never
// destroyed: the reader may still note one while the process ends.
struct Reasons {
    std::mutex mutex;
    std::condition_variable noted;
    std::map<std::string, std::string> byEndpoint;
};

Reasons& HeardReasons() {
    static Reasons& reasons = *new Reasons;
    return reasons;
}

std::atomic<bool> reading{false};

// "ADDRESS:PORT: REASON", as the client writes it when its receive ends.
void NoteLine(std::string_view line) {
    if (line.substr(0, kReceiveEnd.size()) != kReceiveEnd) return;
    line.remove_prefix(kReceiveEnd.size());
    const std::size_t colon = line.find(':');
    const std::size_t reason = line.find(": ", colon == std::string_view::npos ? 0 : colon + 1);
    if (colon == std::string_view::npos || reason == std::string_view::npos) return;
    const std::string port(line.substr(colon + 1, reason - colon - 1));
    char* end = nullptr;
    const unsigned long number = std::strtoul(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || number > 65535) return;
    Reasons& reasons = HeardReasons();
    {
        const std::lock_guard<std::mutex> lock(reasons.mutex);
        reasons.byEndpoint[std::string(line.substr(0, colon)) + ":" + std::to_string(number)] =
            std::string(line.substr(reason + 2));
    }
    reasons.noted.notify_all();
}

void WriteAll(int fd, const char* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, bytes, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
}

// Each line is one write that starts with its newline, and a pipe's write
// of a line that short is never split: a read of the pipe's whole capacity
// holds whole lines only.
void ReadLines(int pipe, int forward) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t got = ::read(pipe, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        const auto length = static_cast<std::size_t>(got);
        // Not into a status line on the same terminal.
        if (forward >= 0 && isatty(forward) == 1)
            StatusLine::Instance().Aside([&] { WriteAll(forward, buffer.data(), length); });
        else if (forward >= 0)
            WriteAll(forward, buffer.data(), length);
        std::string_view text(buffer.data(), length);
        while (!text.empty()) {
            const std::size_t next = text.find('\n');
            if (next != 0) NoteLine(text.substr(0, next));
            if (next == std::string_view::npos) break;
            text.remove_prefix(next + 1);
        }
    }
}

}  // namespace

void ReadLibraryDebugLines() {
    static bool started = false;
    if (started) return;
    started = true;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    // Where the technician sent the lines, opened as the library would.
    int forward = -1;
    if (const char* own = std::getenv("VEMTCPIP_DEBUG_OUTPUT"); own != nullptr && *own != '\0')
        forward = std::strcmp(own, "-") == 0 ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)
                                              : ::open(own, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const std::string path = "/proc/self/fd/" + std::to_string(ends[1]);
    if (::setenv("VEMTCPIP_DEBUG_OUTPUT", path.c_str(), 1) != 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        if (forward >= 0) ::close(forward);
        return;
    }
    // The write end stays open for the process: the library opens it anew by
    // its path. The reader ends with the process.
    reading = true;
    std::thread(ReadLines, ends[0], forward).detach();
}

std::string TakeReceiveEndReason(const std::string& address, uint16_t port, std::chrono::milliseconds wait) {
    Reasons& reasons = HeardReasons();
    const std::string key = address + ":" + std::to_string(port);
    if (!reading) wait = std::chrono::milliseconds(0);
    std::unique_lock<std::mutex> lock(reasons.mutex);
    if (!reasons.noted.wait_for(lock, wait, [&] { return reasons.byEndpoint.count(key) != 0; })) return {};
    const auto it = reasons.byEndpoint.find(key);
    std::string reason = std::move(it->second);
    reasons.byEndpoint.erase(it);
    return reason;
}

}  // namespace vemtcp
