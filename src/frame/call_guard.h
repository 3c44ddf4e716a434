// The guard that every export opens for the length of the call. The library
// keeps no per-call framework state on any platform, so it holds nothing; it
// stays so that every export has the one place to add such state.
#pragma once

namespace vem {

class CallGuard {
public:
    CallGuard() = default;
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;
};

}  // namespace vem
