// Host threads that call at the same moment, for tests of overlapping calls.
// The Windows test host builds it too, so it needs only the standard library.
#pragma once

#include <barrier>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace vemtest {

// Runs each of the calls on a thread of its own, all released at once;
// returns when every one has returned.
inline void AtOnce(const std::vector<std::function<void()>>& calls) {
    std::barrier start(static_cast<std::ptrdiff_t>(calls.size()));
    std::vector<std::thread> threads;
    for (const auto& call : calls)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            call();
        });
    for (auto& thread : threads) thread.join();
}

}  // namespace vemtest
