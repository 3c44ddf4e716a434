// Clocks and sleep.
#pragma once

#include <cstdint>

namespace vem::platform {

// UTC time within the hour in milliseconds, (minute * 60 + second) * 1000 +
// millisecond: 0 to 3599999, starting again at every full hour.
int UtcMillisecondsWithinHour();

// Local wall-clock second (0 to 59) and millisecond (0 to 999), for log lines.
struct LocalSecondAndMillisecond {
    int second = 0;
    int millisecond = 0;
};
LocalSecondAndMillisecond LocalTimeNow();

// Milliseconds since an arbitrary start, wrapping at 2^32 (GetTickCount).
uint32_t TickCountMs();

void SleepMs(int milliseconds);

// Tests move the UTC clock to reach the turn of the hour without waiting for it.
void ShiftUtcClockForTesting(int64_t milliseconds);

}  // namespace vem::platform
