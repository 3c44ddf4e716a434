#include "platform/thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/immortal.h"

namespace vem::platform {

struct WorkerThread::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;    // the body has returned
    bool joining = false;  // one thread has taken the join
    bool joined = false;
    bool owned = true;     // a WorkerThread still refers to it
    // Written by the thread itself as its first act (and by its starter once
    // it is made): the new thread never waits for its starter to let a lock go.
    std::atomic<std::thread::id> id{};
    std::thread thread;
    // Its place in the registry, while registered (guarded by the registry's mutex).
    bool registered = false;
    std::list<std::shared_ptr<State>>::iterator place;
};

namespace {

// Every thread that has not been joined yet, let go ones included: a thread
// is never detached, so that the library's end can join each one and know
// that none runs its code afterwards.
struct Registry {
    std::mutex mutex;
    bool ending = false;
    std::list<std::shared_ptr<WorkerThread::State>> threads;
    // Let go, and ended since: joined by the next start, so that their stacks
    // do not pile up.
    std::vector<std::shared_ptr<WorkerThread::State>> ended;
    // A forked child's copies of its parent's threads, kept as they are and
    // never joined.
    std::vector<std::shared_ptr<WorkerThread::State>> inherited;
};

Registry& TheRegistry() { return Immortal<Registry>(); }

// Linux has no per-thread priority for ordinary threads; a lower nice value of
// the thread is the nearest thing. Refused without privilege, which is fine.
void ApplyPriority(int priority) {
    if (priority <= 0) return;
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    (void)::setpriority(PRIO_PROCESS, tid, -priority);
}

// Joins once, whoever asks first; a second caller waits until it is done.
void JoinOnce(WorkerThread::State& state) {
    std::unique_lock lock(state.mutex);
    if (state.joining) {
        state.changed.wait(lock, [&] { return state.joined; });
        return;
    }
    if (!state.thread.joinable()) return;
    state.joining = true;
    lock.unlock();
    state.thread.join();
    lock.lock();
    state.joined = true;
    state.changed.notify_all();
}

void Forget(const std::shared_ptr<WorkerThread::State>& state) {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    if (!state->registered) return;
    state->registered = false;
    registry.threads.erase(state->place);
}

void JoinAndForget(const std::vector<std::shared_ptr<WorkerThread::State>>& states) {
    for (const auto& state : states) {
        JoinOnce(*state);
        Forget(state);
    }
}

// At static destruction: threads that were let go and have ended since are
// joined, so that none is left unjoined where no start came after them (a
// program that links the library's code without its unload entry).
struct EndedThreadsReaper {
    ~EndedThreadsReaper() {
        std::vector<std::shared_ptr<WorkerThread::State>> reaped;
        {
            Registry& registry = TheRegistry();
            std::lock_guard lock(registry.mutex);
            reaped.swap(registry.ended);
        }
        JoinAndForget(reaped);
    }
};
const EndedThreadsReaper reaper;

// A thread's last acts, on its way out of the body however it leaves it.
struct Ending {
    const std::shared_ptr<WorkerThread::State>& state;
    std::function<void()>& body;
    Ending(const std::shared_ptr<WorkerThread::State>& s, std::function<void()>& b) : state(s), body(b) {}
    Ending(const Ending&) = delete;
    Ending& operator=(const Ending&) = delete;
    ~Ending() {
        body = nullptr;  // what the body held goes before the thread counts as ended
        bool letGo;
        {
            std::lock_guard ended(state->mutex);
            state->ended = true;
            state->changed.notify_all();
            letGo = !state->owned;
        }
        // Let go: nobody will join it by its WorkerThread, so the next
        // start does. (Its WorkerThread, if it goes later, sees it ended.)
        if (letGo) {
            Registry& registry = TheRegistry();
            std::lock_guard registered(registry.mutex);
            registry.ended.push_back(state);
        }
    }
};

}  // namespace

