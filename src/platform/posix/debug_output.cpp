#include "platform/debug_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vem::platform {

void DebugOutput(const char* text) {
    const char* target = std::getenv("VEMTCPIP_DEBUG_OUTPUT");
    if (target == nullptr || *target == '\0' || text == nullptr) return;
    // One write per line keeps lines whole when several threads log at once.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const bool to_stderr = std::strcmp(target, "-") == 0;
    const int fd = to_stderr ? STDERR_FILENO : ::open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, text, std::strlen(text));
    if (!to_stderr) ::close(fd);
}

}  // namespace vem::platform
