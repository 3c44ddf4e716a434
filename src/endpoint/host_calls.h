// The one gate through which the library calls the host (RecvProc, StateProc).
//
// Once the library has begun to end, the gate refuses: no report and no data
// reach the host after that moment. It knows the threads that are inside a
// host callback, so that the end can wait for exactly those (their callback
// returns into library code, which must still be mapped), and it catches an
// exception thrown through the C callback, which counts as the failure result 0.
#pragma once

#include <utility>

namespace vem::host {

// The callback's result, or 0 when it was refused or threw.
template <typename Callback>
int Call(const char* what, Callback&& callback) noexcept;

// From now on every Call refuses. Never blocks.
void BeginEnd();
bool Ending();
// Waits, without a bound, until no thread but the caller is inside a host
// callback. Only after BeginEnd, so that none enters meanwhile.
void AwaitCallsInside();

namespace detail {
// Enter answers false once the end has begun; a true Enter is paired with Leave.
bool Enter() noexcept;
void Leave() noexcept;
void ReportThrown(const char* what) noexcept;
}  // namespace detail

template <typename Callback>
int Call(const char* what, Callback&& callback) noexcept {
    if (!detail::Enter()) return 0;
    int result = 0;
    try {
        result = static_cast<int>(std::forward<Callback>(callback)());
    } catch (...) {
        detail::ReportThrown(what);
        result = 0;
    }
    detail::Leave();
    return result;
}

}  // namespace vem::host
