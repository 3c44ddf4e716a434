#include "platform/clock_wait.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vem::platform {

namespace {

// Without the kernel's timer, a wait is cut into pieces this long, so that a
// step of the system clock is noticed soon.
constexpr int kLongestSliceMs = 1000;

}  // namespace

struct ClockWait::Native {
    int timer = -1;
    // Woken since Arm: a later move of the deadline leaves the wake as it is.
    // Its callers are serialised by the lock they share (see the header).
    std::atomic<bool> poked{false};
    // The stand-in where the timer could not be had.
    std::mutex mutex;
    std::condition_variable changed;
    int ms = kForever;
    bool woken = false;
};

ClockWait::ClockWait() : native_(std::make_unique<Native>()) {
    native_->timer = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
}

ClockWait::~ClockWait() {
    if (native_->timer >= 0) ::close(native_->timer);
}

namespace {

void SetTimer(int timer, int ms) {
    // An absolute time on the realtime clock, which the kernel cancels when
    // the clock is set (poll then sees the timer readable).
    itimerspec due{};
    if (ms >= 0) {
        ::clock_gettime(CLOCK_REALTIME, &due.it_value);
        const int64_t ns = static_cast<int64_t>(due.it_value.tv_nsec) + static_cast<int64_t>(ms) * 1000000;
        due.it_value.tv_sec += static_cast<time_t>(ns / 1000000000);
        due.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    } else {
        due.it_value.tv_sec = INT32_MAX;  // far off, but armed, so that a clock set still ends the wait
    }
    ::timerfd_settime(timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &due, nullptr);
}

}  // namespace

void ClockWait::Arm(int ms) {
    Native& n = *native_;
    if (n.timer < 0) {
        std::lock_guard lock(n.mutex);
        n.ms = ms;
        n.woken = false;
        return;
    }
    n.poked.store(false);
    SetTimer(n.timer, ms);
}

void ClockWait::MoveDeadline(int ms) {
    // The kernel's timer is moved under a poll that waits for it; the
    // stand-in's wait is not: it is woken for an earlier deadline, and ends
    // at its own for a later one.
    Native& n = *native_;
    if (n.timer >= 0) {
        if (!n.poked.load()) SetTimer(n.timer, ms);
    } else if (ms != kForever) {
        Wake();
    }
}

void ClockWait::Wait() {
    Native& n = *native_;
    if (n.timer < 0) {
        std::unique_lock lock(n.mutex);
        if (!n.woken) {
            const int slice = n.ms < 0 ? kLongestSliceMs : std::min(n.ms, kLongestSliceMs);
            n.changed.wait_for(lock, std::chrono::milliseconds(slice), [&] { return n.woken; });
        }
        return;
    }
    pollfd one{n.timer, POLLIN, 0};
    while (::poll(&one, 1, -1) < 0 && errno == EINTR) {
    }
    uint64_t expirations = 0;
    (void)!::read(n.timer, &expirations, sizeof expirations);  // ECANCELED after a clock set
}

void ClockWait::Wake() {
    Native& n = *native_;
    if (n.timer >= 0) {
        n.poked.store(true);
        // Due at once: a relative nanosecond.
        itimerspec now{};
        now.it_value.tv_nsec = 1;
        ::timerfd_settime(n.timer, 0, &now, nullptr);
        return;
    }
    {
        std::lock_guard lock(n.mutex);
        n.woken = true;
    }
    n.changed.notify_all();
}

}  // namespace vem::platform
