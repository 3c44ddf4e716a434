#include "platform/host_trampoline.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

#if defined(__x86_64__) && defined(__linux__)
extern "C" void __register_frame(void* begin);
extern "C" void __deregister_frame(void* begin);  // the unwinder's own (libgcc)
#define VEM_HAS_TRAMPOLINE 1
#else
#define VEM_HAS_TRAMPOLINE 0
#endif

namespace vem::platform {

namespace {

#if VEM_HAS_TRAMPOLINE
// int trampoline(proc, const DATA_INFO* record, std::atomic<uint32_t>* word)
// (x86-64 System V): the record is copied to the stack as the by-value
// argument, the host called, and on its return the call taken off the word
// by compare-and-swap, unless the word's top bit is set: then exit(2) of
// this thread alone, in the page.
constexpr unsigned char kCode[] = {
    0x55,                                // push rbp
    0x48, 0x89, 0xe5,                    // mov rbp, rsp
    0x53,                                // push rbx
    0x41, 0x54,                          // push r12
    0x48, 0x89, 0xd3,                    // mov rbx, rdx            (the word)
    0x49, 0x89, 0xfc,                    // mov r12, rdi            (proc)
    0x48, 0x83, 0xec, 0x40,              // sub rsp, 64             (the record)
    0x48, 0x8b, 0x06, 0x48, 0x89, 0x04, 0x24,        // mov rax,[rsi]; mov [rsp],rax
    0x48, 0x8b, 0x46, 0x08, 0x48, 0x89, 0x44, 0x24, 0x08,  // +8
    0x48, 0x8b, 0x46, 0x10, 0x48, 0x89, 0x44, 0x24, 0x10,  // +16
    0x48, 0x8b, 0x46, 0x18, 0x48, 0x89, 0x44, 0x24, 0x18,  // +24
    0x48, 0x8b, 0x46, 0x20, 0x48, 0x89, 0x44, 0x24, 0x20,  // +32
    0x48, 0x8b, 0x46, 0x28, 0x48, 0x89, 0x44, 0x24, 0x28,  // +40
    0x48, 0x8b, 0x46, 0x30, 0x48, 0x89, 0x44, 0x24, 0x30,  // +48
    0x48, 0x8b, 0x46, 0x38, 0x48, 0x89, 0x44, 0x24, 0x38,  // +56
    0x41, 0xff, 0xd4,                    // call r12
    0x89, 0xc1,                          // mov ecx, eax            (the result)
    // again:
    0x8b, 0x03,                          // mov eax, [rbx]
    0xa9, 0x00, 0x00, 0x00, 0x80,        // test eax, 0x80000000
    0x75, 0x14,                          // jnz letgo
    0x8d, 0x50, 0xff,                    // lea edx, [rax-1]
    0xf0, 0x0f, 0xb1, 0x13,              // lock cmpxchg [rbx], edx
    0x75, 0xee,                          // jnz again
    0x89, 0xc8,                          // mov eax, ecx
    0x48, 0x8d, 0x65, 0xf0,              // lea rsp, [rbp-16]
    0x41, 0x5c,                          // pop r12
    0x5b,                                // pop rbx
    0x5d,                                // pop rbp
    0xc3,                                // ret
    // letgo:
    0x31, 0xff,                          // xor edi, edi
    0xb8, 0x3c, 0x00, 0x00, 0x00,        // mov eax, 60             (exit: this thread only)
    0x0f, 0x05,                          // syscall
    0xeb, 0xfe,                          // jmp $                   (never reached)
};
static_assert(sizeof(DATA_INFO) == 64 || sizeof(void*) != 8, "the trampoline copies a 64-byte record");

// Where the unwinder finds the frame's registers: the CFA is rsp+8 at entry,
// rbp+16 once the frame is set up; rbp, rbx and r12 are saved below it.
struct UnwindInfo {
    unsigned char bytes[96];
    std::size_t size = 0;
    void Put(std::initializer_list<unsigned char> list) {
        for (unsigned char b : list) bytes[size++] = b;
    }
    void Put32(uint32_t value) {
        std::memcpy(bytes + size, &value, 4);
        size += 4;
    }
    void Put64(uint64_t value) {
        std::memcpy(bytes + size, &value, 8);
        size += 8;
    }
    void Pad(std::size_t from) {
        while ((size - from) % 8 != 0) Put({0x00});  // DW_CFA_nop: each entry a multiple of 8 bytes
    }
};

void BuildUnwindInfo(UnwindInfo& info, uint64_t code, uint64_t length) {
    // The CIE: version 1, "zR", code alignment 1, data alignment -8, return
    // address in column 16, FDE addresses absolute; CFA = rsp+8, ra at CFA-8.
    const std::size_t cie = info.size;
    info.Put32(0);  // length, below
    info.Put32(0);  // a CIE
    info.Put({0x01, 'z', 'R', 0x00, 0x01, 0x78, 0x10, 0x01, 0x00, 0x0c, 0x07, 0x08, 0x90, 0x01});
    info.Pad(cie);
    const uint32_t cieLength = static_cast<uint32_t>(info.size - cie - 4);
    std::memcpy(info.bytes + cie, &cieLength, 4);
    // The FDE.
    const std::size_t fde = info.size;
    info.Put32(0);
    info.Put32(static_cast<uint32_t>(info.size - cie));  // back to the CIE
    info.Put64(code);
    info.Put64(length);
    info.Put({0x00,               // no augmentation data
              0x41, 0x0e, 0x10, 0x86, 0x02,  // push rbp: CFA = rsp+16, rbp at CFA-16
              0x43, 0x0d, 0x06,   // mov rbp, rsp: CFA = rbp+16
              0x41, 0x83, 0x03,   // push rbx: rbx at CFA-24
              0x42, 0x8c, 0x04}); // push r12: r12 at CFA-32
    info.Pad(fde);
    const uint32_t fdeLength = static_cast<uint32_t>(info.size - fde - 4);
    std::memcpy(info.bytes + fde, &fdeLength, 4);
    info.Put32(0);  // the end of the list
}

#endif

using Trampoline = int (*)(int(VEMTCPIP_CALL*)(DATA_INFO), const DATA_INFO*, std::atomic<uint32_t>*);

struct Page {
    std::atomic<uint32_t>* word = nullptr;
    Trampoline call = nullptr;
    void* memory = nullptr;  // both pages
    std::size_t bytes = 0;
    void* unwind = nullptr;  // registered with the unwinder
};

// Two pages: the code (read and execute), then the word and the unwind
// information (read and write). Given back at the end when no call is left
// in them; else kept for good.
Page MakePage() {
    Page page;
#if VEM_HAS_TRAMPOLINE
    const long size = ::sysconf(_SC_PAGESIZE);
    if (size <= 0 || static_cast<std::size_t>(size) < sizeof(kCode) + sizeof(UnwindInfo) + 64) return page;
    void* memory = ::mmap(nullptr, static_cast<std::size_t>(2 * size), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return page;
    auto* code = static_cast<unsigned char*>(memory);
    unsigned char* data = code + size;
    std::memcpy(code, kCode, sizeof kCode);
    if (::mprotect(code, static_cast<std::size_t>(size), PROT_READ | PROT_EXEC) != 0) {
        ::munmap(memory, static_cast<std::size_t>(2 * size));
        return page;  // no executable memory here: calls go directly
    }
    page.word = new (data) std::atomic<uint32_t>(0);
    auto* unwind = new (data + 64) UnwindInfo();
    BuildUnwindInfo(*unwind, reinterpret_cast<uint64_t>(code), sizeof kCode);
    __register_frame(unwind->bytes);
    page.call = reinterpret_cast<Trampoline>(code);
    page.memory = memory;
    page.bytes = static_cast<std::size_t>(2 * size);
    page.unwind = unwind->bytes;
#endif
    return page;
}

Page& ThePage() {
    static Page page = MakePage();
    return page;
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
    if (page.call == nullptr || (page.word->load() & ~kCallsLetGo) != 0) return;
    __deregister_frame(page.unwind);
    void* const memory = page.memory;
    const std::size_t bytes = page.bytes;
    page = Page{};
    ::munmap(memory, bytes);
#endif
}

int CallHost(int(VEMTCPIP_CALL* proc)(DATA_INFO), const DATA_INFO& record, bool& takenOff) {
    const Page& page = ThePage();
    if (page.call == nullptr) return proc(record);
    const int result = page.call(proc, &record, page.word);
    takenOff = true;
    return result;
}

}  // namespace vem::platform
