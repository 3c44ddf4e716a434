// A sleep until a moment on the system (UTC) clock that another thread can
// cut short, and that ends early when the system clock is set.
//
// The answer timer's deadlines are UTC times: it may sleep to the deadline
// itself rather than in short slices, and still notices at once a step of
// the clock that changes its decision. Linux: a timer on the realtime clock
// that the kernel cancels on a clock set, and an event for the wake. Where
// neither can be had (no descriptors left) and on Win32: a condition
// variable whose waits are cut into pieces of a second, so that a step is
// noticed within one.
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

    // Returns after ms milliseconds of the system clock (kForever: no
    // limit), at a Wake, or when the system clock was set, whichever comes
    // first; perhaps early for no reason, so the caller decides anew.
    void Wait(int ms);
    // From any thread. A Wake while nobody waits ends the next Wait at once.
    void Wake();

    struct Native;

private:
    std::unique_ptr<Native> native_;
};

}  // namespace vem::platform
