// The rounds of `watch`, kept per scale: each scale's probe (and request)
// starts every interval from the watch's start, on a worker thread of a
// fixed set, whatever the others do; a scale still busy when its turn comes
// again (a silent one, a slow answer) skips that turn, and no other waits
// for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vemtcp {

class WatchRounds {
public:
    using Clock = std::chrono::steady_clock;

    // work(i) runs scale i's turn on a worker; what it writes for scale i
    // is the main thread's once TakeDone has handed i back.
    WatchRounds(std::size_t scales, std::chrono::milliseconds interval, std::size_t workers,
                std::function<void(std::size_t)> work);
    // Only once idle (Drain) or never (the process leaves with LeaveNow).
    ~WatchRounds();
    WatchRounds(const WatchRounds&) = delete;
    WatchRounds& operator=(const WatchRounds&) = delete;

    // Starts the turn of every scale that is due and not busy; the time the
    // next idle one is due.
    Clock::time_point StartDue(Clock::time_point now);
    // Scale i's turn at the next StartDue, off its beat (its turns on the
    // beat stay as they were); when its turn is under way, once that ends.
    void Hurry(std::size_t i);
    // The scales whose turn ended since the last call, in that order.
    std::vector<std::size_t> TakeDone();
    bool AnyDone() const;
    // The round the watch is in: 1 in its first interval.
    long Round(Clock::time_point now) const;
    // Starts no more turns and waits for those under way; false when one
    // is still running at the limit.
    bool Drain(std::chrono::milliseconds limit);
    // Lets the workers go, for the process's end.
    void Abandon();

private:
    void Work();

    const std::chrono::milliseconds interval_;
    const Clock::time_point start_;
    const std::function<void(std::size_t)> work_;
    std::vector<Clock::time_point> due_;  // main thread only
    std::vector<bool> busy_;              // main thread only
    std::vector<bool> hurried_;           // main thread only
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::size_t> queue_;  // under mutex_
    std::vector<std::size_t> done_;  // under mutex_
    std::size_t running_ = 0;        // under mutex_
    bool stopping_ = false;          // under mutex_
    std::vector<std::thread> workers_;
};

}  // namespace vemtcp
