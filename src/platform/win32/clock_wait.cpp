#include "platform/clock_wait.h"

#include <algorithm>
#include <chrono>

#include "platform/mutex.h"

namespace vem::platform {

namespace {

// A wait is cut into pieces this long, so that a step of the system clock
// is noticed soon.
constexpr int kLongestSliceMs = 1000;

}  // namespace

struct ClockWait::Native {
    Mutex mutex;
    CondVar changed;
    int ms VEM_GUARDED_BY(mutex) = kForever;
    bool woken VEM_GUARDED_BY(mutex) = false;
};

ClockWait::ClockWait() : native_(std::make_unique<Native>()) {}

ClockWait::~ClockWait() = default;

void ClockWait::Arm(int ms) {
    Native& n = *native_;
    MutexLock lock(n.mutex);
    n.ms = ms;
    n.woken = false;
}

void ClockWait::Wait() {
    Native& n = *native_;
    MutexLock lock(n.mutex);
    if (n.woken) return;
    const int slice = n.ms < 0 ? kLongestSliceMs : std::min(n.ms, kLongestSliceMs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(slice);
    while (!n.woken && n.changed.WaitUntil(n.mutex, deadline)) {
    }
}

void ClockWait::Wake() {
    Native& n = *native_;
    // Under the mutex: a woken Wait may return and its owner let this go.
    MutexLock lock(n.mutex);
    n.woken = true;
    n.changed.NotifyAll();
}

void ClockWait::MoveDeadline(int ms) {
    // A wait under way keeps its slice: woken for an earlier deadline, the
    // sleeper decides anew; a later one it meets when it wakes.
    if (ms != kForever) Wake();
}

}  // namespace vem::platform
