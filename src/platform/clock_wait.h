// A sleep until a moment on the system (UTC) clock that another thread can
// cut short, and that ends early when the system clock is set.
//
// The answer timer's deadlines are UTC times: it may sleep to the deadline
// itself rather than in short slices, and still notices at once a step of
// the clock that changes its decision. Linux: one timer on the realtime clock
// for the whole library, which the kernel cancels on a clock set, watched by
// one of the sleepers for all of them (posix/clock_wait.cpp): no descriptor
// per sleeper, so that a client with a timer needs no more descriptors than
// a raw one. Where that timer cannot be had (no descriptors left) and on
// Win32: a condition variable whose waits are cut into pieces of a second,
// so that a step is noticed within one.
#pragma once

#include <memory>

namespace vem::platform {

class ClockWait {
public:
    static constexpr int kForever = -1;

    ClockWait();
    ~ClockWait();
    ClockWait(const ClockWait&) = delete;
    ClockWait& operator=(const ClockWait&) = delete;

    // Sets the next sleep's deadline, ms milliseconds of the system clock
    // from now (kForever: none); a set of the clock from here on ends the
    // sleep. Made while the caller still holds what its wakers hold when
    // they call Wake, so that no wake falls before it: a Wake made before
    // Arm is lost.
    void Arm(int ms);
    // Sleeps until the deadline, a Wake since Arm, or a set of the system
    // clock, whichever comes first; perhaps early for no reason, so the
    // caller decides anew.
    void Wait();
    // From any thread.
    void Wake();
    // From any thread, under what its wakers hold: the sleep under way, or
    // the next one, ends ms milliseconds from now (kForever: never) instead
    // of at its deadline, without waking the sleeper before then where the
    // platform's timer can be moved (Linux). Elsewhere a move to a time wakes
    // the sleeper at once and a move to kForever changes nothing, so that the
    // sleeper decides anew at the next end of its sleep. A Wake since Arm
    // stands: the sleep still ends at once.
    void MoveDeadline(int ms);

    struct Native;

private:
    std::unique_ptr<Native> native_;
};

// Around fork() (POSIX): the child lets go of the parent's sleepers and of
// its copy of the library's timer, which it shares with the parent.
void ClockWaitBeforeFork();
void ClockWaitAfterFork(bool inChild);

}  // namespace vem::platform
