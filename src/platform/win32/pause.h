// A library thread's timer for its short pauses (clock.cpp's SleepMs).
#pragma once

#include "platform/win32/winsock.h"

namespace vem::platform::win32 {

// Made on the thread's first short pause, closed by the thread as it leaves
// (thread.cpp): a timer per thread, as a wait on one timer is one thread's.
struct PauseTimer {
    HANDLE timer = nullptr;
    bool tried = false;  // made once; a refusal stands for the thread's life

    void Close() {
        if (timer != nullptr) ::CloseHandle(timer);
        timer = nullptr;
    }
};

// The calling thread's timer when it is a library thread; null on a host's
// thread, whose pauses stay plain Sleeps.
PauseTimer* CurrentThreadPauseTimer();

}  // namespace vem::platform::win32
