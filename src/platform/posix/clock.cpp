#include "platform/clock.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vem::platform {

namespace {
std::atomic<int64_t> utc_shift_ms{0};
}

int UtcMillisecondsWithinHour() {
    // The system clock, read as system_clock reads it, without the detour.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t ms =
        static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + utc_shift_ms.load(std::memory_order_relaxed);
    // Hours are whole in UTC: the time within the hour is the remainder.
    constexpr int64_t kHourMs = 3600000;
    return static_cast<int>(((ms % kHourMs) + kHourMs) % kHourMs);
}

LocalSecondAndMillisecond LocalTimeNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    return {local.tm_sec, static_cast<int>(now.tv_nsec / 1000000)};
}

uint32_t TickCountMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

void SleepMs(int milliseconds) {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void ShiftUtcClockForTesting(int64_t milliseconds) { utc_shift_ms.store(milliseconds); }

}  // namespace vem::platform
