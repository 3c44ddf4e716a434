#include "endpoint/host_calls.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/debug_output.h"
#include "platform/immortal.h"

namespace vem::host {

namespace {

// Never destroyed: a thread still returning from the host at process exit
// must find the gate as it was. The threads inside are known by id, not by a
// thread_local (which a library loaded with dlopen keeps in memory that a
// sanitizer sees freed and reused): an end begun from inside a callback
// (exit() in StateProc) must not wait for its own thread.
struct Gate {
    std::atomic<bool> ending{false};
    std::mutex mutex;
    std::condition_variable left;
    std::vector<std::thread::id> inside;
};

Gate& TheGate() { return Immortal<Gate>(); }

}  // namespace

namespace detail {

bool Enter() noexcept {
    Gate& gate = TheGate();
    std::lock_guard lock(gate.mutex);
    if (gate.ending.load()) return false;
    try {
        gate.inside.push_back(std::this_thread::get_id());
    } catch (...) {
        return false;  // no memory to note the call: not made
    }
    return true;
}

void Leave() noexcept {
    Gate& gate = TheGate();
    std::lock_guard lock(gate.mutex);
    const auto self = std::find(gate.inside.begin(), gate.inside.end(), std::this_thread::get_id());
    if (self != gate.inside.end()) gate.inside.erase(self);
    if (gate.ending.load()) gate.left.notify_all();
}

void ReportThrown(const char* what) noexcept {
    char line[128];
    std::snprintf(line, sizeof line, "\nVEMTCPIP: the host's %s threw an exception; taken as result 0", what);
    platform::DebugOutput(line);
}

}  // namespace detail

void BeginEnd() {
    Gate& gate = TheGate();
    std::lock_guard lock(gate.mutex);
    gate.ending.store(true);
}

bool Ending() { return TheGate().ending.load(); }

void AwaitCallsInside() {
    Gate& gate = TheGate();
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(gate.mutex);
    gate.left.wait(lock, [&] {
        return std::all_of(gate.inside.begin(), gate.inside.end(), [&](std::thread::id id) { return id == self; });
    });
    // Nothing enters again: the list's memory goes before the library does.
    if (gate.inside.empty()) std::vector<std::thread::id>().swap(gate.inside);
}

}  // namespace vem::host
