#include "endpoint/host_calls.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform/debug_output.h"
#include "platform/immortal.h"

namespace vem::host {

namespace {

// Never destroyed: a thread still returning from the host at process exit
// must find the gate as it was.
struct Gate {
    std::atomic<bool> ending{false};
    std::atomic<int> inside{0};
    std::mutex mutex;
    std::condition_variable left;
};

Gate& TheGate() { return Immortal<Gate>(); }

// Whether this thread is inside a host callback: an end begun from inside one
// (exit() in a callback) must not wait for itself.
thread_local int t_depth = 0;

void Release(Gate& gate) noexcept {
    if (gate.inside.fetch_sub(1) == 1 || gate.ending.load()) {
        std::lock_guard lock(gate.mutex);
        gate.left.notify_all();
    }
}

}  // namespace

namespace detail {

bool Enter() noexcept {
    Gate& gate = TheGate();
    // Counted before the flag is read, and the end sets the flag before it
    // reads the count: either this thread sees the end, or the end sees it inside.
    gate.inside.fetch_add(1);
    if (gate.ending.load()) {
        Release(gate);
        return false;
    }
    ++t_depth;
    return true;
}

void Leave() noexcept {
    --t_depth;
    Release(TheGate());
}

void ReportThrown(const char* what) noexcept {
    char line[128];
    std::snprintf(line, sizeof line, "\nVEMTCPIP: the host's %s threw an exception; taken as result 0", what);
    platform::DebugOutput(line);
}

}  // namespace detail

void BeginEnd() { TheGate().ending.store(true); }

bool Ending() { return TheGate().ending.load(); }

void AwaitCallsInside() {
    Gate& gate = TheGate();
    const int own = t_depth;
    std::unique_lock lock(gate.mutex);
    gate.left.wait(lock, [&] { return gate.inside.load() <= own; });
}

}  // namespace vem::host
