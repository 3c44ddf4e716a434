// A library thread's timer for its short pauses (clock.cpp's SleepMs).
#pragma once

#include "platform/win32/timer_period.h"
#include "platform/win32/winsock.h"

namespace vem::platform::win32 {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
constexpr DWORD CREATE_WAITABLE_TIMER_HIGH_RESOLUTION = 0x00000002;
#endif

// Made on the thread's first short pause, closed by the thread as it leaves
// (thread.cpp): a timer per thread, as a wait on one timer is one thread's.
struct PauseTimer {
    HANDLE timer = nullptr;
    bool tried = false;       // made once; a refusal stands for the thread's life
    bool finePeriod = false;  // where it was refused: the raised resolution held

    void Close() {
        if (timer != nullptr) ::CloseHandle(timer);
        timer = nullptr;
        if (finePeriod) ReleaseFinePeriod();
        finePeriod = false;
    }
};

// The calling thread's timer when it is a library thread; null on a host's
// thread, whose pauses stay plain Sleeps.
PauseTimer* CurrentThreadPauseTimer();

}  // namespace vem::platform::win32
