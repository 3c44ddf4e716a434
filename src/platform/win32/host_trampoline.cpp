#include "platform/host_trampoline.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>

#include "platform/debug_output.h"
#include "platform/win32/thread_start.h"
#include "platform/win32/winsock.h"

#if defined(__i386__) && defined(__GNUC__)
extern "C" void __register_frame(void* begin);
extern "C" void __deregister_frame(void* begin);  // the unwinder's own (libgcc, DWARF-2 exceptions)
#define VEM_HAS_TRAMPOLINE 1
#define VEM_TRAMPOLINE_X64 0
#elif defined(__x86_64__) && defined(__GNUC__)
#define VEM_HAS_TRAMPOLINE 1
#define VEM_TRAMPOLINE_X64 1  // unwind information through the system's function tables
#else
#define VEM_HAS_TRAMPOLINE 0
#define VEM_TRAMPOLINE_X64 0
#endif

namespace vem::platform {

namespace {

#if VEM_HAS_TRAMPOLINE && VEM_TRAMPOLINE_X64
// int trampoline(proc, const DATA_INFO* record, std::atomic<uint32_t>* word)
// (x64): the record is copied to the stack and passed by address, as the
// x64 convention passes a 48-byte argument by value; the host called, and on
// its return the call taken off the word by compare-and-swap, unless the
// word's top bit is set: then ExitThread(0), called from the page. The
// address of ExitThread goes in at offset kExitAt.
constexpr std::size_t kExitAt = 0x57;
constexpr std::size_t kPrologBytes = 6;
constexpr unsigned char kCode[] = {
    0x53,                          // push rbx
    0x56,                          // push rsi
    0x48, 0x83, 0xec, 0x68,        // sub rsp, 104       (shadow space, the copy, alignment)
    0x4c, 0x89, 0xc3,              // mov rbx, r8        (the word)
    0x48, 0x89, 0xc8,              // mov rax, rcx       (proc)
    0x0f, 0x10, 0x02,              // movups xmm0, [rdx]
    0x0f, 0x10, 0x4a, 0x10,        // movups xmm1, [rdx+16]
    0x0f, 0x10, 0x52, 0x20,        // movups xmm2, [rdx+32]
    0x0f, 0x10, 0x5a, 0x30,        // movups xmm3, [rdx+48]
    0x0f, 0x11, 0x44, 0x24, 0x20,  // movups [rsp+32], xmm0
    0x0f, 0x11, 0x4c, 0x24, 0x30,  // movups [rsp+48], xmm1
    0x0f, 0x11, 0x54, 0x24, 0x40,  // movups [rsp+64], xmm2
    0x0f, 0x11, 0x5c, 0x24, 0x50,  // movups [rsp+80], xmm3
    0x48, 0x8d, 0x4c, 0x24, 0x20,  // lea rcx, [rsp+32]  (the copy)
    0xff, 0xd0,                    // call rax
    0x89, 0xc6,                    // mov esi, eax       (the result)
    // again:
    0x8b, 0x03,                    // mov eax, [rbx]
    0xa9, 0x00, 0x00, 0x00, 0x80,  // test eax, 0x80000000
    0x75, 0x12,                    // jnz letgo
    0x8d, 0x50, 0xff,              // lea edx, [rax-1]
    0xf0, 0x0f, 0xb1, 0x13,        // lock cmpxchg [rbx], edx
    0x75, 0xee,                    // jnz again
    0x89, 0xf0,                    // mov eax, esi
    0x48, 0x83, 0xc4, 0x68,        // add rsp, 104
    0x5e,                          // pop rsi
    0x5b,                          // pop rbx
    0xc3,                          // ret
    // letgo:
    0x31, 0xc9,                    // xor ecx, ecx
    0x48, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0,  // mov rax, ExitThread
    0xff, 0xd0,                    // call rax
    0xeb, 0xfe,                    // jmp $               (never reached)
};
static_assert(kCode[kExitAt - 2] == 0x48 && kCode[kExitAt - 1] == 0xb8, "ExitThread's address follows the mov");
static_assert(sizeof(DATA_INFO) == 64, "the trampoline copies a 64-byte record");

// The system's unwind information for the page: the prolog pushes rbx and
// rsi and takes 104 bytes of stack; the codes in reverse order of the prolog.
struct UnwindData {
    RUNTIME_FUNCTION function;
    unsigned char info[4 + 2 * 4];
};

void BuildUnwindData(UnwindData& data, DWORD infoOffset) {
    data.function.BeginAddress = 0;
    data.function.EndAddress = sizeof kCode;
    data.function.UnwindData = infoOffset;
    const unsigned char info[] = {
        0x01, kPrologBytes, 3, 0x00,  // version 1, no handler; prolog bytes; 3 codes; no frame register
        6, 0x02 | (12 << 4),          // at 6: UWOP_ALLOC_SMALL, (104 / 8) - 1
        2, 0x00 | (6 << 4),           // at 2: UWOP_PUSH_NONVOL rsi
        1, 0x00 | (3 << 4),           // at 1: UWOP_PUSH_NONVOL rbx
        0, 0,                         // padding to an even count
    };
    static_assert(sizeof info == sizeof data.info);
    std::memcpy(data.info, info, sizeof info);
}
#elif VEM_HAS_TRAMPOLINE
// int __cdecl trampoline(proc, const DATA_INFO* record, std::atomic<uint32_t>* word)
// (i386): the record is copied to the stack as the by-value argument, the
// host called, and on its return the call taken off the word by
// compare-and-swap, unless the word's top bit is set: then ExitThread(0),
// called from the page. The address of ExitThread goes in at offset kExitAt.
constexpr std::size_t kExitAt = 0x83;
constexpr unsigned char kCode[] = {
    0x55,                    // push ebp
    0x89, 0xe5,              // mov ebp, esp
    0x53,                    // push ebx
    0x56,                    // push esi
    0x8b, 0x5d, 0x10,        // mov ebx, [ebp+16]   (the word)
    0x8b, 0x75, 0x0c,        // mov esi, [ebp+12]   (the record)
    0x83, 0xec, 0x30,        // sub esp, 48
    0x8b, 0x06, 0x89, 0x04, 0x24,              // mov eax,[esi]; mov [esp],eax
    0x8b, 0x46, 0x04, 0x89, 0x44, 0x24, 0x04,  // +4
    0x8b, 0x46, 0x08, 0x89, 0x44, 0x24, 0x08,  // +8
    0x8b, 0x46, 0x0c, 0x89, 0x44, 0x24, 0x0c,  // +12
    0x8b, 0x46, 0x10, 0x89, 0x44, 0x24, 0x10,  // +16
    0x8b, 0x46, 0x14, 0x89, 0x44, 0x24, 0x14,  // +20
    0x8b, 0x46, 0x18, 0x89, 0x44, 0x24, 0x18,  // +24
    0x8b, 0x46, 0x1c, 0x89, 0x44, 0x24, 0x1c,  // +28
    0x8b, 0x46, 0x20, 0x89, 0x44, 0x24, 0x20,  // +32
    0x8b, 0x46, 0x24, 0x89, 0x44, 0x24, 0x24,  // +36
    0x8b, 0x46, 0x28, 0x89, 0x44, 0x24, 0x28,  // +40
    0x8b, 0x46, 0x2c, 0x89, 0x44, 0x24, 0x2c,  // +44
    0xff, 0x55, 0x08,        // call [ebp+8]
    0x89, 0xc1,              // mov ecx, eax        (the result)
    // again:
    0x8b, 0x03,              // mov eax, [ebx]
    0xa9, 0x00, 0x00, 0x00, 0x80,  // test eax, 0x80000000
    0x75, 0x12,              // jnz letgo
    0x8d, 0x50, 0xff,        // lea edx, [eax-1]
    0xf0, 0x0f, 0xb1, 0x13,  // lock cmpxchg [ebx], edx
    0x75, 0xee,              // jnz again
    0x89, 0xc8,              // mov eax, ecx
    0x8d, 0x65, 0xf8,        // lea esp, [ebp-8]
    0x5e,                    // pop esi
    0x5b,                    // pop ebx
    0x5d,                    // pop ebp
    0xc3,                    // ret
    // letgo:
    0x6a, 0x00,              // push 0
    0xb8, 0x00, 0x00, 0x00, 0x00,  // mov eax, ExitThread
    0xff, 0xd0,              // call eax
    0xeb, 0xfe,              // jmp $               (never reached)
};
static_assert(kCode[kExitAt - 1] == 0xb8, "ExitThread's address follows the mov");
static_assert(sizeof(DATA_INFO) == 48, "the trampoline copies a 48-byte record");

// Where the unwinder finds the frame's registers: the CFA is esp+4 at entry,
// ebp+8 once the frame is set up; ebp, ebx and esi are saved below it.
struct UnwindInfo {
    unsigned char bytes[80];
    std::size_t size = 0;
    void Put(std::initializer_list<unsigned char> list) {
        for (unsigned char b : list) bytes[size++] = b;
    }
    void Put32(uint32_t value) {
        std::memcpy(bytes + size, &value, 4);
        size += 4;
    }
    void Pad(std::size_t from) {
        while ((size - from) % 4 != 0) Put({0x00});  // DW_CFA_nop
    }
};

void BuildUnwindInfo(UnwindInfo& info, uint32_t code, uint32_t length) {
    // The CIE: version 1, "zR", code alignment 1, data alignment -4, return
    // address in column 8, FDE addresses absolute; CFA = esp+4, eip at CFA-4.
    const std::size_t cie = info.size;
    info.Put32(0);
    info.Put32(0);
    info.Put({0x01, 'z', 'R', 0x00, 0x01, 0x7c, 0x08, 0x01, 0x00, 0x0c, 0x04, 0x04, 0x88, 0x01});
    info.Pad(cie);
    const uint32_t cieLength = static_cast<uint32_t>(info.size - cie - 4);
    std::memcpy(info.bytes + cie, &cieLength, 4);
    const std::size_t fde = info.size;
    info.Put32(0);
    info.Put32(static_cast<uint32_t>(info.size - cie));
    info.Put32(code);
    info.Put32(length);
    info.Put({0x00,
              0x41, 0x0e, 0x08, 0x85, 0x02,  // push ebp: CFA = esp+8, ebp at CFA-8
              0x42, 0x0d, 0x05,              // mov ebp, esp: CFA = ebp+8
              0x41, 0x83, 0x03,              // push ebx: ebx at CFA-12
              0x41, 0x86, 0x04});            // push esi: esi at CFA-16
    info.Pad(fde);
    const uint32_t fdeLength = static_cast<uint32_t>(info.size - fde - 4);
    std::memcpy(info.bytes + fde, &fdeLength, 4);
    info.Put32(0);
}
#endif

#if VEM_HAS_TRAMPOLINE && VEM_TRAMPOLINE_X64
// DWORD WINAPI start(win32::ThreadTicket* ticket) (x64), a library thread's
// first instructions: the ticket's state from 0 to 1 by compare-and-swap and
// on to ticket->entry(ticket) with the stack as it came; or, where the end
// has marked it 2 (the thread had not begun and the library has gone), the
// ticket freed and ExitThread(0), all through the ticket's own addresses.
constexpr unsigned char kStartCode[] = {
    0xba, 0x01, 0x00, 0x00, 0x00,  // mov edx, 1
    0x31, 0xc0,                    // xor eax, eax
    0xf0, 0x0f, 0xb1, 0x11,        // lock cmpxchg [rcx], edx
    0x75, 0x03,                    // jnz gone
    0xff, 0x61, 0x08,              // jmp [rcx+8]        (entry)
    // gone:
    0x48, 0x83, 0xec, 0x28,        // sub rsp, 40        (shadow space, alignment)
    0x49, 0x89, 0xc8,              // mov r8, rcx        (the ticket, to free)
    0x48, 0x8b, 0x59, 0x20,        // mov rbx, [rcx+32]  (ExitThread; never returns, so rbx is free)
    0x48, 0x8b, 0x41, 0x18,        // mov rax, [rcx+24]  (HeapFree)
    0x48, 0x8b, 0x49, 0x10,        // mov rcx, [rcx+16]  (the process heap)
    0x31, 0xd2,                    // xor edx, edx
    0xff, 0xd0,                    // call rax
    0x31, 0xc9,                    // xor ecx, ecx
    0xff, 0xd3,                    // call rbx
    0xeb, 0xfe,                    // jmp $              (never reached)
};
#elif VEM_HAS_TRAMPOLINE
// The same for i386 (stdcall: the ticket at [esp+4]).
constexpr unsigned char kStartCode[] = {
    0x8b, 0x4c, 0x24, 0x04,        // mov ecx, [esp+4]
    0xba, 0x01, 0x00, 0x00, 0x00,  // mov edx, 1
    0x31, 0xc0,                    // xor eax, eax
    0xf0, 0x0f, 0xb1, 0x11,        // lock cmpxchg [ecx], edx
    0x75, 0x03,                    // jnz gone
    0xff, 0x61, 0x04,              // jmp [ecx+4]        (entry)
    // gone:
    0x8b, 0x59, 0x10,              // mov ebx, [ecx+16]  (ExitThread)
    0x51,                          // push ecx           (the ticket, to free)
    0x6a, 0x00,                    // push 0
    0xff, 0x71, 0x08,              // push [ecx+8]       (the process heap)
    0xff, 0x51, 0x0c,              // call [ecx+12]      (HeapFree)
    0x6a, 0x00,                    // push 0
    0xff, 0xd3,                    // call ebx
    0xeb, 0xfe,                    // jmp $              (never reached)
};
#endif
#if VEM_HAS_TRAMPOLINE
// Where the start code sits in the code page, past the trampoline.
constexpr std::size_t kStartAt = 0x100;
static_assert(sizeof(kCode) <= kStartAt, "the start code follows the trampoline");
static_assert(offsetof(win32::ThreadTicket, entry) == sizeof(void*) &&
                  offsetof(win32::ThreadTicket, heap) == 2 * sizeof(void*) &&
                  offsetof(win32::ThreadTicket, heapFree) == 3 * sizeof(void*) &&
                  offsetof(win32::ThreadTicket, exitThread) == 4 * sizeof(void*),
              "the start code reads the ticket at these offsets");
#endif

using Trampoline = int(__cdecl*)(int(VEMTCPIP_CALL*)(DATA_INFO), const DATA_INFO*, std::atomic<uint32_t>*);

struct Page {
    std::atomic<uint32_t>* word = nullptr;
    Trampoline call = nullptr;
    void* memory = nullptr;  // both pages
    std::size_t bytes = 0;
    void* unwind = nullptr;  // registered with the unwinder
    void* start = nullptr;   // the threads' start code
    void* heapFree = nullptr;
    void* exitThread = nullptr;
    bool keep = false;       // a thread that never began will run the start code
};

// Two pages: the code (read and execute), then the word and the unwind
// information (read and write). Given back at the end when no call is left
// in them; else kept for good.
Page MakePage() {
    Page page;
#if VEM_HAS_TRAMPOLINE
    SYSTEM_INFO system{};
    ::GetSystemInfo(&system);
    const std::size_t size = system.dwPageSize;
    if (size < kStartAt + sizeof(kStartCode)) return page;
#if VEM_TRAMPOLINE_X64
    if (size < sizeof(kCode) || size < sizeof(UnwindData) + 64) return page;
#else
    if (size < sizeof(kCode) + sizeof(UnwindInfo) + 64) return page;
#endif
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    const FARPROC exitThread = kernel != nullptr ? ::GetProcAddress(kernel, "ExitThread") : nullptr;
    if (exitThread == nullptr) return page;
    void* memory = ::VirtualAlloc(nullptr, 2 * size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (memory == nullptr) return page;
    auto* code = static_cast<unsigned char*>(memory);
    unsigned char* data = code + size;
    std::memcpy(code, kCode, sizeof kCode);
    std::memcpy(code + kStartAt, kStartCode, sizeof kStartCode);
#if VEM_TRAMPOLINE_X64
    const auto exitAddress = reinterpret_cast<uint64_t>(exitThread);
    std::memcpy(code + kExitAt, &exitAddress, 8);
#else
    const auto exitAddress = reinterpret_cast<uint32_t>(exitThread);
    std::memcpy(code + kExitAt, &exitAddress, 4);
#endif
    DWORD was = 0;
    if (!::VirtualProtect(code, size, PAGE_EXECUTE_READ, &was)) {
        ::VirtualFree(memory, 0, MEM_RELEASE);
        return page;
    }
    ::FlushInstructionCache(::GetCurrentProcess(), code, size);
    page.word = new (data) std::atomic<uint32_t>(0);
#if VEM_TRAMPOLINE_X64
    auto* unwind = new (data + 64) UnwindData();
    BuildUnwindData(*unwind, static_cast<DWORD>(size + 64 + offsetof(UnwindData, info)));
    if (!::RtlAddFunctionTable(&unwind->function, 1, reinterpret_cast<DWORD64>(code))) {
        ::VirtualFree(memory, 0, MEM_RELEASE);
        return Page{};
    }
    page.unwind = &unwind->function;
#else
    auto* unwind = new (data + 64) UnwindInfo();
    BuildUnwindInfo(*unwind, reinterpret_cast<uint32_t>(code), sizeof kCode);
    __register_frame(unwind->bytes);
    page.unwind = unwind->bytes;
#endif
    page.call = reinterpret_cast<Trampoline>(code);
    page.start = code + kStartAt;
    page.exitThread = reinterpret_cast<void*>(exitThread);
    page.heapFree = reinterpret_cast<void*>(::GetProcAddress(kernel, "HeapFree"));
    if (page.heapFree == nullptr) page.start = nullptr;
    page.memory = memory;
    page.bytes = static_cast<std::size_t>(2 * size);
#endif
    return page;
}

Page& ThePage() {
    static Page page = MakePage();
    return page;
}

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

std::atomic<uint32_t>& HostCallWord() {
    static constinit std::atomic<uint32_t> fallback{0};
    std::atomic<uint32_t>* word = ThePage().word;
    return word != nullptr ? *word : fallback;
}

bool TrampolineAvailable() { return ThePage().call != nullptr; }

void ReleaseTrampolineIfIdle() {
#if VEM_HAS_TRAMPOLINE
    Page& page = ThePage();
    // A call still counted may come back to the page (the unloading thread's
    // own, or one the end let go): then it stays, for good.
    if (page.call == nullptr || page.keep || (page.word->load() & ~kCallsLetGo) != 0) return;
#if VEM_TRAMPOLINE_X64
    (void)::RtlDeleteFunctionTable(static_cast<PRUNTIME_FUNCTION>(page.unwind));
#else
    __deregister_frame(page.unwind);
#endif
    void* const memory = page.memory;
    page = Page{};
    ::VirtualFree(memory, 0, MEM_RELEASE);
#endif
}

namespace win32 {

LPTHREAD_START_ROUTINE ThreadStartCode(ThreadTicket& ticket) {
    const Page& page = ThePage();
    if (page.call == nullptr) KeepLoadedWithoutPage();
    if (page.start == nullptr) return nullptr;
    ticket.heap = ::GetProcessHeap();
    ticket.heapFree = page.heapFree;
    ticket.exitThread = page.exitThread;
    return reinterpret_cast<LPTHREAD_START_ROUTINE>(page.start);
}

void KeepThreadStartCode() { ThePage().keep = true; }

}  // namespace win32

int CallHost(int(VEMTCPIP_CALL* proc)(DATA_INFO), const DATA_INFO& record, bool& takenOff) {
    const Page& page = ThePage();
    if (page.call == nullptr) {
        KeepLoadedWithoutPage();
        return proc(record);
    }
    const int result = page.call(proc, &record, page.word);
    takenOff = true;
    return result;
}

}  // namespace vem::platform