WorkerThread::WorkerThread(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<WorkerThread> WorkerThread::Start(std::function<void()> body, int priority) {
    Registry& registry = TheRegistry();
    auto state = std::make_shared<State>();
    std::vector<std::shared_ptr<State>> reaped;
    {
        std::lock_guard registered(registry.mutex);
        // Once the end has begun no thread is started.
        if (registry.ending) return nullptr;
        reaped.swap(registry.ended);
        try {
            state->thread = std::thread([state, body = std::move(body), priority]() mutable {
                state->id.store(std::this_thread::get_id());
                ApplyPriority(priority);
                // Also when the body is left by a forced unwind (the host's
                // callback called pthread_exit): the thread ends as for a return.
                const Ending ending{state, body};
                body();
            });
        } catch (const std::system_error&) {
            registry.ended.swap(reaped);
            return nullptr;
        }
        state->id.store(state->thread.get_id());
        state->place = registry.threads.insert(registry.threads.end(), state);
        state->registered = true;
    }
    JoinAndForget(reaped);
    return std::shared_ptr<WorkerThread>(new WorkerThread(std::move(state)));
}

int WorkerThread::Wait(int timeoutMs) {
    if (IsCurrent()) return kWaitTimedOut;
    std::unique_lock lock(state_->mutex);
    const auto ended = [this] { return state_->ended; };
    if (timeoutMs < 0)
        state_->changed.wait(lock, ended);
    else if (!state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended))
        return kWaitTimedOut;
    return kWaitEnded;
}

bool WorkerThread::HasEnded() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
}

bool WorkerThread::IsCurrent() const { return std::this_thread::get_id() == state_->id.load(); }

WorkerThread::~WorkerThread() {
    bool join;
    {
        std::lock_guard lock(state_->mutex);
        state_->owned = false;
        // An ended body leaves only the thread's last few instructions: join
        // them. A running one, or this very thread, is let go: it hands
        // itself to the next start as it ends, and the library's end joins it.
        join = state_->ended && !IsCurrent();
    }
    if (join) JoinAndForget({state_});
}

void BeginWorkerThreadsEnd() {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.ending = true;
}

void EndAllWorkerThreads(int boundMs) {
    Registry& registry = TheRegistry();
    std::list<std::shared_ptr<WorkerThread::State>> threads;
    {
        std::lock_guard lock(registry.mutex);
        registry.ending = true;
        threads.swap(registry.threads);
        for (auto& state : threads) state->registered = false;
        std::vector<std::shared_ptr<WorkerThread::State>>().swap(registry.ended);
    }
    // Every thread has been released. One that does not end within the bound
    // is still in the host, let go by the end: it ends in the trampoline
    // (platform/host_trampoline.h) without returning here, so it is detached,
    // never joined. A thread the caller runs on (the end begun from a library
    // thread) cannot be joined by itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    for (auto& state : threads) {
        if (state->id.load() == std::this_thread::get_id()) continue;
        bool ended;
        {
            std::unique_lock lock(state->mutex);
            ended = state->changed.wait_until(lock, deadline, [&] { return state->ended; });
        }
        if (ended) {
            JoinOnce(*state);
        } else {
            std::lock_guard lock(state->mutex);
            if (!state->joining && state->thread.joinable()) state->thread.detach();
        }
    }
}

void BeforeFork() {
    Registry& registry = TheRegistry();
    registry.mutex.lock();
    // The child's list of inherited threads needs no allocation in the child.
    registry.inherited.reserve(registry.inherited.size() + registry.threads.size() + registry.ended.size());
}

void AfterFork(bool inChild) {
    Registry& registry = TheRegistry();
    if (inChild) {
        // Only the forking thread runs here. A parent's thread may have held
        // its state's lock at the fork: the lock is made anew. Its std::thread
        // is overwritten unjoined, as a thread of another process.
        const auto forget = [&](const std::shared_ptr<WorkerThread::State>& state) {
            new (&state->mutex) std::mutex();
            new (&state->changed) std::condition_variable();
            new (&state->thread) std::thread();
            state->ended = true;
            state->registered = false;
            registry.inherited.push_back(state);
        };
        for (const auto& state : registry.threads) forget(state);
        for (const auto& state : registry.ended) forget(state);
        registry.threads.clear();
        registry.ended.clear();
    }
    registry.mutex.unlock();
}

}  // namespace vem::platform
