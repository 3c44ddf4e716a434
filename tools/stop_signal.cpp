#include "stop_signal.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "host_log.h"
#include "status_line.h"

namespace vemtcp {

namespace {

std::atomic<bool> g_ending{false};

std::mutex g_hooksMutex;
std::function<void()> g_suspend;  // under g_hooksMutex
std::function<void()> g_resume;   // under g_hooksMutex
std::function<void()> g_abandon;  // under g_hooksMutex

// SIGUSR1 is the tool's own note to the watcher that the process is ending.
sigset_t WatchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT, SIGUSR1}) sigaddset(&set, signal);
    return set;
}

void RunHook(const std::function<void()>& hook) {
    const std::lock_guard<std::mutex> lock(g_hooksMutex);
    if (hook) hook();
}

}  // namespace

StopSignal::StopSignal() {
    const sigset_t set = WatchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StopSignal::OnSuspend(std::function<void()> suspend, std::function<void()> resume,
                           std::function<void()> abandon) {
    const std::lock_guard<std::mutex> lock(g_hooksMutex);
    g_suspend = std::move(suspend);
    g_resume = std::move(resume);
    g_abandon = std::move(abandon);
}

void StopSignal::Watch() {
    if (watcher_.joinable()) return;
    watcher_ = std::thread([] {
        const sigset_t set = WatchedSignals();
        bool asked = false;
        bool suspended = false;
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0) return;
            if (signal == SIGUSR1) {
                if (g_ending) return;
                continue;
            }
            if (signal == SIGTSTP) {
                StatusLine::Instance().Suspend();
                RunHook(g_suspend);
                suspended = true;
                // SIGSTOP cannot be blocked: the whole process stops here and
                // goes on when the shell sends SIGCONT.
                kill(getpid(), SIGSTOP);
                continue;
            }
            if (signal == SIGCONT) {
                if (suspended) {
                    RunHook(g_resume);
                    StatusLine::Instance().Resume();
                }
                suspended = false;
                continue;
            }
            // As a shell reports a process a signal ended.
            if (asked) {
                RunHook(g_abandon);
                _exit(128 + signal);
            }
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
