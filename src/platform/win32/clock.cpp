#include "platform/clock.h"

#include <atomic>

#include "platform/win32/winsock.h"

namespace vem::platform {

namespace {
std::atomic<int64_t> utc_shift_ms{0};
constexpr int64_t kHourMs = 3600000;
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
    if (milliseconds > 0) ::Sleep(static_cast<DWORD>(milliseconds));
}

void ShiftUtcClockForTesting(int64_t milliseconds) { utc_shift_ms.store(milliseconds); }

}  // namespace vem::platform
