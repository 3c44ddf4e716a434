// The system's timer resolution raised to 1 ms while library threads pause on
// Sleep (timer_period.cpp).
//
// Windows before 10 version 1803 has no high-resolution waitable timer: there
// Sleep(1), the pause before each receive, lasts a clock tick, 15.6 ms. Where
// the timer is refused, a library thread holds the resolution at 1 ms from its
// first short pause until it ends (timeBeginPeriod, matched by timeEndPeriod
// when the last holder lets go, and at the latest at the library's end).
#pragma once

namespace vem::platform::win32 {

// On a starting thread's way in, on the thread that starts it (a host's,
// never under the loader lock): once per load, whether the system makes a
// high-resolution timer, and where it does not, WINMM.DLL loaded from the
// system directory. Nothing is loaded where the timer is made.
void PrepareFinePeriod();
// For the calling thread's short pauses, once: true when the resolution is
// raised and held for it until ReleaseFinePeriod; false where WINMM was not
// loaded or refuses.
bool HoldFinePeriod();
void ReleaseFinePeriod();
// At the library's end, once every thread that still could has let go: the
// holds of threads that will never let go (let go by the end inside the host).
void EndFinePeriods();

}  // namespace vem::platform::win32
