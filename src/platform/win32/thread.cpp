#include "platform/thread.h"

#include <memory>

#include "platform/win32/winsock.h"

namespace vem::platform {

struct WorkerThread::State {
    HANDLE handle = nullptr;
    DWORD id = 0;
};

namespace {

// The thread owns its body: everything the body holds is released before the
// thread ends, so a wait that gives kWaitEnded means all of it has gone.
DWORD WINAPI ThreadMain(void* parameter) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(parameter));
    (*body)();
    body.reset();
    return 0;
}

}  // namespace

WorkerThread::WorkerThread(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<WorkerThread> WorkerThread::Start(std::function<void()> body, int priority) {
    auto state = std::make_shared<State>();
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    // Suspended, so that the priority holds from the body's first instruction.
    state->handle = ::CreateThread(nullptr, 0, ThreadMain, owned.get(), CREATE_SUSPENDED, &state->id);
    if (state->handle == nullptr) return nullptr;
    owned.release();
    (void)::SetThreadPriority(state->handle, priority);
    ::ResumeThread(state->handle);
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
bool WorkerThread::IsCurrent() const { return ::GetCurrentThreadId() == state_->id && !HasEnded(); }

// Closing the handle never waits: a thread that still runs goes on by itself.
WorkerThread::~WorkerThread() { ::CloseHandle(state_->handle); }

}  // namespace vem::platform
