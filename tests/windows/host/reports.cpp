#include "reports.h"

#include <windows.h>

#include <cstddef>
#include <stdexcept>


namespace reports {

namespace {

// The system's slim lock and condition variable, not the thread runtime's
// mutex: that one makes an event at its first contention, at some moment
// during the load and unload cycles, which would then count as a handle that
// stayed.
SRWLOCK mutex = SRWLOCK_INIT;
volatile LONG deep = 0;
volatile LONG throwing = 0;
void* volatile unwound = nullptr;
CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
std::vector<Report> all;

struct Hold {
    Hold() { ::AcquireSRWLockExclusive(&mutex); }
    ~Hold() { ::ReleaseSRWLockExclusive(&mutex); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

void Add(Report report) {
    report.thread = ::GetCurrentThreadId();
    report.tickMs = ::GetTickCount();
    Hold hold;
    all.push_back(std::move(report));
    ::WakeAllConditionVariable(&changed);
}

// Every page written, from the top of the frame down in steps shorter than
// a page, so that a stack too small meets its guard page; volatile, so that
// the compiler keeps the block.
__attribute__((noinline)) void UseDeepLocals() {
    volatile unsigned char block[900 * 1024];
    for (std::size_t i = sizeof block; i > 0; i -= 512) block[i - 1] = static_cast<unsigned char>(i);
}

void MaybeDeep() {
    if (deep != 0) UseDeepLocals();
}

// The return address two frames up (past this function and RecvProc), found
// as a debugger or the exception dispatcher finds it: each frame by its
// entry in the system's function tables, none guessed as a leaf.
__attribute__((noinline)) void* CallerOfRecvProc() {
#if defined(_WIN64)
    CONTEXT context;
    ::RtlCaptureContext(&context);
    for (int frame = 0; frame < 3; ++frame) {  // this one, RecvProc, its caller
        DWORD64 base = 0;
        const PRUNTIME_FUNCTION function = ::RtlLookupFunctionEntry(context.Rip, &base, nullptr);
        if (function == nullptr) return nullptr;
        void* handlerData = nullptr;
        DWORD64 establisher = 0;
        ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, context.Rip, function, &context, &handlerData, &establisher,
                           nullptr);
    }
    return reinterpret_cast<void*>(context.Rip);
#else
    return nullptr;
#endif
}

}  // namespace

void KeepDeepLocals(bool on) { ::InterlockedExchange(&deep, on ? 1 : 0); }

void ThrowFromRecv(bool on) { ::InterlockedExchange(&throwing, on ? 1 : 0); }

void* UnwoundFromRecv() { return unwound; }

int __cdecl OnRecv(DataRecord info) {
    MaybeDeep();
    Report report;
    report.record = info;
    report.ip = info.GetText(data_at::szIP);
    const unsigned char* data = info.GetPointer(data_at::pData);
    const uint16_t length = info.Get16(data_at::wLength);
    if (data != nullptr) {
        report.data.assign(reinterpret_cast<const char*>(data), length);
        report.zeroAfterData = data[length] == 0;
    }
    Add(std::move(report));
    if (throwing != 0) {
        unwound = CallerOfRecvProc();
        throw std::runtime_error("the host's own fault");
    }
    return 0;
}

int __cdecl OnState(DataRecord info) {
    MaybeDeep();
    Report report;
    report.isState = true;
    report.record = info;
    report.ip = info.GetText(data_at::szIP);
    const unsigned char* state = info.GetPointer(data_at::pData);
    if (state != nullptr) {
        std::memcpy(&report.stateCode, state + state_at::wStateCode, 2);
        const char* text;
        std::memcpy(&text, state + state_at::pszStateText, sizeof text);
        report.stateText = text != nullptr ? text : "(null)";
    }
    Add(std::move(report));
    // Non-zero: a "Retry Over" is taken as heard and not repeated.
    return 1;
}

void Clear() {
    Hold hold;
    all.clear();
}

std::vector<Report> All() {
    Hold hold;
    return all;
}

bool WaitFor(const std::function<bool(const Report&)>& pick, uint32_t timeoutMs, Report* found) {
    Hold hold;
    const auto find = [&] {
        for (const Report& report : all)
            if (pick(report)) {
                if (found != nullptr) *found = report;
                return true;
            }
        return false;
    };
    const DWORD start = ::GetTickCount();
    while (!find()) {
        const DWORD passed = ::GetTickCount() - start;
        if (passed >= timeoutMs) return false;
        (void)::SleepConditionVariableSRW(&changed, &mutex, timeoutMs - passed, 0);
    }
    return true;
}

int CountState(uint16_t code) {
    Hold hold;
    int count = 0;
    for (const Report& report : all) count += report.isState && report.stateCode == code ? 1 : 0;
    return count;
}

}  // namespace reports
