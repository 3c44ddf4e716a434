// The trampoline's page, the same on every system; what differs is in
// posix/ and win32/host_trampoline.cpp (trampoline_page.h).
#include "platform/host_trampoline.h"

#include <cstring>
#include <new>

#include "platform/trampoline_page.h"

namespace vem::platform {

namespace {

#if defined(_WIN32) && defined(__i386__)
#define VEM_TRAMPOLINE_CALL __cdecl
#else
#define VEM_TRAMPOLINE_CALL
#endif
using Trampoline = int(VEM_TRAMPOLINE_CALL*)(int(VEMTCPIP_CALL*)(DATA_INFO), const DATA_INFO*, page::Cell*);

struct Page {
    page::Cell* cell = nullptr;
    Trampoline call = nullptr;
    void* start = nullptr;   // the threads' start code, where the system has one
    void* memory = nullptr;  // both pages
    std::size_t bytes = 0;
    void* unwind = nullptr;  // the registration of the copy's unwind information
    bool keep = false;       // a thread that never began will run the start code
};

// The cell takes the data page's first cache line, the unwind information the rest.
constexpr std::size_t kCellBytes = 64;
static_assert(sizeof(page::Cell) <= kCellBytes);

constexpr std::size_t Aligned16(std::size_t bytes) { return (bytes + 15) & ~std::size_t{15}; }

page::Routine TrampolineRoutine() {
#if VEM_HAS_TRAMPOLINE
    return {vem_host_trampoline, vem_host_trampoline_end};
#else
    return {};
#endif
}

page::Routine ThreadStartRoutine() {
#if VEM_HAS_TRAMPOLINE && defined(_WIN32)
    return {vem_thread_start, vem_thread_start_end};
#else
    return {};
#endif
}

// Two pages: the code (read and execute), then the cell and the unwind
// information (read and write). Given back at the end when no call is left
// in them; else kept for good.
Page MakePage() {
    const page::Routine trampoline = TrampolineRoutine();
    const page::Routine start = ThreadStartRoutine();
    const std::size_t size = page::SystemPageBytes();
    const std::size_t startAt = Aligned16(trampoline.Bytes());
    if (trampoline.begin == nullptr || size < startAt + start.Bytes() || size < 2 * kCellBytes) return {};
    void* const memory = page::MapPages(2 * size);
    if (memory == nullptr) return {};
    auto* const code = static_cast<unsigned char*>(memory);
    unsigned char* const data = code + size;
    std::memcpy(code, trampoline.begin, trampoline.Bytes());
    if (start.begin != nullptr) std::memcpy(code + startAt, start.begin, start.Bytes());
    auto* const cell = new (data) page::Cell();
    void* unwind = nullptr;
    if (!page::FillCell(*cell) || !page::SealCode(code, size) ||
        (unwind = page::RegisterUnwind(trampoline, code, data + kCellBytes, size - kCellBytes)) == nullptr) {
        page::UnmapPages(memory, 2 * size);
        return {};  // no executable memory here, or no unwind information for it: calls go directly
    }
    Page page;
    page.cell = cell;
    page.call = reinterpret_cast<Trampoline>(reinterpret_cast<void*>(code));
    page.start = start.begin != nullptr ? code + startAt : nullptr;
    page.memory = memory;
    page.bytes = 2 * size;
    page.unwind = unwind;
    return page;
}

Page& ThePage() {
    static Page page = MakePage();
    return page;
}

}  // namespace

std::atomic<uint32_t>& HostCallWord() {
    static constinit std::atomic<uint32_t> fallback{0};
    page::Cell* const cell = ThePage().cell;
    return cell != nullptr ? cell->word : fallback;
}

bool TrampolineAvailable() { return ThePage().call != nullptr; }

void ReleaseTrampolineIfIdle() {
    Page& page = ThePage();
    // A call still counted may come back to the page (the unloading thread's
    // own, or one the end let go), and a thread that never began may run its
    // start code: then it stays, for good.
    if (page.call == nullptr || page.keep || (page.cell->word.load() & ~kCallsLetGo) != 0) return;
    page::DeregisterUnwind(page.unwind);
    void* const memory = page.memory;
    const std::size_t bytes = page.bytes;
    page = Page{};
    page::UnmapPages(memory, bytes);
}

int CallHost(int(VEMTCPIP_CALL* proc)(DATA_INFO), const DATA_INFO& record, bool& takenOff) {
    const Page& page = ThePage();
    if (page.call == nullptr) {
        page::WithoutPage();
        return proc(record);
    }
    const int result = page.call(proc, &record, page.cell);
    takenOff = true;
    return result;
}

namespace page {

void* ThreadStart() { return ThePage().start; }

void KeepForGood() { ThePage().keep = true; }

}  // namespace page

}  // namespace vem::platform
