#include "probe_pool.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "host_log.h"
#include "printer.h"
#include "vemtcpip.h"

namespace vemtcp {

namespace {

// Threads of one pool at most, given-up probes' included.
constexpr std::size_t kMostWorkers = 1024;

}  // namespace

ProbeOutcome ProbeOnce(const Target& target, unsigned count) {
    const auto start = std::chrono::steady_clock::now();
    ProbeOutcome outcome;
    // Port 0 takes the echo path.
    const uint16_t port = target.hasPort ? target.port : 0;
    outcome.result = CheckIp(count, target.address.c_str(), port);
    outcome.ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    outcome.done = true;
    if (outcome.result != 1) outcome.reason = WhyDown(target.address, port, outcome.ms, port == 0 ? kProbeLimitMs * count : kProbeLimitMs);
    return outcome;
}

ProbePool::ProbePool(std::vector<Target> targets, unsigned count, std::size_t atOnce,
                     std::function<void(std::size_t, const ProbeOutcome&)> onDone, std::chrono::milliseconds limit)
    : targets_(std::move(targets)),
      count_(count),
      onDone_(std::move(onDone)),
      limit_(limit),
      outcomes_(targets_.size()),
      startedAt_(targets_.size()) {
    const std::size_t workers = std::min(std::max<std::size_t>(atOnce, 1), targets_.size());
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

ProbePool::~ProbePool() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    for (auto& worker : workers_)
        if (worker.joinable()) worker.join();
}

void ProbePool::Work() {
    for (;;) {
        {
            // Counted as running before it takes an index, so that Drain
            // never misses a probe about to start.
            const std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            ++running_;
        }
        const std::size_t i = next_++;
        if (i >= targets_.size()) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                --running_;
            }
            idle_.notify_all();
            return;
        }
        const Target& target = targets_[i];
        const auto start = std::chrono::steady_clock::now();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            startedAt_[i] = start;
        }
        ++started_;
        const ProbeOutcome outcome = ProbeOnce(target, count_);
        bool late = false;  // given up meanwhile: its answer no longer counts
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            late = outcomes_[i].givenUp;
            if (!late) outcomes_[i] = outcome;
        }
        if (!late) {
            if (outcome.result == 1) ++reached_;
            if (onDone_) onDone_(i, outcome);
            ++done_;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            --running_;
        }
        idle_.notify_all();
        HostLog::Instance().Poke();
    }
}

void ProbePool::GiveUpOverdue() {
    const auto now = std::chrono::steady_clock::now();
    std::size_t givenUp = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < outcomes_.size(); ++i) {
            ProbeOutcome& outcome = outcomes_[i];
            if (outcome.done || startedAt_[i] == std::chrono::steady_clock::time_point{} || now - startedAt_[i] < limit_)
                continue;
            outcome.done = true;
            outcome.givenUp = true;
            outcome.ms = static_cast<long>(limit_.count());
            outcome.reason = {"no answer", "no answer within " + std::to_string(limit_.count()) + " ms"};
            ++givenUp;
        }
        // The given-up probes still hold their workers (a probe cannot be cut
        // short): others take over, up to a bound on the threads.
        for (std::size_t i = 0; i < givenUp && workers_.size() < kMostWorkers; ++i)
            workers_.emplace_back([this] { Work(); });
    }
    done_ += givenUp;
}

bool ProbePool::Wait(const std::function<void()>& tick) {
    using namespace std::chrono_literals;
    HostLog& log = HostLog::Instance();
    const auto slice = limit_.count() > 0 ? std::min<std::chrono::milliseconds>(100ms, limit_ / 4 + 1ms) : 100ms;
    for (;;) {
        if (limit_.count() > 0) GiveUpOverdue();
        const WaitResult waited = log.WaitFor([this](const auto&) { return done_ == targets_.size(); }, slice);
        if (waited == WaitResult::Met) return true;
        if (waited == WaitResult::Stopped) {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            return false;
        }
        if (tick) tick();
    }
}

bool ProbePool::Drain(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

std::size_t ProbePool::Running() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

std::vector<ProbeOutcome> ProbePool::Outcomes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_;
}

bool AwaitProbes(ProbePool& pool, Printer& printer, const std::function<std::string()>& status) {
    const auto tick = [&] { printer.Status(status()); };
    tick();
    const bool finished = pool.Wait(tick);
    printer.Status({});
    if (finished) return true;
    ErrorLine("interrupted");
    return false;
}

std::string SecondsText(long ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
}

void ProbePool::Abandon() {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& worker : workers_)
        if (worker.joinable()) worker.detach();
}

void LeaveNow(int code, ProbePool* abandoned) {
    if (abandoned != nullptr) abandoned->Abandon();
    // Every stream: the --log file too.
    std::fflush(nullptr);
    _exit(code);
}

}  // namespace vemtcp
