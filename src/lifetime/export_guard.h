// The exports' guard: every export but GetLibraryInfo hands its call to the
// one manager through it.
#pragma once

#include "endpoint/host_calls.h"
#include "lifetime/library.h"
#include "platform/failure.h"
#include "platform/forced_unwind.h"

namespace vem {

// The manager reports failures as results; should anything throw regardless
// (memory exhausted), the host gets the failure result, not a crash. Once the
// library has begun to end (a callback still returning calls in), nothing is
// registered, connected or started any more.
// A forced unwind (a host thread that ends itself inside a callback the
// library made on it) passes through to the thread's start. A -1 leaves the
// system's reason for it in errno (WSAGetLastError), whatever came after.
template <typename Call>
VEM_CATCHES_FORCED_UNWIND int Guarded(Call&& call) {
    if (host::Ending()) return 0;
    platform::FailureScope failure;
    try {
        const int result = call(TheManager());
        return failure.Hand(result);
    } catch (const platform::ForcedUnwind&) {
        throw;
    } catch (...) {
        return 0;
    }
}

}  // namespace vem
