// The trampoline's page, between the part written once (host_trampoline.cpp)
// and what each system does its own way (posix/, win32/host_trampoline.cpp).
//
// The page's code is assembled with the library (the .S sources beside each
// half, one per processor) and copied into the page at run time, with its
// unwind information: the original in the library's image is never run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#define VEM_HAS_TRAMPOLINE 1
#elif defined(_WIN32) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VEM_HAS_TRAMPOLINE 1
#else
#define VEM_HAS_TRAMPOLINE 0
#endif

// The assembler's labels: where each routine begins and ends in the image.
extern "C" {
extern const unsigned char vem_host_trampoline[];
extern const unsigned char vem_host_trampoline_end[];
#if defined(_WIN32)
extern const unsigned char vem_thread_start[];
extern const unsigned char vem_thread_start_end[];
#endif
}

namespace vem::platform::page {

// What the trampoline reads through its third argument: the count of calls
// in the host, and where the system ends a thread by a call, the address
// of that call (the .S sources read it one pointer in).
struct Cell {
    std::atomic<uint32_t> word{0};
    void* exitThread = nullptr;
};
static_assert(offsetof(Cell, exitThread) == sizeof(void*), "the trampolines read the exit one pointer in");

struct Routine {
    const unsigned char* begin = nullptr;
    const unsigned char* end = nullptr;
    std::size_t Bytes() const { return static_cast<std::size_t>(end - begin); }
};

// The system's half.
std::size_t SystemPageBytes();
// Read and write; null where refused.
void* MapPages(std::size_t bytes);
// The code made read and execute, and the processor's caches told.
bool SealCode(void* code, std::size_t bytes);
void UnmapPages(void* memory, std::size_t bytes);
// What the system's trampoline needs in the cell; false where it is missing.
bool FillCell(Cell& cell);
// The unwind information of original, found in the library's image, given
// to the copy at copy, built in room; the registration to give back, null
// where it could not be made (then there is no page).
void* RegisterUnwind(const Routine& original, const unsigned char* copy, unsigned char* room, std::size_t roomBytes);
void DeregisterUnwind(void* registration);
// A host call made where there is no page.
void WithoutPage();

// The page's copy of the Win32 threads' start code (null without a page),
// and the page kept for good once a thread may still run it.
void* ThreadStart();
void KeepForGood();

}  // namespace vem::platform::page
