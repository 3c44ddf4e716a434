// Linux: one of the sleepers, the leader, sleeps in poll on the library's one
// timer: a timer on the system clock, armed to the earliest deadline of all
// the sleepers, that the kernel cancels whenever the clock is set. The others
// wait on a condition of their own until the leader tells them that their
// deadline has come, or that the clock was set. So a client's timer needs no
// descriptor of its own, a set is still noticed at once, and a deadline moved
// by another thread (a send, an answer) needs no wake of its sleeper: only
// the timer is set anew. The timer is open while anyone sleeps; where it
// cannot be had (no descriptor left), a sleep is cut into pieces of a second.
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
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/immortal.h"
#include "platform/mutex.h"

namespace vem::platform {

namespace {

using SystemTime = std::chrono::system_clock::time_point;

constexpr SystemTime kNever = SystemTime::max();
// A timer just made is not armed at all, and so would not see a set.
constexpr SystemTime kUnarmed = SystemTime::min();
constexpr std::size_t kNotQueued = std::numeric_limits<std::size_t>::max();

// Without the timer, a wait is cut into pieces this long, so that a step of
// the system clock is noticed soon.
constexpr auto kLongestSlice = std::chrono::seconds(1);

// A type of its own: Immortal keeps one object per type.
struct SleepersLock : Mutex {};
Mutex& SleepersMutex() { return Immortal<SleepersLock>(); }

SystemTime DeadlineIn(int ms) {
    return ms < 0 ? kNever : std::chrono::system_clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

struct ClockWait::Native {
    CondVar changed;
    SystemTime deadline VEM_GUARDED_BY(SleepersMutex()) = kNever;
    // The sleep is over: woken since Arm, or told of a set of the clock.
    bool over VEM_GUARDED_BY(SleepersMutex()) = false;
    bool listed VEM_GUARDED_BY(SleepersMutex()) = false;  // among the followers
    Native* previous VEM_GUARDED_BY(SleepersMutex()) = nullptr;
    Native* next VEM_GUARDED_BY(SleepersMutex()) = nullptr;
    // Where it stands in the deadlines' queue, while it has a deadline there.
    std::size_t queued VEM_GUARDED_BY(SleepersMutex()) = kNotQueued;

    bool Passed() const VEM_REQUIRES(SleepersMutex()) {
        return deadline != kNever && std::chrono::system_clock::now() >= deadline;
    }
};

namespace {

using Sleeper = ClockWait::Native;

// The deadlines of every sleeper the timer serves, earliest first (a binary
// heap that knows where each sleeper stands, so that a moved deadline is
// moved in place).
class Deadlines {
public:
    bool Empty() const VEM_REQUIRES(SleepersMutex()) { return heap_.empty(); }
    SystemTime Earliest() const VEM_REQUIRES(SleepersMutex()) {
        return heap_.empty() ? kNever : heap_.front()->deadline;
    }
    Sleeper& Front() const VEM_REQUIRES(SleepersMutex()) { return *heap_.front(); }

    // Where the sleeper's deadline belongs now: queued, moved or taken out.
    void Place(Sleeper& sleeper) VEM_REQUIRES(SleepersMutex()) {
        if (sleeper.deadline == kNever) {
            Remove(sleeper);
        } else if (sleeper.queued == kNotQueued) {
            sleeper.queued = heap_.size();
            heap_.push_back(&sleeper);
            Up(sleeper.queued);
        } else {
            Down(Up(sleeper.queued));
        }
    }

    void Remove(Sleeper& sleeper) VEM_REQUIRES(SleepersMutex()) {
        const std::size_t at = sleeper.queued;
        if (at == kNotQueued) return;
        sleeper.queued = kNotQueued;
        Sleeper* last = heap_.back();
        heap_.pop_back();
        if (at == heap_.size()) return;
        heap_[at] = last;
        last->queued = at;
        Down(Up(at));
    }

    // The memory goes back too: the library may be unloaded while this
    // object, which is never destroyed, stays.
    void Clear() VEM_REQUIRES(SleepersMutex()) {
        for (Sleeper* sleeper : heap_) sleeper->queued = kNotQueued;
        std::vector<Sleeper*>().swap(heap_);
    }

private:
    bool Before(std::size_t a, std::size_t b) const VEM_REQUIRES(SleepersMutex()) {
        return heap_[a]->deadline < heap_[b]->deadline;
    }

    void Swap(std::size_t a, std::size_t b) VEM_REQUIRES(SleepersMutex()) {
        std::swap(heap_[a], heap_[b]);
        heap_[a]->queued = a;
        heap_[b]->queued = b;
    }

    std::size_t Up(std::size_t at) VEM_REQUIRES(SleepersMutex()) {
        while (at > 0 && Before(at, (at - 1) / 2)) {
            Swap(at, (at - 1) / 2);
            at = (at - 1) / 2;
        }
        return at;
    }

    void Down(std::size_t at) VEM_REQUIRES(SleepersMutex()) {
        for (;;) {
            std::size_t earliest = at;
            for (const std::size_t child : {2 * at + 1, 2 * at + 2})
                if (child < heap_.size() && Before(child, earliest)) earliest = child;
            if (earliest == at) return;
            Swap(at, earliest);
            at = earliest;
        }
    }

    std::vector<Sleeper*> heap_;
};

struct Sleepers {
    int timer VEM_GUARDED_BY(SleepersMutex()) = -1;
    // The moment the timer is armed to: re-armed only when the earliest
    // deadline changes.
    SystemTime armed VEM_GUARDED_BY(SleepersMutex()) = kUnarmed;
    Sleeper* leader VEM_GUARDED_BY(SleepersMutex()) = nullptr;
    // Those asleep on their own condition: the untimed first, who sleep
    // longest and so make the best next leaders.
    Sleeper* first VEM_GUARDED_BY(SleepersMutex()) = nullptr;
    Sleeper* last VEM_GUARDED_BY(SleepersMutex()) = nullptr;
    Deadlines deadlines VEM_GUARDED_BY(SleepersMutex());

    bool OpenLocked() VEM_REQUIRES(SleepersMutex()) {
        if (timer >= 0) return true;
        timer = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
        armed = kUnarmed;
        return timer >= 0;
    }

    // Served by the timer: the leader, or a follower.
    bool Counts(const Sleeper& sleeper) const VEM_REQUIRES(SleepersMutex()) {
        return leader == &sleeper || sleeper.listed;
    }

    void CloseIfIdleLocked() VEM_REQUIRES(SleepersMutex()) {
        if (timer < 0 || leader != nullptr || first != nullptr || !deadlines.Empty()) return;
        ::close(timer);
        timer = -1;
        deadlines.Clear();
    }

    void ListLocked(Sleeper& sleeper) VEM_REQUIRES(SleepersMutex()) {
        sleeper.listed = true;
        if (sleeper.deadline == kNever) {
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

    void SetTimerLocked(SystemTime due) VEM_REQUIRES(SleepersMutex()) {
        itimerspec when{};
        if (due != kNever) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
            // Before 1970 (a clock set far back) is due at once, as the past is.
            when.it_value.tv_sec = static_cast<time_t>(std::max<int64_t>(ns, 1) / 1000000000);
            when.it_value.tv_nsec = static_cast<long>(std::max<int64_t>(ns, 1) % 1000000000);
        } else {
            // Never due, but armed, so that a set still cancels it.
            when.it_value.tv_sec = std::numeric_limits<time_t>::max();
        }
        armed = due;
        // A set not yet read makes the arm answer ECANCELED (armed all the
        // same, and the cancel taken): nobody else will see it.
        if (::timerfd_settime(timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) != 0 &&
            errno == ECANCELED)
            TellEveryoneLocked();
    }

    // To the earliest deadline, where it changed (always after the timer
    // fired or was poked: it is no longer armed then). Never over a poke of
    // a leader on its way out: it hands over, and its successor arms anew.
    void RearmLocked(bool always = false) VEM_REQUIRES(SleepersMutex()) {
        if (timer < 0 || leader == nullptr || leader->over) return;
        const SystemTime due = deadlines.Earliest();
        if (always || due != armed) SetTimerLocked(due);
    }

    // The leader's wake: due at once, still cancelled by a set.
    void PokeLocked() VEM_REQUIRES(SleepersMutex()) { SetTimerLocked(SystemTime{}); }

    // The clock was set: every sleep ends, and each sleeper decides anew.
    void TellEveryoneLocked() VEM_REQUIRES(SleepersMutex()) {
        while (first != nullptr) {
            Sleeper& sleeper = *first;
            UnlistLocked(sleeper);
            sleeper.over = true;
            sleeper.changed.NotifyOne();
        }
        if (leader != nullptr && !leader->over) {
            leader->over = true;
            // Told from another thread (an arm that met the cancel), the
            // leader still sleeps in poll.
            PokeLocked();
        }
    }

    void ReadLocked() VEM_REQUIRES(SleepersMutex()) {
        uint64_t expirations = 0;
        if (::read(timer, &expirations, sizeof expirations) < 0 && errno == ECANCELED) TellEveryoneLocked();
    }

    // The followers whose deadlines have come are told so.
    void ExpireLocked() VEM_REQUIRES(SleepersMutex()) {
        const SystemTime now = std::chrono::system_clock::now();
        while (!deadlines.Empty() && deadlines.Earliest() <= now) {
            Sleeper& due = deadlines.Front();
            deadlines.Remove(due);
            if (&due != leader) due.changed.NotifyOne();
        }
    }

    // The leader leaves: the follower who sleeps longest leads on.
    void HandOverLocked() VEM_REQUIRES(SleepersMutex()) {
        leader = nullptr;
        Sleeper* next = first;
        while (next != nullptr && next->over) next = next->next;
        if (next == nullptr) return;
        UnlistLocked(*next);
        leader = next;
        RearmLocked(true);
        next->changed.NotifyOne();
    }

    void JoinLocked(Sleeper& sleeper) VEM_REQUIRES(SleepersMutex()) {
        if (leader == nullptr)
            leader = &sleeper;
        else
            ListLocked(sleeper);
    }

    void LeaveLocked(Sleeper& sleeper) VEM_REQUIRES(SleepersMutex()) {
        deadlines.Remove(sleeper);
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
        deadlines.Clear();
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
    n.deadline = DeadlineIn(ms);
    // Counted among the sleepers from here on, so that a set before the
    // sleep begins ends it too (a leader finds it pending in the timer).
    if (n.listed) {
        // Where an untimed follower stands depends on its deadline.
        sleepers.UnlistLocked(n);
        sleepers.ListLocked(n);
    } else if (!sleepers.Counts(n)) {
        if (!sleepers.OpenLocked()) return;
        sleepers.JoinLocked(n);
    }
    sleepers.deadlines.Place(n);
    sleepers.RearmLocked();
}

void ClockWait::MoveDeadline(int ms) {
    Native& n = *native_;
    Sleepers& sleepers = TheSleepers();
    MutexLock lock(SleepersMutex());
    if (n.over) return;  // a wake stands
    const SystemTime was = n.deadline;
    n.deadline = DeadlineIn(ms);
    if (sleepers.Counts(n)) {
        // The timer serves it: set anew where the earliest deadline changed,
        // and the sleeper sleeps on.
        sleepers.deadlines.Place(n);
        sleepers.RearmLocked();
    } else if (n.deadline < was) {
        n.changed.NotifyOne();  // a piece of a second cut short
    }
}

void ClockWait::Wait() {
    Native& n = *native_;
    Sleepers& sleepers = TheSleepers();
    MutexLock lock(SleepersMutex());
    if (!sleepers.Counts(n)) {
        // Without the timer, or told of a set already.
        if (!n.over && !n.Passed()) {
            const auto slice = std::chrono::system_clock::now() + kLongestSlice;
            (void)n.changed.WaitUntil(SleepersMutex(), std::min(n.deadline, slice));
        }
        sleepers.LeaveLocked(n);
        return;
    }
    while (!n.over && !n.Passed()) {
        if (sleepers.leader != &n) {
            // The leader tells it when its deadline has come.
            n.changed.Wait(SleepersMutex());
            continue;  // perhaps handed the lead
        }
        pollfd timer{sleepers.timer, POLLIN, 0};
        lock.Unlock();
        (void)::poll(&timer, 1, -1);  // interrupted: looks again
        lock.Lock();
        sleepers.ReadLocked();
        sleepers.ExpireLocked();
        // Fired (or poked, or interrupted): armed again to whatever comes next.
        if (!n.over && !n.Passed()) sleepers.RearmLocked(true);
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
