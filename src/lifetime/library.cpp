#include "lifetime/library.h"

#include <atomic>
#include <utility>

#include "lifetime/host_gate.h"
#include "platform/clock_wait.h"
#include "platform/host_trampoline.h"
#include "platform/immortal.h"
#include "platform/library_hooks.h"
#include "platform/sockets.h"
#include "platform/thread.h"

namespace vem {

namespace {

// How long the end gives each released thread, all together, to leave
// library code where it cannot wait for a thread to end (Win32's loader lock).
constexpr int kThreadsLeaveMs = 2000;
// How long the end waits for the callbacks under way to return, where the
// trampoline can take over those left (a callback may wait for a lock the
// unloading thread holds); and then for the threads, which it has released
// meanwhile, once it had to let some callback go.
constexpr int kCallsLeaveMs = 2000;
constexpr int kThreadsLeaveAfterLetGoMs = 200;

// Neither is ever destroyed: the end runs from the platform's unload entry,
// and at process exit a host thread still inside an export, or a library
// thread returning from the host, must not meet a destroyed manager.
CVEMTCPIPApp& TheApp() { return Immortal<CVEMTCPIPApp>(); }

}  // namespace

bool CVEMTCPIPApp::InitInstance() { return platform::StartSocketLayer().ok(); }

void CVEMTCPIPApp::ExitInstance() { platform::CleanupSocketLayer(); }

namespace {

// The manager of this process. A forked child gets one of its own, empty, and
// never touches the parent's (its endpoints' locks may be held by threads that
// do not exist in the child); the parent's is kept as it was, never destroyed.
std::atomic<CVEMSocketManager*>& CurrentManager() {
    static std::atomic<CVEMSocketManager*> current{&Immortal<CVEMSocketManager>()};
    return current;
}

// The manager a child will get, made before each fork: nothing is allocated
// in the child's first moments, where a lock of a thread that does not exist
// there may be held (an allocator's).
CVEMSocketManager*& SpareManager() {
    static CVEMSocketManager* spare = nullptr;
    return spare;
}

}  // namespace

CVEMSocketManager& TheManager() { return *CurrentManager().load(std::memory_order_acquire); }

bool OnLibraryLoad() {
    // Built in this order: the manager after the application object.
    CVEMTCPIPApp& app = TheApp();
    TheManager();
    if (app.InitInstance()) return true;
    app.ExitInstance();
    return false;
}

void OnLibraryUnload() {
    // The unload order: the host is called no more; every endpoint is released at
    // once; callbacks under way return; no thread is left in library code; the
    // endpoints and their sockets go; the socket layer ends last.
    host::BeginEnd();
    platform::BeginWorkerThreadsEnd();
    TheManager().BeginEnd();
    const bool callsLeft = host::AwaitCallsInside(kCallsLeaveMs);
    // Any call still counted (the caller's own too: dlclose from a callback)
    // ends its thread in the trampoline rather than return into this image.
    host::LetGoCallsInside();
    platform::EndAllWorkerThreads(callsLeft ? kThreadsLeaveMs : kThreadsLeaveAfterLetGoMs);
    TheManager().FinishEnd();
    TheApp().ExitInstance();
    platform::ReleaseTrampolineIfIdle();
}

void OnBeforeFork() {
    CurrentManager();
    // Kept for the next fork when this one leaves it to the parent.
    if (SpareManager() == nullptr) SpareManager() = new CVEMSocketManager();
    platform::BeforeFork();
    platform::ClockWaitBeforeFork();
}

void OnAfterFork(bool inChild) {
    if (inChild) {
        // Only the forking thread exists in the child: of the callbacks under
        // way only its own are, and of the threads none is the child's.
        host::ForgetOtherThreadsCalls();
        CurrentManager().store(std::exchange(SpareManager(), nullptr), std::memory_order_release);
    }
    platform::ClockWaitAfterFork(inChild);
    platform::AfterFork(inChild);
}

void OnProcessExit() {
    // Every other thread is gone already, perhaps in the middle of a lock:
    // nothing may wait, and the system closes the sockets. Only no more calls.
    host::BeginEnd();
}

}  // namespace vem
