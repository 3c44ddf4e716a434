// No trampoline on Win32 yet: the host is called directly, and the end waits
// for every callback under way (see platform/host_trampoline.h).
#include "platform/host_trampoline.h"

namespace vem::platform {

std::atomic<uint32_t>& HostCallWord() {
    static constinit std::atomic<uint32_t> word{0};
    return word;
}

bool TrampolineAvailable() { return false; }

int CallHost(int(VEMTCPIP_CALL* proc)(DATA_INFO), const DATA_INFO& record) { return proc(record); }

}  // namespace vem::platform
