// The trampoline's page on Win32: virtual memory, the copy's unwind
// information (the system's function table on x64, the linked-in runtime's
// DWARF unwinder on i386), ExitThread for a thread let go, the threads'
// start code (thread_start.h), and a library kept loaded where the page is
// refused.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "platform/debug_output.h"
#include "platform/host_trampoline.h"
#include "platform/trampoline_page.h"
#include "platform/win32/thread_start.h"
#include "platform/win32/winsock.h"

#if defined(__i386__)
#include "platform/eh_frame_copy.h"
#endif

namespace vem::platform {

namespace {

// Looked up once, as the page is made (asking the loader takes its lock):
// what the page's code calls to end a thread and to free a ticket.
constinit void* g_exitThread = nullptr;
constinit void* g_heapFree = nullptr;

#if defined(__x86_64__)
// The trampoline's entry in the system's function table, with a copy of its
// unwind information (UNWIND_INFO as the assembler wrote it for the .seh
// directives: it holds only offsets into the routine, so it serves the copy
// unchanged).
struct FunctionTable {
    RUNTIME_FUNCTION function;
    unsigned char info[4 + 2 * 16];
};

void* RegisterFunctionTable(const page::Routine& original, const unsigned char* copy, unsigned char* room,
                            std::size_t roomBytes) {
    DWORD64 imageBase = 0;
    const PRUNTIME_FUNCTION found =
        ::RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(original.begin), &imageBase, nullptr);
    if (found == nullptr || imageBase + found->BeginAddress != reinterpret_cast<DWORD64>(original.begin) ||
        found->EndAddress - found->BeginAddress != original.Bytes() || roomBytes < sizeof(FunctionTable))
        return nullptr;
    const auto* const info = reinterpret_cast<const unsigned char*>(imageBase + found->UnwindData);
    // Version 1, no handler and no chained entry; the codes in 16-bit slots, an even count of them.
    const std::size_t codes = (info[2] + 1u) & ~1u;
    if (info[0] != 0x01 || 4 + 2 * codes > sizeof(FunctionTable::info)) return nullptr;
    auto* const table = new (room) FunctionTable();
    std::memcpy(table->info, info, 4 + 2 * codes);
    const auto base = reinterpret_cast<DWORD64>(copy);
    table->function.BeginAddress = 0;
    table->function.EndAddress = static_cast<DWORD>(original.Bytes());
    table->function.UnwindData = static_cast<DWORD>(reinterpret_cast<DWORD64>(table->info) - base);
    if (!::RtlAddFunctionTable(&table->function, 1, base)) return nullptr;
    return &table->function;
}
#endif

// Where the page is refused (a process under Arbitrary Code Guard makes no
// memory executable), a callback returns into the library's image, and so
// does a thread that had not begun when the end came; yet the end cannot
// wait for them without a bound (a callback may wait for the loader lock that
// FreeLibrary holds). So the library then stays loaded until the process
// ends: pinned before its first thread or callback, FreeLibrary leaves it
// mapped and never runs its end, and the process's exit ends it as ever.
void KeepLoadedWithoutPage() {
    static constinit std::atomic<bool> kept{false};
    if (kept.load(std::memory_order_relaxed) || kept.exchange(true)) return;
    HMODULE self = nullptr;
    const bool pinned =
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                             reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&KeepLoadedWithoutPage)), &self);
    DebugOutput(pinned ? "\nVEMTCPIP: no executable page for host calls; the library stays loaded until the "
                         "process ends"
                       : "\nVEMTCPIP: no executable page for host calls, and the library could not be kept loaded");
}

}  // namespace

namespace page {

std::size_t SystemPageBytes() {
    SYSTEM_INFO system{};
    ::GetSystemInfo(&system);
    return system.dwPageSize;
}

void* MapPages(std::size_t bytes) { return ::VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE); }

bool SealCode(void* code, std::size_t bytes) {
    DWORD was = 0;
    if (!::VirtualProtect(code, bytes, PAGE_EXECUTE_READ, &was)) return false;
    ::FlushInstructionCache(::GetCurrentProcess(), code, bytes);
    return true;
}

void UnmapPages(void* memory, std::size_t) { ::VirtualFree(memory, 0, MEM_RELEASE); }

bool FillCell(Cell& cell) {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return false;
    g_exitThread = reinterpret_cast<void*>(::GetProcAddress(kernel, "ExitThread"));
    g_heapFree = reinterpret_cast<void*>(::GetProcAddress(kernel, "HeapFree"));
    cell.exitThread = g_exitThread;
    return g_exitThread != nullptr;
}

void* RegisterUnwind(const Routine& original, const unsigned char* copy, unsigned char* room, std::size_t roomBytes) {
#if defined(__x86_64__)
    return RegisterFunctionTable(original, copy, room, roomBytes);
#else
    return RegisterFrameCopy(original.begin, original.Bytes(), copy, room, roomBytes);
#endif
}

void DeregisterUnwind(void* registration) {
#if defined(__x86_64__)
    (void)::RtlDeleteFunctionTable(static_cast<PRUNTIME_FUNCTION>(registration));
#else
    DeregisterFrameCopy(registration);
#endif
}

void WithoutPage() { KeepLoadedWithoutPage(); }

}  // namespace page

namespace win32 {

static_assert(offsetof(ThreadTicket, entry) == sizeof(void*) && offsetof(ThreadTicket, heap) == 2 * sizeof(void*) &&
                  offsetof(ThreadTicket, heapFree) == 3 * sizeof(void*) &&
                  offsetof(ThreadTicket, exitThread) == 4 * sizeof(void*),
              "the start code reads the ticket at these offsets");

LPTHREAD_START_ROUTINE ThreadStartCode(ThreadTicket& ticket) {
    if (!TrampolineAvailable()) KeepLoadedWithoutPage();
    void* const start = page::ThreadStart();  // the page made, and the addresses with it
    if (start == nullptr || g_heapFree == nullptr) return nullptr;
    ticket.heap = ::GetProcessHeap();
    ticket.heapFree = g_heapFree;
    ticket.exitThread = g_exitThread;
    return reinterpret_cast<LPTHREAD_START_ROUTINE>(start);
}

void KeepThreadStartCode() { page::KeepForGood(); }

}  // namespace win32

}  // namespace vem::platform
