// Linux: every sleeper waits on a condition variable of its own, and one of
// them, the leader, sleeps in poll on the library's one timer: a timer on
// the system clock, armed to the leader's deadline, that the kernel cancels
// whenever the clock is set. A cancel ends every sleep. So a client's timer
// needs no descriptor of its own, and a set is still noticed at once. The
// timer is open while anyone sleeps; where it cannot be had (no descriptor
// left), a sleep is cut into pieces of a second.
//
// All of it under one leaf lock, which no sleeper holds while it sleeps: the
// timer is read and armed only under it, so that the one who meets a cancel
// (in a read, or as ECANCELED from an arm) is the one who tells everyone.
#include "platform/clock_wait.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>

#include "platform/immortal.h"
#include "platform/mutex.h"

namespace vem::platform {

namespace {

using SystemTime = std::chrono::system_clock::time_point;

// Without the timer, a wait is cut into pieces this long, so that a step of
// the system clock is noticed soon.
constexpr auto kLongestSlice = std::chrono::seconds(1);

// A type of its own: Immortal keeps one object per type.
struct SleepersLock : Mutex {};
Mutex& SleepersMutex() { return Immortal<SleepersLock>(); }

}  // namespace

struct ClockWait::Native {
    CondVar changed;
    SystemTime deadline VEM_GUARDED_BY(SleepersMutex());
    bool timed VEM_GUARDED_BY(SleepersMutex()) = false;
    // The sleep is over: woken since Arm, or told of a set of the clock.
    bool over VEM_GUARDED_BY(SleepersMutex()) = false;
    bool listed VEM_GUARDED_BY(SleepersMutex()) = false;  // among the followers
    Native* previous VEM_GUARDED_BY(SleepersMutex()) = nullptr;
    Native* next VEM_GUARDED_BY(SleepersMutex()) = nullptr;

    bool Passed() const VEM_REQUIRES(SleepersMutex()) {
        return timed && std::chrono::system_clock::now() >= deadline;
    }
};

namespace {

using Sleeper = ClockWait::Native;

struct Sleepers {
    int timer VEM_GUARDED_BY(SleepersMutex()) = -1;
    Sleeper* leader VEM_GUARDED_BY(SleepersMutex()) = nullptr;
    // Those asleep on their own condition: the untimed first, who sleep
    // longest and so make the best next leaders.
    Sleeper* first VEM_GUARDED_BY(SleepersMutex()) = nullptr;
    Sleeper* last VEM_GUARDED_BY(SleepersMutex()) = nullptr;

    bool OpenLocked() VEM_REQUIRES(SleepersMutex()) {
        if (timer < 0) timer = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
        return timer >= 0;
    }

    void CloseIfIdleLocked() VEM_REQUIRES(SleepersMutex()) {
        if (timer < 0 || leader != nullptr || first != nullptr) return;
        ::close(timer);
        timer = -1;
    }

    void ListLocked(Sleeper& sleeper) VEM_REQUIRES(SleepersMutex()) {
        sleeper.listed = true;
        if (!sleeper.timed) {
            sleeper.previous = nullptr;
            sleeper.next = first;
            (first != nullptr ? first->previous : last) = &sleeper;
            first = &sleeper;
        } else {
            sleeper.next = nullptr;
            sleeper.previous = last;
            (last != nullptr ? last->next : first) = &sleeper;
            last = &sleeper;
        }
    }

    void UnlistLocked(Sleeper& sleeper) VEM_REQUIRES(SleepersMutex()) {
        sleeper.listed = false;
        (sleeper.previous != nullptr ? sleeper.previous->next : first) = sleeper.next;
        (sleeper.next != nullptr ? sleeper.next->previous : last) = sleeper.previous;
    }

    // The clock was set: every sleep ends, and each sleeper decides anew.
    void TellEveryoneLocked() VEM_REQUIRES(SleepersMutex()) {
        if (leader != nullptr) leader->over = true;
        while (first != nullptr) {
            Sleeper& sleeper = *first;
            UnlistLocked(sleeper);
            sleeper.over = true;
            sleeper.changed.NotifyOne();
        }
    }

    // Due at the leader's deadline; an arm that finds a set not yet read
    // answers ECANCELED (and is armed all the same).
    void ArmLocked(const SystemTime* due) VEM_REQUIRES(SleepersMutex()) {
        itimerspec when{};
        if (due != nullptr) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due->time_since_epoch()).count();
            // Before 1970 (a clock set far back) is due at once, as the past is.
            when.it_value.tv_sec = static_cast<time_t>(std::max<int64_t>(ns, 1) / 1000000000);
            when.it_value.tv_nsec = static_cast<long>(std::max<int64_t>(ns, 1) % 1000000000);
        } else {
            // Never due, but armed, so that a set still cancels it.
            when.it_value.tv_sec = std::numeric_limits<time_t>::max();
        }
        if (::timerfd_settime(timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) != 0 &&
            errno == ECANCELED)
            TellEveryoneLocked();
    }

