#include "platform/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <list>
#include <new>
#include <vector>

#include "platform/failure.h"
#include "platform/immortal.h"
#include "platform/mutex.h"

namespace vem::platform {

namespace {

// The registry's lock; leaf: nothing else is taken while it is held, and a
// thread's own lock (State::mutex) is never held while it is taken.
Mutex& RegistryMutex() { return Immortal<Mutex>(); }

}  // namespace

// The registry holds every State until its thread has been joined, so the
// thread can take its own reference from the pointer it is started with.
struct WorkerThread::State : std::enable_shared_from_this<State> {
    Mutex mutex;
    CondVar changed;
    bool ended VEM_GUARDED_BY(mutex) = false;  // the body has returned
    bool owned VEM_GUARDED_BY(mutex) = true;   // a WorkerThread still refers to it
    // Written by the thread itself as its first act (and by its starter once
    // it is made): the new thread never waits for its starter to let a lock go.
    std::atomic<pthread_t> id{};
    std::function<void()> body;  // the thread's own from its first instruction
    std::atomic<bool> returned{false};  // the body has returned: the thread is on its way out
    int priority = kPriorityNormal;
    pthread_t handle VEM_GUARDED_BY(RegistryMutex()){};
    // Someone has taken the join (the reaper, or the library's end): no one
    // else may touch the handle any more.
    bool joinTaken VEM_GUARDED_BY(RegistryMutex()) = false;
    bool registered VEM_GUARDED_BY(RegistryMutex()) = false;
    std::list<std::shared_ptr<State>>::iterator place VEM_GUARDED_BY(RegistryMutex());
};

namespace {

using StatePtr = std::shared_ptr<WorkerThread::State>;

// Every thread that has not been joined yet, let go ones included: a thread
// is never detached, so that the library's end can join each one and know
// that none runs its code afterwards.
struct Registry {
    bool ending VEM_GUARDED_BY(RegistryMutex()) = false;
    std::list<StatePtr> threads VEM_GUARDED_BY(RegistryMutex());
    // The reaper's list: threads whose body has returned and that nobody
    // refers to any more, joined as soon as they have left for good.
    std::vector<StatePtr> ended VEM_GUARDED_BY(RegistryMutex());
    // A forked child's copies of its parent's threads, kept as they are and
    // never joined: none of those threads exists in the child.
    std::vector<StatePtr> inherited VEM_GUARDED_BY(RegistryMutex());
};

Registry& TheRegistry() { return Immortal<Registry>(); }

std::size_t StackBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' redzones and shadow frames multiply the frames.
    return kThreadStackBytes * 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return kThreadStackBytes * 4;
#else
    return kThreadStackBytes;
#endif
#else
    return kThreadStackBytes;
#endif
}

// Linux has no per-thread priority for ordinary threads; a lower nice value of
// the thread is the nearest thing. Refused without privilege, which is fine.
void ApplyPriority(int priority) {
    if (priority <= 0) return;
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    (void)::setpriority(PRIO_PROCESS, tid, -priority);
}

void ForgetLocked(WorkerThread::State& state) VEM_REQUIRES(RegistryMutex()) {
    if (!state.registered) return;
    state.registered = false;
    TheRegistry().threads.erase(state.place);
}

// The reaper's pass for a starter or a hand-over. Never waits: a thread that
// has not left yet (it is past its body, on its last few instructions) stays
// on the list for the next pass. So it may run wherever a thread starts or is
// let go, whatever locks the caller holds.
void ReapEndedLocked() VEM_REQUIRES(RegistryMutex()) {
    auto& ended = TheRegistry().ended;
    std::erase_if(ended, [](const StatePtr& state) VEM_REQUIRES(RegistryMutex()) {
        if (state->joinTaken) return true;  // the library's end has it
        if (::pthread_tryjoin_np(state->handle, nullptr) != 0) return false;
        state->joinTaken = true;
        ForgetLocked(*state);
        return true;
    });
}

// Handed over by whoever saw last that the body has returned and nobody
// refers to the thread (the thread itself or its WorkerThread).
void HandToReaper(const StatePtr& state) VEM_EXCLUDES(RegistryMutex()) {
    MutexLock lock(RegistryMutex());
    // Once the end has begun it joins every thread itself, and nothing may be
    // left allocated once it is over.
    if (!TheRegistry().ending) TheRegistry().ended.push_back(state);
    ReapEndedLocked();
}

// Joins, without a bound, threads whose join the caller has taken.
void JoinTaken(const std::vector<StatePtr>& states) VEM_EXCLUDES(RegistryMutex()) {
    for (const auto& state : states) {
        pthread_t handle;
        {
            MutexLock lock(RegistryMutex());
            handle = state->handle;
        }
        ::pthread_join(handle, nullptr);
        MutexLock lock(RegistryMutex());
        ForgetLocked(*state);
    }
}

// Takes the join of every thread on the reaper's list.
std::vector<StatePtr> TakeEndedLocked() VEM_REQUIRES(RegistryMutex()) {
    std::vector<StatePtr> taken;
    for (auto& state : TheRegistry().ended) {
        if (state->joinTaken) continue;
        state->joinTaken = true;
        taken.push_back(state);
    }
    TheRegistry().ended.clear();
    return taken;
}

// A thread's last acts, on its way out of the body however it leaves it:
// also a forced unwind (a host's callback that called pthread_exit) ends the
// thread as a return does.
struct Ending {
    const StatePtr& state;
    ~Ending() {
        state->body = nullptr;  // what the body held goes before the thread counts as ended
        state->returned.store(true);
        // Those on the reaper's list have left their bodies and are on their way
        // out: joined here, waiting for each, where this thread holds nothing of
        // anyone's. No two threads ever wait for each other: a thread goes on the
        // list only after this step (it counts as ended only afterwards), so it
        // waits only for threads that had finished theirs. So a burst of threads
        // that end together leaves only the last few for the next pass.
        {
            std::vector<StatePtr> taken;
            {
                MutexLock lock(RegistryMutex());
                taken = TakeEndedLocked();
            }
            JoinTaken(taken);
        }
        bool letGo;
        {
            MutexLock lock(state->mutex);
            state->ended = true;
            state->changed.NotifyAll();
            letGo = !state->owned;
        }
        // Let go: nobody joins it by its WorkerThread, so it hands itself over.
        // (Its WorkerThread, if it goes later, sees it ended and does that.)
        if (letGo) HandToReaper(state);
    }
};

void* ThreadMain(void* parameter) {
    // No allocation and no free before the body: a thread's first one costs
    // it the C library's per-thread cache, which a peer that only waits in
    // recv never needs.
    const StatePtr state = static_cast<WorkerThread::State*>(parameter)->shared_from_this();
    state->id.store(::pthread_self());
    ApplyPriority(state->priority);
    const Ending ending{state};
    state->body();
    return nullptr;
}

// At static destruction: the threads on the reaper's list, and those past
// their bodies on their way to it, are joined, so that none is left unjoined
// where no start or end came after them (a program that links the library's
// code without its unload entry). Threads still in their bodies are not
// waited for: the process ends with them.
struct EndedThreadsReaper {
    ~EndedThreadsReaper() {
        std::vector<StatePtr> taken;
        {
            MutexLock lock(RegistryMutex());
            taken = TakeEndedLocked();
            std::vector<StatePtr>().swap(TheRegistry().ended);
            const pthread_t self = ::pthread_self();
            for (auto& state : TheRegistry().threads) {
                if (state->joinTaken || !state->returned.load() || ::pthread_equal(state->id.load(), self) != 0)
                    continue;
                state->joinTaken = true;
                taken.push_back(state);
            }
        }
        JoinTaken(taken);
    }
};
const EndedThreadsReaper reaper;

}  // namespace

