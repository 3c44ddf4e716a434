#include "platform/thread.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>

#include "platform/immortal.h"
#include "platform/win32/winsock.h"

namespace vem::platform {

// How a thread leaves, in the normal case and at the library's end.
//
// FreeLibrary runs the end under the loader lock, where no thread can end: a
// thread that returns blocks in ExitThread until the lock is free, and by
// then the library is unmapped. That is safe once the thread is out of
// library code, and fatal while it still returns through it. So once the end
// has begun, a thread's last act is SignalObjectAndWait(parked, a never
// signalled event): in one step it says that it left library code for good
// and parks in a kernel wait, holding no lock. The end waits for those
// events, then ends the parked threads (TerminateThread is safe there: they
// are in a kernel wait and own nothing).
struct WorkerThread::State {
    HANDLE handle = nullptr;
    // Manual reset: set once the thread runs no more library code, parked
    // or on its way back to the system; waits take it for the thread's end,
    // which under the loader lock never comes.
    HANDLE parked = nullptr;
    DWORD id = 0;
    // Set by the thread's first instruction of library code. A thread made
    // just before the end may not have begun: it waits in the loader for the
    // loader lock, and would begin in an unmapped library once the end returns.
    std::atomic<bool> started{false};
    std::function<void()> body;
    // The handles go with the last holder: the end may wait on a thread
    // whose WorkerThread has gone.
    ~State() {
        if (handle != nullptr) ::CloseHandle(handle);
        if (parked != nullptr) ::CloseHandle(parked);
    }
};

namespace {

// Never destroyed: the end may run after static destruction began.
struct Registry {
    std::mutex mutex;
    bool ending = false;
    HANDLE never = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::list<std::shared_ptr<WorkerThread::State>> threads;
};

Registry& TheRegistry() { return Immortal<Registry>(); }

// The thread owns its body: everything the body holds is released before the
// thread ends, so a wait that gives kWaitEnded means all of it has gone.
DWORD WINAPI ThreadMain(void* parameter) {
    (*static_cast<std::shared_ptr<WorkerThread::State>*>(parameter))->started.store(true);
    std::shared_ptr<WorkerThread::State> state(std::move(*static_cast<std::shared_ptr<WorkerThread::State>*>(parameter)));
    delete static_cast<std::shared_ptr<WorkerThread::State>*>(parameter);
    state->body();
    state->body = nullptr;
    Registry& registry = TheRegistry();
    HANDLE parked = state->parked;
    {
        std::lock_guard lock(registry.mutex);
        if (!registry.ending) {
            // The normal way: out of the registry and back through the system.
            registry.threads.remove(state);
            ::SetEvent(parked);
            return 0;
        }
    }
    // The end has begun: the registry holds the state, so parked stays valid.
    state.reset();
    ::SignalObjectAndWait(parked, registry.never, INFINITE, FALSE);
    return 0;
}

}  // namespace

WorkerThread::WorkerThread(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<WorkerThread> WorkerThread::Start(std::function<void()> body, int priority) {
    Registry& registry = TheRegistry();
    auto state = std::make_shared<State>();
    state->body = std::move(body);
    state->parked = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (state->parked == nullptr) return nullptr;
    std::lock_guard lock(registry.mutex);
    // Once the end has begun no thread is started.
    if (registry.ending) return nullptr;
    auto* parameter = new std::shared_ptr<State>(state);
    // Suspended, so that the priority holds from the body's first instruction.
    // The library's own reserve, not the host executable's default.
    state->handle = ::CreateThread(nullptr, kThreadStackBytes, ThreadMain, parameter,
                                   CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, &state->id);
    if (state->handle == nullptr) {
        delete parameter;
        return nullptr;
    }
    registry.threads.push_back(state);
    (void)::SetThreadPriority(state->handle, priority);
    ::ResumeThread(state->handle);
    return std::shared_ptr<WorkerThread>(new WorkerThread(std::move(state)));
}

int WorkerThread::Wait(int timeoutMs) {
    if (IsCurrent()) return kWaitTimedOut;
    const DWORD limit = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    // A parked thread has ended as far as the library is concerned.
    const HANDLE either[] = {state_->handle, state_->parked};
    switch (::WaitForMultipleObjects(2, either, FALSE, limit)) {
    case WAIT_OBJECT_0:
    case WAIT_OBJECT_0 + 1:
        return kWaitEnded;
    case WAIT_TIMEOUT:
        return kWaitTimedOut;
    default:
        return kWaitFailed;
    }
}

bool WorkerThread::HasEnded() const {
    const HANDLE either[] = {state_->handle, state_->parked};
    const DWORD outcome = ::WaitForMultipleObjects(2, either, FALSE, 0);
    return outcome == WAIT_OBJECT_0 || outcome == WAIT_OBJECT_0 + 1;
}

// A thread that has ended is current to no one, even where its id has been
// handed to a new thread since.
bool WorkerThread::IsCurrent() const { return ::GetCurrentThreadId() == state_->id && !HasEnded(); }

// Never waits: a thread that still runs goes on by itself.
WorkerThread::~WorkerThread() = default;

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
        threads = registry.threads;
    }
    // One deadline for all: they were released together. A thread that left
    // the registry just before the end is in its last instructions on the way
    // to ExitThread, where it blocks on the loader lock outside the library.
    const DWORD start = ::GetTickCount();
    const DWORD self = ::GetCurrentThreadId();
    for (const auto& state : threads) {
        if (state->id == self) continue;
        // Not begun, and it cannot begin while the loader lock is held: it
        // waits in the loader, or has just left it. Suspended for good, it
        // never runs library code at all; as far as waits go it has left.
        if (!state->started.load()) {
            (void)::SuspendThread(state->handle);
            ::SetEvent(state->parked);
            continue;
        }
        const DWORD elapsed = ::GetTickCount() - start;
        const DWORD left = elapsed < static_cast<DWORD>(boundMs) ? static_cast<DWORD>(boundMs) - elapsed : 0;
        const HANDLE either[] = {state->handle, state->parked};
        if (::WaitForMultipleObjects(2, either, FALSE, left) == WAIT_OBJECT_0 + 1)
            (void)::TerminateThread(state->handle, 0);
    }
}

}  // namespace vem::platform
