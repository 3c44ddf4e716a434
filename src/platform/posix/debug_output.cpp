#include "platform/debug_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace vem::platform {

namespace {

// Where the lines go: a descriptor, or one of these two.
constexpr int kUnread = -2;  // the variable is read at the first line, not at load
constexpr int kOff = -1;

// Plain atomics with no destructor: a line written while the process ends
// still finds them.
constinit std::atomic<int> target{kUnread};
constinit std::atomic<int> opened{kOff};   // the file this library opened, to close at its end
constinit std::atomic<int> writing{0};     // lines between reading target and their write
constinit std::mutex reading;

// Closes the file when the library is unloaded (or the process ends), once no
// line is being written to it: a descriptor closed under a writer could be
// reused by the host at once, and the line would land in the host's file. A
// writer that does not finish in time keeps the file open rather than risk it.
struct CloseAtEnd {
    ~CloseAtEnd() {
        target.store(kOff);
        const int fd = opened.exchange(kOff);
        if (fd < 0) return;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (writing.load() != 0) {
            if (std::chrono::steady_clock::now() > give_up) return;
            std::this_thread::yield();
        }
        ::close(fd);
    }
};

int OpenTarget() {
    const char* name = std::getenv("VEMTCPIP_DEBUG_OUTPUT");
    if (name == nullptr || *name == '\0') return kOff;
    if (std::strcmp(name, "-") == 0) return STDERR_FILENO;
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return kOff;
    static CloseAtEnd close_at_end;  // its end is registered with this library's unload
    opened.store(fd);
    return fd;
}

int Target() {
    const int fd = target.load();
    if (fd != kUnread) return fd;
    std::lock_guard lock(reading);
    if (target.load() == kUnread) target.store(OpenTarget());
    return target.load();
}

}  // namespace

void DebugOutput(const char* text) {
    // Off costs one load; the variable is not read again.
    if (text == nullptr || target.load(std::memory_order_acquire) == kOff) return;
    // Counted before the target is read, so that the end's close waits for it.
    writing.fetch_add(1);
    const int fd = Target();
    if (fd >= 0) {
        // One write per line: appends of other threads' lines come before or
        // after it, never inside it.
        const std::size_t length = std::strlen(text);
        while (::write(fd, text, length) < 0 && errno == EINTR) {
        }
    }
    writing.fetch_sub(1);
}

}  // namespace vem::platform
