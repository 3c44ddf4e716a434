#include "endpoint/host_calls.h"

#include <atomic>
#include <cstdio>

#include "platform/debug_output.h"
#include "platform/immortal.h"
#include "platform/mutex.h"

namespace vem::host {

namespace {

// Constant-initialised and trivially destroyed: a thread still returning from
// the host at process exit finds them as they were. The order of the two
// atomics is sequentially consistent: either Enter sees the end begun, or the
// end sees the call counted.
constinit std::atomic<bool> g_ending{false};
constinit std::atomic<int> g_inside{0};
// This thread's own calls under way (a callback may call an export that
// reports again on the same thread).
constinit thread_local int t_depth = 0;

// Only the end waits, so only the end's waiter is ever woken: a Leave takes
// this lock only once the end has begun.
struct EndSignal {
    platform::Mutex mutex;
    platform::CondVar left;
};

EndSignal& TheEndSignal() { return Immortal<EndSignal>(); }

void Left() noexcept {
    g_inside.fetch_sub(1);
    if (!g_ending.load()) return;
    EndSignal& signal = TheEndSignal();
    platform::MutexLock lock(signal.mutex);
    signal.left.NotifyAll();
}

}  // namespace

namespace detail {

bool Enter() noexcept {
    g_inside.fetch_add(1);
    if (g_ending.load()) {
        Left();
        return false;
    }
    ++t_depth;
    return true;
}

void Leave() noexcept {
    --t_depth;
    Left();
}

void ReportThrown(const char* what) noexcept {
    char line[128];
    std::snprintf(line, sizeof line, "\nVEMTCPIP: the host's %s threw an exception; taken as result 0", what);
    platform::DebugOutput(line);
}

}  // namespace detail

void BeginEnd() { g_ending.store(true); }

bool Ending() { return g_ending.load(); }

void AwaitCallsInside() {
    // The caller's own calls stay under way while it waits: it is inside them.
    const int own = t_depth;
    EndSignal& signal = TheEndSignal();
    platform::MutexLock lock(signal.mutex);
    while (g_inside.load() > own) signal.left.Wait(signal.mutex);
}

void ForgetOtherThreadsCalls() noexcept { g_inside.store(t_depth); }

}  // namespace vem::host
