#include "stop_signal.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "host_log.h"

namespace vemtcp {

namespace {

std::atomic<bool> g_ending{false};

// SIGUSR1 is the tool's own note to the watcher that the process is ending.
sigset_t WatchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    return set;
}

}  // namespace

StopSignal::StopSignal() {
    const sigset_t set = WatchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StopSignal::Watch() {
    if (watcher_.joinable()) return;
    watcher_ = std::thread([] {
        const sigset_t set = WatchedSignals();
        bool asked = false;
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0) return;
            if (signal == SIGUSR1) {
                if (g_ending) return;
                continue;
            }
            if (asked) _exit(130);
            asked = true;
            HostLog::Instance().RequestStop(signal);
        }
    });
}

StopSignal::~StopSignal() {
    if (watcher_.joinable()) {
        g_ending = true;
        pthread_kill(watcher_.native_handle(), SIGUSR1);
        watcher_.join();
    }
}

}  // namespace vemtcp
