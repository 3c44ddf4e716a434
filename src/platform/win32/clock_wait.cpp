#include "platform/clock_wait.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vem::platform {

namespace {

// A wait is cut into pieces this long, so that a step of the system clock
// is noticed soon.
constexpr int kLongestSliceMs = 1000;

}  // namespace

struct ClockWait::Native {
    std::mutex mutex;
    std::condition_variable changed;
    int ms = kForever;
    bool woken = false;
};

ClockWait::ClockWait() : native_(std::make_unique<Native>()) {}

ClockWait::~ClockWait() = default;

void ClockWait::Arm(int ms) {
    Native& n = *native_;
    std::lock_guard lock(n.mutex);
    n.ms = ms;
    n.woken = false;
}

void ClockWait::Wait() {
    Native& n = *native_;
    std::unique_lock lock(n.mutex);
    if (!n.woken) {
        const int slice = n.ms < 0 ? kLongestSliceMs : std::min(n.ms, kLongestSliceMs);
        n.changed.wait_for(lock, std::chrono::milliseconds(slice), [&] { return n.woken; });
    }
}

void ClockWait::Wake() {
    Native& n = *native_;
    {
        std::lock_guard lock(n.mutex);
        n.woken = true;
    }
    n.changed.notify_all();
}

}  // namespace vem::platform
