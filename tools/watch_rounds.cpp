#include "watch_rounds.h"

#include <algorithm>

#include "host_log.h"

namespace vemtcp {

WatchRounds::WatchRounds(std::size_t scales, std::chrono::milliseconds interval, std::size_t workers,
                         std::function<void(std::size_t)> work)
    : interval_(interval), start_(Clock::now()), work_(std::move(work)), due_(scales, start_), busy_(scales, false), hurried_(scales, false) {
    for (std::size_t i = 0; i < std::min(std::max<std::size_t>(workers, 1), scales); ++i)
        workers_.emplace_back([this] { Work(); });
}

WatchRounds::~WatchRounds() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_)
        if (worker.joinable()) worker.join();
}

void WatchRounds::Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        const std::size_t scale = queue_.front();
        queue_.pop_front();
        ++running_;
        lock.unlock();
        work_(scale);
        lock.lock();
        --running_;
        done_.push_back(scale);
        idle_.notify_all();
        // The main thread waits on the host log, whose lock is taken before
        // this one (its wait asks AnyDone).
        lock.unlock();
        HostLog::Instance().Poke();
        lock.lock();
    }
}

WatchRounds::Clock::time_point WatchRounds::StartDue(Clock::time_point now) {
    Clock::time_point next = now + interval_;
    std::vector<std::size_t> started;
    for (std::size_t i = 0; i < due_.size(); ++i) {
        if (busy_[i]) continue;
        if (due_[i] <= now || hurried_[i]) {
            // The next turn on the interval's beat; the turns missed while busy are skipped.
            while (due_[i] <= now) due_[i] += interval_;
            hurried_[i] = false;
            busy_[i] = true;
            started.push_back(i);
            continue;
        }
        next = std::min(next, due_[i]);
    }
    if (started.empty()) return next;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return next;
        queue_.insert(queue_.end(), started.begin(), started.end());
    }
    wake_.notify_all();
    return next;
}

void WatchRounds::Hurry(std::size_t i) {
    hurried_[i] = true;
}

std::vector<std::size_t> WatchRounds::TakeDone() {
    std::vector<std::size_t> done;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        done.swap(done_);
    }
    for (const std::size_t i : done) busy_[i] = false;
    return done;
}

bool WatchRounds::AnyDone() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return !done_.empty();
}

long WatchRounds::Round(Clock::time_point now) const {
    return static_cast<long>((now - start_) / interval_) + 1;
}

bool WatchRounds::Drain(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.clear();
    return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

void WatchRounds::Abandon() {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& worker : workers_)
        if (worker.joinable()) worker.detach();
}

}  // namespace vemtcp
