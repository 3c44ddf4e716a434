#include "platform/win32/timer_period.h"

#include <atomic>
#include <cstring>

#include "platform/immortal.h"
#include "platform/mutex.h"
#include "platform/win32/pause.h"
#include "platform/win32/winsock.h"

namespace vem::platform::win32 {

namespace {

using PeriodCall = UINT(WINAPI*)(UINT);
constexpr UINT kFinePeriodMs = 1;
constexpr UINT kPeriodGranted = 0;  // TIMERR_NOERROR

// Never destroyed: a thread leaving at the library's end may release after
// static destruction began.
struct FinePeriod {
    std::atomic<bool> prepared{false};
    // Set once, before prepared, by the first thread start; read after it.
    std::atomic<PeriodCall> begin{nullptr};
    std::atomic<PeriodCall> end{nullptr};
    Mutex mutex;
    int holders VEM_GUARDED_BY(mutex) = 0;
    bool ended VEM_GUARDED_BY(mutex) = false;
};

FinePeriod& TheFinePeriod() { return Immortal<FinePeriod>(); }

// From the system directory by its full path, never by the search order
// (which begins with the host's own directory, where a planted copy would
// load), its own imports from beside it. Left loaded: a system library, and
// freeing one from the unload (under the loader lock) is what DllMain must
// not do.
HMODULE LoadWinmm() {
    static constexpr wchar_t kName[] = L"\\winmm.dll";
    wchar_t path[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length + sizeof kName / sizeof kName[0] > MAX_PATH) return nullptr;
    std::memcpy(path + length, kName, sizeof kName);
    return ::LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

bool HighResolutionTimerMade() {
    const HANDLE timer = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                                  TIMER_MODIFY_STATE | SYNCHRONIZE);
    if (timer == nullptr) return false;
    ::CloseHandle(timer);
    return true;
}

}  // namespace

void PrepareFinePeriod() {
    FinePeriod& period = TheFinePeriod();
    if (period.prepared.load()) return;
    // Two first starts at once may both look: the second load only counts up
    // the same module, and both find the same addresses.
    if (!HighResolutionTimerMade()) {
        if (const HMODULE winmm = LoadWinmm()) {
            const auto begin = reinterpret_cast<PeriodCall>(
                reinterpret_cast<void (*)()>(::GetProcAddress(winmm, "timeBeginPeriod")));
            const auto end =
                reinterpret_cast<PeriodCall>(reinterpret_cast<void (*)()>(::GetProcAddress(winmm, "timeEndPeriod")));
            if (begin != nullptr && end != nullptr) {
                period.end.store(end);
                period.begin.store(begin);
            }
        }
    }
    period.prepared.store(true);
}

bool HoldFinePeriod() {
    FinePeriod& period = TheFinePeriod();
    const PeriodCall begin = period.begin.load();
    if (begin == nullptr) return false;
    MutexLock lock(period.mutex);
    if (period.ended) return false;
    if (period.holders == 0 && begin(kFinePeriodMs) != kPeriodGranted) return false;
    ++period.holders;
    return true;
}

void ReleaseFinePeriod() {
    FinePeriod& period = TheFinePeriod();
    MutexLock lock(period.mutex);
    if (period.ended || period.holders == 0) return;
    if (--period.holders == 0) (void)period.end.load()(kFinePeriodMs);
}

void EndFinePeriods() {
    FinePeriod& period = TheFinePeriod();
    MutexLock lock(period.mutex);
    if (period.holders > 0) (void)period.end.load()(kFinePeriodMs);
    period.holders = 0;
    period.ended = true;
}

}  // namespace vem::platform::win32
