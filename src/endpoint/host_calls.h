// The one gate through which the library calls the host (RecvProc, StateProc).
//
// Once the library has begun to end, the gate refuses: no report and no data
// reach the host after that moment. It counts the calls that are inside the
// host, so that the end can wait for exactly those (their callback returns
// into library code, which must still be mapped); each thread also keeps its
// own depth, so that an end begun from inside a callback (exit() in
// StateProc) does not wait for itself. No lock is taken on the way in or out:
// every callback of every endpoint passes here.
//
// An exception thrown through the C callback counts as the failure result 0.
// A forced unwind (the thread is being ended: pthread_exit, an interpreter
// that ends its threads at its own exit) is no exception: it leaves the gate
// as a return does and goes on to the thread's start.
#pragma once

#include <utility>

#include "platform/forced_unwind.h"

namespace vem::host {

// The callback's result, or 0 when it was refused or threw.
template <typename Callback>
int Call(const char* what, Callback&& callback);

// From now on every Call refuses. Never blocks.
void BeginEnd();
bool Ending();
// Waits, without a bound, until no thread but the caller is inside a host
// callback. Only after BeginEnd, so that none enters meanwhile.
void AwaitCallsInside();
// In a forked child, before anything else runs there: of the callbacks under
// way only the calling thread's own exist in it.
void ForgetOtherThreadsCalls() noexcept;

namespace detail {
// Enter answers false once the end has begun; a true Enter is paired with Leave.
bool Enter() noexcept;
void Leave() noexcept;
void ReportThrown(const char* what) noexcept;

// Leaves the gate on every way out of the callback, a forced unwind included.
struct Inside {
    Inside() = default;
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    ~Inside() { Leave(); }
};
}  // namespace detail

// Not noexcept: a forced unwind must pass through (a noexcept frame would
// turn it into std::terminate).
template <typename Callback>
VEM_CATCHES_FORCED_UNWIND int Call(const char* what, Callback&& callback) {
    if (!detail::Enter()) return 0;
    const detail::Inside inside;
    try {
        return static_cast<int>(std::forward<Callback>(callback)());
    } catch (const platform::ForcedUnwind&) {
        throw;  // the thread is ending; swallowed, it aborts the process
    } catch (...) {
        detail::ReportThrown(what);
        return 0;
    }
}

}  // namespace vem::host
