// The one exception that is not an exception: the unwind by which the C
// runtime ends a thread (pthread_exit, pthread_cancel, an interpreter that
// ends a thread asking for its lock back during its own exit). It must pass
// through every frame of the library and reach the thread's start: caught and
// kept, it aborts the process ("exception not rethrown"); stopped by a
// noexcept frame, it terminates it.
//
// ForcedUnwind names its type where the runtime has one (glibc with the GNU
// C++ runtime); elsewhere it is a type that nothing throws.
#pragma once

#if defined(__GLIBCXX__) && defined(__linux__)
#include <cxxabi.h>
#endif

// For a function that catches ForcedUnwind: the catch binds a reference to
// an exception object that does not exist (the unwind carries none), which
// the undefined-behaviour sanitizer would otherwise report as a null binding.
#if defined(__GNUC__)
#define VEM_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("undefined")))
#else
#define VEM_CATCHES_FORCED_UNWIND
#endif

namespace vem::platform {

#if defined(__GLIBCXX__) && defined(__linux__)
using ForcedUnwind = abi::__forced_unwind;
#else
struct ForcedUnwind {};
#endif

}  // namespace vem::platform
