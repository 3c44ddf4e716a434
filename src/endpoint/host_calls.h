// The one gate through which the library calls the host (RecvProc, StateProc):
// the side that the endpoints see. The gate itself, its count of the calls
// inside the host and the end's wait for them, is the lifetime room's
// (lifetime/host_gate.h); host_gate.cpp implements these too.
//
// Once the library has begun to end, the gate refuses: no report and no data
// reach the host after that moment. No lock is taken on the way in or out:
// every callback of every endpoint passes here.
//
// An exception thrown through the C callback counts as the failure result 0.
// A forced unwind (the thread is being ended: pthread_exit, an interpreter
// that ends its threads at its own exit) is no exception: it leaves the gate
// as a return does and goes on to the thread's start.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/forced_unwind.h"
#include "platform/host_trampoline.h"
#include "vemtcpip.h"

namespace vem::host {

using HostProc = int(VEMTCPIP_CALL*)(DATA_INFO);

// proc(record), or 0 when it was refused or threw. Through the platform's
// trampoline, so that an end that lets go of a callback still in the host
// never has that thread return into the library.
int Call(const char* what, HostProc proc, const DATA_INFO& record);
// The same for any callable, called directly.
template <typename Callback>
int Call(const char* what, Callback&& callback);

// True once the library has begun to end: a worker thread asks it whether it
// may still go on (an export, whether it may still start anything).
bool Ending();

namespace detail {

// One call inside the gate, from Enter to the end of its scope, which leaves
// the gate on every way out of the callback, a forced unwind included.
struct Inside;
// False once the end has begun (nothing to leave then).
bool Enter(Inside& inside) noexcept;
void Leave(const Inside& inside) noexcept;
void ReportThrown(const char* what) noexcept;

struct Inside {
    // The count the call is on; null while it is not.
    std::atomic<uint32_t>* word = nullptr;
    // The thread's depth of calls that Enter found (calls nest, so it is the
    // depth again once the callback is left).
    int depth = 0;
    // The trampoline has already taken the call off the count.
    bool takenOff = false;

    Inside() = default;
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    ~Inside() {
        if (word != nullptr) Leave(*this);
    }
};

}  // namespace detail

// Not noexcept: a forced unwind must pass through (a noexcept frame would
// turn it into std::terminate).
inline VEM_CATCHES_FORCED_UNWIND int Call(const char* what, HostProc proc, const DATA_INFO& record) {
    detail::Inside inside;
    if (!detail::Enter(inside)) return 0;
    try {
        return platform::CallHost(proc, record, inside.takenOff);
    } catch (const platform::ForcedUnwind&) {
        throw;  // the thread is ending; swallowed, it aborts the process
    } catch (...) {
        detail::ReportThrown(what);
        return 0;
    }
}

template <typename Callback>
VEM_CATCHES_FORCED_UNWIND int Call(const char* what, Callback&& callback) {
    detail::Inside inside;
    if (!detail::Enter(inside)) return 0;
    try {
        return static_cast<int>(std::forward<Callback>(callback)());
    } catch (const platform::ForcedUnwind&) {
        throw;
    } catch (...) {
        detail::ReportThrown(what);
        return 0;
    }
}

}  // namespace vem::host
