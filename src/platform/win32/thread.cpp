#include "platform/thread.h"

#include <atomic>
#include <memory>

#include "platform/win32/winsock.h"

namespace vem::platform {

struct WorkerThread::State {
    HANDLE handle = nullptr;
    // Written by the thread itself as its first act, and by CreateThread's
    // answer: the same value, whichever comes first.
    std::atomic<DWORD> id{0};
};

namespace {

struct Launch {
    std::shared_ptr<WorkerThread::State> state;
    std::function<void()> body;
    int priority = 0;
};

// The thread owns its body: everything the body holds is released before the
// thread ends, so a wait that gives kWaitEnded means all of it has gone. It
// sets its own priority before the body's first instruction, so that it runs
// at once rather than wait, suspended, for its starter to resume it.
DWORD WINAPI ThreadMain(void* parameter) {
    std::unique_ptr<Launch> start(static_cast<Launch*>(parameter));
    start->state->id.store(::GetCurrentThreadId());
    (void)::SetThreadPriority(::GetCurrentThread(), start->priority);
    start->state.reset();
    start->body();
    start.reset();
    return 0;
}

}  // namespace

WorkerThread::WorkerThread(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<WorkerThread> WorkerThread::Start(std::function<void()> body, int priority) {
    auto state = std::make_shared<State>();
    auto start = std::make_unique<Launch>(Launch{state, std::move(body), priority});
    DWORD id = 0;
    state->handle = ::CreateThread(nullptr, 0, ThreadMain, start.get(), 0, &id);
    if (state->handle == nullptr) return nullptr;
    start.release();
    state->id.store(id);
    return std::shared_ptr<WorkerThread>(new WorkerThread(std::move(state)));
}

int WorkerThread::Wait(int timeoutMs) {
    if (IsCurrent()) return kWaitTimedOut;
    const DWORD limit = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    switch (::WaitForSingleObject(state_->handle, limit)) {
    case WAIT_OBJECT_0:
        return kWaitEnded;
    case WAIT_TIMEOUT:
        return kWaitTimedOut;
    default:
        return kWaitFailed;
    }
}

bool WorkerThread::HasEnded() const { return ::WaitForSingleObject(state_->handle, 0) == WAIT_OBJECT_0; }

// A thread that has ended is current to no one, even where its id has been
// handed to a new thread since.
bool WorkerThread::IsCurrent() const { return ::GetCurrentThreadId() == state_->id.load() && !HasEnded(); }

// Closing the handle never waits: a thread that still runs goes on by itself.
WorkerThread::~WorkerThread() { ::CloseHandle(state_->handle); }

}  // namespace vem::platform