WorkerThread::WorkerThread(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<WorkerThread> WorkerThread::Start(std::function<void()> body, int priority) {
    Registry& registry = TheRegistry();
    auto state = std::make_shared<State>();
    state->body = std::move(body);
    state->priority = priority;
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return nullptr;
    (void)::pthread_attr_setstacksize(&attributes, StackBytes());
    MutexLock lock(RegistryMutex());
    // Once the end has begun no thread is started.
    const bool started =
        !registry.ending && ::pthread_create(&state->handle, &attributes, ThreadMain, state.get()) == 0;
    ::pthread_attr_destroy(&attributes);
    // A stack freed by a thread that has left is used again by this one.
    ReapEndedLocked();
    if (!started) return nullptr;
    state->id.store(state->handle);
    state->place = registry.threads.insert(registry.threads.end(), state);
    state->registered = true;
    // One allocation for the object and its count.
    struct Made : WorkerThread {
        explicit Made(StatePtr made) : WorkerThread(std::move(made)) {}
    };
    return std::make_shared<Made>(std::move(state));
}

int WorkerThread::Wait(int timeoutMs) {
    if (IsCurrent()) return kWaitTimedOut;
    MutexLock lock(state_->mutex);
    if (timeoutMs < 0) {
        while (!state_->ended) state_->changed.Wait(state_->mutex);
        return kWaitEnded;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!state_->ended)
        if (!state_->changed.WaitUntil(state_->mutex, deadline) && !state_->ended) return kWaitTimedOut;
    return kWaitEnded;
}

bool WorkerThread::HasEnded() const {
    MutexLock lock(state_->mutex);
    return state_->ended;
}

bool WorkerThread::IsCurrent() const { return ::pthread_equal(::pthread_self(), state_->id.load()) != 0; }

WorkerThread::~WorkerThread() {
    bool ended;
    {
        MutexLock lock(state_->mutex);
        state_->owned = false;
        ended = state_->ended;
    }
    // A running thread, or this very one, is let go: it hands itself to the
    // reaper as it ends, and the library's end joins it at the latest.
    if (ended) HandToReaper(state_);
}

void BeginWorkerThreadsEnd() {
    MutexLock lock(RegistryMutex());
    TheRegistry().ending = true;
}

namespace {
constinit thread_local int t_hostCallDepth = 0;
constinit thread_local int t_keptFailure = 0;
}  // namespace

int HostCallDepth() { return t_hostCallDepth; }

int KeptFailure() { return t_keptFailure; }

void SetKeptFailure(int code) { t_keptFailure = code; }

void SetHostCallDepth(int depth) { t_hostCallDepth = depth; }

int RaiseHostCallDepth() { return t_hostCallDepth++; }

void EndAllWorkerThreads(int boundMs) {
    Registry& registry = TheRegistry();
    std::vector<StatePtr> taken;
    const pthread_t self = ::pthread_self();
    {
        MutexLock lock(RegistryMutex());
        registry.ending = true;
        // A thread the caller runs on (the end begun from a library thread)
        // cannot be joined by itself; it is left as it is.
        for (auto& state : registry.threads) {
            state->registered = false;
            if (state->joinTaken || ::pthread_equal(state->id.load(), self) != 0) continue;
            state->joinTaken = true;
            taken.push_back(state);
        }
        registry.threads.clear();
        // Its storage too: the library's own memory, unmapped with it, is all
        // that would refer to it.
        std::vector<StatePtr>().swap(registry.ended);
    }
    // Every thread has been released. One that does not end within the bound
    // is still in the host, let go by the end: it ends in the trampoline
    // (platform/host_trampoline.h) without returning here, so it is detached,
    // never joined.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    for (const auto& state : taken) {
        bool ended = false;
        {
            MutexLock lock(state->mutex);
            while (!state->ended)
                if (!state->changed.WaitUntil(state->mutex, deadline) && !state->ended) break;
            ended = state->ended;
        }
        pthread_t handle;
        {
            MutexLock lock(RegistryMutex());
            handle = state->handle;
        }
        if (ended)
            ::pthread_join(handle, nullptr);
        else
            ::pthread_detach(handle);
    }
}

