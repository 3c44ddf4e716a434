#include "lifetime/host_gate.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "platform/debug_output.h"
#include "platform/immortal.h"
#include "platform/mutex.h"
#include "platform/thread.h"

namespace vem::host {

namespace {

// Constant-initialised and trivially destroyed: a thread still returning from
// the host at process exit finds them as they were. The end flag and the
// count (the platform's word, which the trampoline takes calls off) are
// sequentially consistent: either Enter sees the end begun, or the end sees
// the call counted.
constinit std::atomic<bool> g_ending{false};
// This thread's own calls under way are platform::HostCallDepth (a callback
// may call an export that reports again on the same thread).

std::atomic<uint32_t>& Word() { return platform::HostCallWord(); }
uint32_t CallsIn(uint32_t word) { return word & ~platform::kCallsLetGo; }

// Only the end waits, so only the end's waiter is ever woken: a Leave takes
// this lock only once the end has begun.
struct EndSignal {
    platform::Mutex mutex;
    platform::CondVar left;
};

EndSignal& TheEndSignal() { return Immortal<EndSignal>(); }

void NotifyIfEnding() noexcept {
    if (!g_ending.load()) return;
    EndSignal& signal = TheEndSignal();
    platform::MutexLock lock(signal.mutex);
    signal.left.NotifyAll();
}

}  // namespace

namespace detail {

bool Enter(Inside& inside) noexcept {
    std::atomic<uint32_t>& word = Word();
    const uint32_t before = word.fetch_add(1);
    if (g_ending.load() || (before & platform::kCallsLetGo) != 0) {
        word.fetch_sub(1);
        NotifyIfEnding();
        return false;
    }
    inside.depth = platform::RaiseHostCallDepth();
    inside.word = &word;
    return true;
}

void Leave(const Inside& inside) noexcept {
    platform::SetHostCallDepth(inside.depth);
    if (!inside.takenOff) inside.word->fetch_sub(1);
    NotifyIfEnding();
}

void ReportThrown(const char* what) noexcept {
    char line[128];
    std::snprintf(line, sizeof line, "\nVEMTCPIP: the host's %s threw an exception; taken as result 0", what);
    platform::DebugOutput(line);
}

}  // namespace detail

void BeginEnd() { g_ending.store(true); }

bool Ending() { return g_ending.load(); }

bool AwaitCallsInside(int boundMs) {
    // The caller's own calls stay under way while it waits: it is inside them.
    const auto own = static_cast<uint32_t>(platform::HostCallDepth());
    const bool bounded = platform::TrampolineAvailable();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    EndSignal& signal = TheEndSignal();
    platform::MutexLock lock(signal.mutex);
    while (CallsIn(Word().load()) > own) {
        if (!bounded)
            signal.left.Wait(signal.mutex);
        else if (!signal.left.WaitUntil(signal.mutex, deadline) && std::chrono::steady_clock::now() >= deadline)
            return CallsIn(Word().load()) <= own;
    }
    return true;
}

void LetGoCallsInside() {
    if (platform::TrampolineAvailable()) Word().fetch_or(platform::kCallsLetGo);
}

void ForgetOtherThreadsCalls() noexcept {
    Word().store((Word().load() & platform::kCallsLetGo) | static_cast<uint32_t>(platform::HostCallDepth()));
}

}  // namespace vem::host
