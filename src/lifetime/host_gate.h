// The host-call gate's end: the side of endpoint/host_calls.h that only the
// library's end and the fork handlers use.
//
// The gate counts the calls that are inside the host, so that the end can
// wait for exactly those (their callback returns into library code, which
// must still be mapped); each thread also keeps its own depth, so that an end
// begun from inside a callback (exit() in StateProc) does not wait for itself.
#pragma once

#include "endpoint/host_calls.h"

namespace vem::host {

// From now on every Call refuses. Never blocks.
void BeginEnd();
// Only after BeginEnd, so that none enters meanwhile: waits until no thread
// but the caller is inside a host callback, up to boundMs where the
// trampoline can take over the calls left (without a bound where it cannot).
// True when none is left.
bool AwaitCallsInside(int boundMs);
// The end's last word on the callbacks still in the host, the caller's own
// included: each such thread ends in the trampoline when its callback
// returns, and never runs library code again.
void LetGoCallsInside();
// In a forked child, before anything else runs there: of the callbacks under
// way only the calling thread's own exist in it.
void ForgetOtherThreadsCalls() noexcept;

}  // namespace vem::host
