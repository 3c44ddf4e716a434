// How long a test is willing to wait, in one place: every deadline of the
// tests goes through Deadline, which stretches it by the whole number in the
// environment variable VEMTCPIP_TEST_TIME_MULTIPLIER (1 when unset), so that
// a sanitizer build or a machine with two cores gets more time without any
// test changing what it checks.
//
// Only waits for something that should happen, and upper bounds on a
// measured time, are deadlines. A time-out handed to the library, a delay
// the scripted scale plays, the least time a measured step must take, and
// a quiet spell in which nothing may happen are the behaviour under test
// and stay as written.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace vemtest {

inline constexpr const char* kTimeMultiplierVariable = "VEMTCPIP_TEST_TIME_MULTIPLIER";

// The multiplier, read once. Anything but a whole number from 1 to 100 is
// reported on stderr and read as 1, so a typo cannot pass unnoticed.
inline int TimeMultiplier() {
    static const int multiplier = [] {
        const char* text = std::getenv(kTimeMultiplierVariable);
        if (text == nullptr || *text == '\0') return 1;
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (*end != '\0' || value < 1 || value > 100) {
            std::fprintf(stderr, "%s=\"%s\" is not a whole number from 1 to 100; using 1\n",
                         kTimeMultiplierVariable, text);
            return 1;
        }
        return static_cast<int>(value);
    }();
    return multiplier;
}

// The deadline, stretched by the multiplier.
template <typename Rep, typename Period>
std::chrono::milliseconds Deadline(std::chrono::duration<Rep, Period> deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline) * TimeMultiplier();
}

// For an upper bound that also tells the behaviour from a wrong one: the
// bound stretched, but never past limit, the time under which the wrong
// behaviour could not pass (a wait the library should have skipped, calls
// made one after another that should have overlapped).
template <typename Rep, typename Period, typename LimitRep, typename LimitPeriod>
std::chrono::milliseconds Deadline(std::chrono::duration<Rep, Period> deadline,
                                   std::chrono::duration<LimitRep, LimitPeriod> limit) {
    return std::min(Deadline(deadline), std::chrono::duration_cast<std::chrono::milliseconds>(limit));
}

}  // namespace vemtest
