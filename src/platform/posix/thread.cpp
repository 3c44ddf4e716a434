#include "platform/thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vem::platform {

struct WorkerThread::State {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
    // Written by the thread itself as its first act: no one needs to hold it
    // back until the starter has noted it, and until then it matches no caller.
    std::atomic<std::thread::id> id{};
    std::thread thread;
};

namespace {

// Linux has no per-thread priority for ordinary threads; a lower nice value of
// the thread is the nearest thing. Refused without privilege, which is fine.
void ApplyPriority(int priority) {
    if (priority <= 0) return;
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    (void)::setpriority(PRIO_PROCESS, tid, -priority);
}

}  // namespace

WorkerThread::WorkerThread(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<WorkerThread> WorkerThread::Start(std::function<void()> body, int priority) {
    auto state = std::make_shared<State>();
    // No lock across the creation: the new thread starts at once, without
    // first waiting for its starter to let a lock go.
    try {
        state->thread = std::thread([state, body = std::move(body), priority]() mutable {
            state->id.store(std::this_thread::get_id());
            ApplyPriority(priority);
            body();
            body = nullptr;  // what the body held goes before the thread counts as ended
            std::lock_guard ended(state->mutex);
            state->ended = true;
            state->ended_cv.notify_all();
        });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return std::shared_ptr<WorkerThread>(new WorkerThread(std::move(state)));
}

int WorkerThread::Wait(int timeoutMs) {
    if (IsCurrent()) return kWaitTimedOut;
    std::unique_lock lock(state_->mutex);
    const auto ended = [this] { return state_->ended; };
    if (timeoutMs < 0)
        state_->ended_cv.wait(lock, ended);
    else if (!state_->ended_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended))
        return kWaitTimedOut;
    return kWaitEnded;
}

bool WorkerThread::HasEnded() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
}

bool WorkerThread::IsCurrent() const { return std::this_thread::get_id() == state_->id.load(); }

WorkerThread::~WorkerThread() {
    std::unique_lock lock(state_->mutex);
    if (!state_->thread.joinable()) return;
    // An ended body leaves only the thread's last few instructions: join them.
    // A running one, or this very thread, is let go.
    if (state_->ended && !IsCurrent()) {
        lock.unlock();
        state_->thread.join();
    } else {
        state_->thread.detach();
    }
}

}  // namespace vem::platform
