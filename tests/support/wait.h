// Waiting in tests: on a condition, with a deadline, never on a guess.
#pragma once

#include <chrono>
#include <thread>

namespace vemtest {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using namespace std::chrono_literals;

// Checks pred every few milliseconds until it holds or timeout has passed;
// answers whether it held. For state that has no condition variable of its own.
template <typename Pred>
bool WaitUntil(Pred&& pred, Ms timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
}

inline long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<Ms>(Clock::now() - start).count();
}

}  // namespace vemtest
