// Ctrl-C and SIGTERM as a request to stop, handled off the signal path: the
// signals are blocked in every thread and one watcher thread takes them with
// sigwait, so the library is only ever called from ordinary code on the main
// thread. A second signal ends the process at once, for a stop that hangs.
#pragma once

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

private:
    std::thread watcher_;
};

}  // namespace vemtcp