namespace {

// In a forked child: a parent's thread may have held its state's lock at the
// fork, so the lock is made anew; its handle names a thread of another
// process, so nobody joins it (joinTaken), and a wait for it answers "ended".
void ForgetInChild(WorkerThread::State& state) VEM_NO_THREAD_SAFETY_ANALYSIS {
    new (&state.mutex) Mutex();
    new (&state.changed) CondVar();
    state.ended = true;
    state.joinTaken = true;
    state.registered = false;
}

}  // namespace

// The registry is held across the fork, so that the child never inherits it
// half-changed; the lock is taken here and let go in AfterFork, which the
// analysis cannot follow across the two calls.
void BeforeFork() VEM_NO_THREAD_SAFETY_ANALYSIS {
    RegistryMutex().lock();
    Registry& registry = TheRegistry();
    // The child's list of inherited threads needs no allocation in the child.
    registry.inherited.reserve(registry.inherited.size() + registry.threads.size() + registry.ended.size());
}

void AfterFork(bool inChild) VEM_NO_THREAD_SAFETY_ANALYSIS {
    Registry& registry = TheRegistry();
    if (inChild) {
        // Only the forking thread runs here; every thread on the lists is a
        // parent's, kept (never freed, never joined) but forgotten.
        for (const auto& state : registry.threads) ForgetInChild(*state);
        for (const auto& state : registry.ended) ForgetInChild(*state);
        registry.inherited.insert(registry.inherited.end(), registry.threads.begin(), registry.threads.end());
        registry.inherited.insert(registry.inherited.end(), registry.ended.begin(), registry.ended.end());
        registry.threads.clear();
        registry.ended.clear();
    }
    RegistryMutex().unlock();
}

}  // namespace vem::platform
