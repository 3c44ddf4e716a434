// Ctrl-C, SIGTERM and SIGHUP as a request to stop, handled off the signal
// path: the signals are blocked in every thread and one watcher thread takes
// them with sigwait, so the library is only ever called from ordinary code on
// the main thread. A second signal ends the process at once, for a stop that
// hangs. Ctrl-Z (SIGTSTP) stops the process as the shell expects, with the
// terminal given back first (the status line erased) and taken again after
// SIGCONT.
#pragma once

#include <functional>
#include <thread>

namespace vemtcp {

class StopSignal {
public:
    // Blocks the signals for this thread and every thread started after it;
    // construct it first thing in main, before the library starts threads.
    StopSignal();
    ~StopSignal();

    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // From now on a signal asks the host log to stop.
    void Watch();

    // What to do just before the process stops for Ctrl-Z and just after it
    // continues (a full-screen view gives the terminal back and takes it
    // again), and before a second signal ends it at once (the terminal given
    // back without waiting for anything). Called on the watcher thread; empty
    // functions: nothing.
    static void OnSuspend(std::function<void()> suspend, std::function<void()> resume,
                          std::function<void()> abandon);

private:
    std::thread watcher_;
};

}  // namespace vemtcp
