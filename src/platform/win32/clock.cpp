#include "platform/clock.h"

#include <atomic>

#include "platform/debug_output.h"
#include "platform/win32/pause.h"
#include "platform/win32/winsock.h"

namespace vem::platform {

namespace {
std::atomic<int64_t> utc_shift_ms{0};
constexpr int64_t kHourMs = 3600000;

// Sleep ends on the system's clock tick, 15.625 ms unless some process raised
// the timer resolution, which costs the whole system power. A pause shorter
// than a tick waits on a high-resolution waitable timer instead (Windows 10
// 1803 and newer), which ends on time without touching the resolution; where
// the system refuses one, Sleep stands in, with the resolution raised to 1 ms
// for as long as the thread lives (timer_period.h). Pauses of a tick and
// longer keep Sleep.
constexpr int kShortPauseBelowMs = 16;

// Said once per load on the debugger's channel, so that a test (or a host's
// developer) can tell which way the pauses go.
std::atomic<bool> pause_path_told{false};
void TellPausePath(bool precise, bool finePeriod) {
    if (pause_path_told.exchange(true)) return;
    DebugOutput(precise      ? "\nVEMTCPIP short pauses: high-resolution waitable timer"
                : finePeriod ? "\nVEMTCPIP short pauses: Sleep, the timer resolution raised to 1 ms"
                               " (no high-resolution waitable timer)"
                             : "\nVEMTCPIP short pauses: Sleep (no high-resolution waitable timer)");
}

bool PauseOnTimer(int milliseconds) {
    win32::PauseTimer* const pause = win32::CurrentThreadPauseTimer();
    if (pause == nullptr) return false;
    if (!pause->tried) {
        pause->tried = true;
        pause->timer = ::CreateWaitableTimerExW(nullptr, nullptr, win32::CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                                TIMER_MODIFY_STATE | SYNCHRONIZE);
        if (pause->timer == nullptr) pause->finePeriod = win32::HoldFinePeriod();
        TellPausePath(pause->timer != nullptr, pause->finePeriod);
    }
    if (pause->timer == nullptr) return false;
    LARGE_INTEGER due;
    due.QuadPart = -10000LL * milliseconds;  // relative, in 100 ns units
    return ::SetWaitableTimer(pause->timer, &due, 0, nullptr, nullptr, FALSE) &&
           ::WaitForSingleObject(pause->timer, INFINITE) == WAIT_OBJECT_0;
}
}  // namespace

int UtcMillisecondsWithinHour() {
    SYSTEMTIME now;
    ::GetSystemTime(&now);
    const int64_t within = (now.wMinute * 60 + now.wSecond) * 1000 + now.wMilliseconds + utc_shift_ms.load();
    return static_cast<int>(((within % kHourMs) + kHourMs) % kHourMs);
}

LocalSecondAndMillisecond LocalTimeNow() {
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    return {now.wSecond, now.wMilliseconds};
}

uint32_t TickCountMs() { return ::GetTickCount(); }

void SleepMs(int milliseconds) {
    if (milliseconds <= 0) return;
    if (milliseconds < kShortPauseBelowMs && PauseOnTimer(milliseconds)) return;
    ::Sleep(static_cast<DWORD>(milliseconds));
}

void ShiftUtcClockForTesting(int64_t milliseconds) { utc_shift_ms.store(milliseconds); }

}  // namespace vem::platform
