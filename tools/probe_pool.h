// Many CheckIp probes at the same time, on worker threads, while the main
// thread waits for them, shows their progress and answers a stop: once a stop
// is asked no new probe starts, and the ones under way are abandoned, not
// awaited (a probe cannot be cut short): the command prints what it has and
// ends the process with LeaveNow while the pool still stands.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli_args.h"
#include "system_reason.h"

namespace vemtcp {

struct ProbeOutcome {
    int result = 0;       // CheckIp's: 1 reached
    long ms = 0;          // how long the probe took
    bool done = false;
    bool givenUp = false;  // still under way at the pool's limit: counted as not reached
    DownReason reason;     // why not reached (result != 1)
};

// The library's probe waits this long for a connection, or an echo reply.
constexpr long kProbeLimitMs = 1000;

// One probe as the pool makes it: CheckIp, timed, and the reason when it
// reached nothing. Blocks for up to two seconds.
ProbeOutcome ProbeOnce(const Target& target, unsigned count);

class ProbePool {
public:
    // onDone is called on a worker thread as each probe ends, with its index.
    // limit (0: none): a probe still under way after it is given up, and the
    // pool goes on without it; the caller ends the process with LeaveNow if
    // any is still running at its end (Idle false), rather than wait for it.
    ProbePool(std::vector<Target> targets, unsigned count, std::size_t atOnce,
              std::function<void(std::size_t, const ProbeOutcome&)> onDone = {},
              std::chrono::milliseconds limit = std::chrono::milliseconds(0));
    // Only after Wait returned true with Idle(), or Drain did: joins the workers.
    ~ProbePool();
    ProbePool(const ProbePool&) = delete;
    ProbePool& operator=(const ProbePool&) = delete;

    // Until every probe ended (true) or a stop was asked (false); tick is
    // called about every 100 ms meanwhile.
    bool Wait(const std::function<void()>& tick);
    // After a stop: true when the probes under way ended within the limit.
    bool Drain(std::chrono::milliseconds limit);

    std::size_t Size() const { return targets_.size(); }
    std::size_t Started() const { return started_; }
    std::size_t Done() const { return done_; }
    bool Idle() const { return Running() == 0; }
    std::size_t Reached() const { return reached_; }
    std::size_t Running() const;
    std::vector<ProbeOutcome> Outcomes() const;
    // Lets the workers go for the process's end (LeaveNow): the pool must
    // stand until then, as they still use it.
    void Abandon();

private:
    void Work();
    void GiveUpOverdue();

    const std::vector<Target> targets_;
    const unsigned count_;
    const std::function<void(std::size_t, const ProbeOutcome&)> onDone_;
    const std::chrono::milliseconds limit_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> started_{0};
    std::atomic<std::size_t> done_{0};
    std::atomic<std::size_t> reached_{0};
    mutable std::mutex mutex_;
    bool stopping_ = false;  // under mutex_
    std::condition_variable idle_;
    std::size_t running_ = 0;
    std::vector<ProbeOutcome> outcomes_;  // under mutex_
    std::vector<std::chrono::steady_clock::time_point> startedAt_;  // under mutex_
    std::vector<std::thread> workers_;
};

class Printer;

// Waits for the pool with status() on the status line every 100 ms; false,
// with "interrupted" written, as soon as a stop came: the caller then ends
// the process with LeaveNow before the pool is destroyed.
bool AwaitProbes(ProbePool& pool, Printer& printer, const std::function<std::string()>& status);

std::string SecondsText(long ms);  // "1.2 s"

// Ends the process at once with code, with what was printed flushed: for a
// stop while a probe that cannot be cut short still runs on another thread.
// Nothing is registered with the library then; the system closes the sockets.
// abandoned: a pool whose probes are left running (see Abandon).
[[noreturn]] void LeaveNow(int code, ProbePool* abandoned = nullptr);

}  // namespace vemtcp
