// The trampoline's page on Linux: mapped memory, the copy's unwind
// information for libgcc's unwinder, and the thread's end by a system call
// in the trampoline itself (host_trampoline_*.S).
#include <sys/mman.h>
#include <unistd.h>

#include "platform/eh_frame_copy.h"
#include "platform/trampoline_page.h"

namespace vem::platform::page {

std::size_t SystemPageBytes() {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 0;
}

void* MapPages(std::size_t bytes) {
    void* const memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory != MAP_FAILED ? memory : nullptr;
}

bool SealCode(void* code, std::size_t bytes) {
    if (::mprotect(code, bytes, PROT_READ | PROT_EXEC) != 0) return false;
    auto* const begin = static_cast<char*>(code);
    __builtin___clear_cache(begin, begin + bytes);
    return true;
}

void UnmapPages(void* memory, std::size_t bytes) { ::munmap(memory, bytes); }

bool FillCell(Cell&) { return true; }

void* RegisterUnwind(const Routine& original, const unsigned char* copy, unsigned char* room, std::size_t roomBytes) {
    return RegisterFrameCopy(original.begin, original.Bytes(), copy, room, roomBytes);
}

void DeregisterUnwind(void* registration) { DeregisterFrameCopy(registration); }

void WithoutPage() {}

}  // namespace vem::platform::page