    void ArmForLocked(const Sleeper& sleeper) VEM_REQUIRES(SleepersMutex()) {
        ArmLocked(sleeper.timed ? &sleeper.deadline : nullptr);
    }

    // The leader's wake: due at once, still cancelled by a set.
    void PokeLocked() VEM_REQUIRES(SleepersMutex()) {
        const SystemTime dawn{};
        ArmLocked(&dawn);
    }

    void ReadLocked() VEM_REQUIRES(SleepersMutex()) {
        uint64_t expirations = 0;
        if (::read(timer, &expirations, sizeof expirations) < 0 && errno == ECANCELED) TellEveryoneLocked();
    }

    // The leader leaves: the follower who sleeps longest leads on.
    void HandOverLocked() VEM_REQUIRES(SleepersMutex()) {
        leader = nullptr;
        Sleeper* next = first;
        while (next != nullptr && next->over) next = next->next;
        if (next == nullptr) return;
        UnlistLocked(*next);
        leader = next;
        ArmForLocked(*next);
        next->changed.NotifyOne();
    }

    void LeaveLocked(Sleeper& sleeper) VEM_REQUIRES(SleepersMutex()) {
        if (leader == &sleeper)
            HandOverLocked();
        else if (sleeper.listed)
            UnlistLocked(sleeper);
        CloseIfIdleLocked();
    }

    // In a forked child: the sleepers are the parent's threads, none of which
    // exists here, and the timer is the parent's too (one open file shared by
    // both): the child lets go of its copy and starts afresh.
    void ForgetLocked() VEM_REQUIRES(SleepersMutex()) {
        if (timer >= 0) ::close(timer);
        timer = -1;
        leader = nullptr;
        first = last = nullptr;
    }
};

Sleepers& TheSleepers() { return Immortal<Sleepers>(); }

}  // namespace

ClockWait::ClockWait() : native_(std::make_unique<Native>()) {}

ClockWait::~ClockWait() {
    // Armed and never slept.
    MutexLock lock(SleepersMutex());
    TheSleepers().LeaveLocked(*native_);
}

void ClockWait::Arm(int ms) {
    Native& n = *native_;
    Sleepers& sleepers = TheSleepers();
    MutexLock lock(SleepersMutex());
    n.over = false;
    n.timed = ms >= 0;
    if (n.timed) n.deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(ms);
    // Counted among the sleepers from here on, so that a set before the
    // sleep begins ends it too (a leader finds it pending in the timer).
    if (sleepers.leader == &n) {
        sleepers.ArmForLocked(n);
    } else if (n.listed) {
        sleepers.UnlistLocked(n);
        sleepers.ListLocked(n);
    } else if (sleepers.OpenLocked()) {
        if (sleepers.leader == nullptr) {
            sleepers.leader = &n;
            sleepers.ArmForLocked(n);
        } else {
            sleepers.ListLocked(n);
        }
    }
}

void ClockWait::Wait() {
    Native& n = *native_;
    Sleepers& sleepers = TheSleepers();
    MutexLock lock(SleepersMutex());
    if (sleepers.leader != &n && !n.listed) {
        // Without the timer, or told of a set already.
        if (n.over || n.Passed()) return;
        const auto slice = std::chrono::system_clock::now() + kLongestSlice;
        (void)n.changed.WaitUntil(SleepersMutex(), n.timed ? std::min(n.deadline, slice) : slice);
        return;
    }
    while (!n.over && !n.Passed()) {
        if (sleepers.leader != &n) {
            if (n.timed)
                (void)n.changed.WaitUntil(SleepersMutex(), n.deadline);
            else
                n.changed.Wait(SleepersMutex());
            continue;  // perhaps handed the lead
        }
        pollfd timer{sleepers.timer, POLLIN, 0};
        lock.Unlock();
        (void)::poll(&timer, 1, -1);  // interrupted: looks again
        lock.Lock();
        sleepers.ReadLocked();
        // Neither woken nor due (interrupted, or the clock went back after
        // the timer expired): armed again, which also meets a set not yet read.
        if (!n.over && !n.Passed()) sleepers.ArmForLocked(n);
    }
    sleepers.LeaveLocked(n);
}

void ClockWait::Wake() {
    Native& n = *native_;
    Sleepers& sleepers = TheSleepers();
    MutexLock lock(SleepersMutex());
    n.over = true;
    if (sleepers.leader == &n)
        sleepers.PokeLocked();
    else
        n.changed.NotifyOne();
}

// Held across the fork, so that the child never inherits it half-changed;
// taken here and let go in ClockWaitAfterFork, which the analysis cannot
// follow across the two calls.
void ClockWaitBeforeFork() VEM_NO_THREAD_SAFETY_ANALYSIS { SleepersMutex().lock(); }

void ClockWaitAfterFork(bool inChild) VEM_NO_THREAD_SAFETY_ANALYSIS {
    if (inChild) TheSleepers().ForgetLocked();
    SleepersMutex().unlock();
}

}  // namespace vem::platform
