// The simulated SMA scale: a scripted gross weight that moves and settles,
// and the replies of an SMA indicator to what a host sends it (weight, high
// resolution, zero, tare and its clearing, over and under capacity, the about
// and information fields, the repeated replies of R and S until the next
// command or ESC). SmaScale is the indicator on its own, on a clock it is
// given; SmaPlayer puts one on a kit scale's connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "kit/scale.h"

namespace vemtcp {

struct SmaSetup {
    // The gross weights in turn: each reached after moving for `settle`,
    // held for `hold` (the last one for good).
    std::vector<double> weights{1.25};
    std::chrono::milliseconds settle{800};
    std::chrono::milliseconds hold{4000};
    double capacity = 15.0;
    int decimals = 3;  // of the normal weight; high resolution shows one more
    int countBy = 5;   // the last digit's step
    std::string unit = "kg";
    std::chrono::milliseconds repeatEvery{200};  // R and S
};

// `vemtcp scale --sma` and the options of its script, into setup.
CLI::Option* AddSmaScaleOptions(CLI::App* command, bool& sma, SmaSetup& setup);

class SmaScale {
public:
    using Clock = std::chrono::steady_clock;

    SmaScale(SmaSetup setup, Clock::time_point start);

    // What the host sent (any part of its requests); the replies due now.
    std::vector<std::string> Receive(std::string_view bytes, Clock::time_point now);
    // The replies due by now: a stable weight awaited (P, Q), the repeats (R, S).
    std::vector<std::string> Tick(Clock::time_point now);
    // When Tick has something to do next; Clock::time_point::max() for never.
    Clock::time_point NextTick() const;
    // A new connection: nothing pending, nothing repeated, the field lists from the start.
    void Restart();

private:
    struct Shown {
        double gross = 0;  // after the zero
        bool motion = false;
    };
    Shown GrossAt(Clock::time_point now) const;
    std::string ReadingAt(Clock::time_point now, bool high, bool tareWanted = false, char error = 0) const;
    std::string Answer(char command, Clock::time_point now);
    // first: A or I, the list from its start.
    std::string NextField(bool about, bool first);

    const SmaSetup setup_;
    const Clock::time_point start_;
    std::string frame_;      // a request under way, from its <LF>
    bool inFrame_ = false;
    bool garbage_ = false;   // bytes outside a frame, answered once with '!'
    double zero_ = 0;        // subtracted from the scripted weight
    double tare_ = 0;        // 0: gross
    char awaiting_ = 0;      // 'P' or 'Q' until the weight is stable
    char repeating_ = 0;     // 'R' or 'S'
    Clock::time_point nextRepeat_{};
    int aboutAt_ = -1;       // the about field sent last; -1 before A
    int infoAt_ = -1;
};

// A kit scale's options with an SMA indicator behind them: what a host
// sends is answered on its connection, and a thread of its own sends the
// replies that fall due later there. One host at a time: a request from
// another connection starts the indicator's conversation afresh (a probe's
// connection, which sends nothing, does not). The kit scale is attached once made and
// detached before it is destroyed (SmaAttached); replies due before it is
// attached wait for it.
class SmaPlayer {
public:
    explicit SmaPlayer(SmaSetup setup);
    ~SmaPlayer();
    SmaPlayer(const SmaPlayer&) = delete;
    SmaPlayer& operator=(const SmaPlayer&) = delete;

    // options with the indicator in its notes (what they printed stays).
    static vemkit::ScaleOptions Wrap(const std::shared_ptr<SmaPlayer>& player, vemkit::ScaleOptions options);
    void Attach(vemkit::ScriptedScale* scale);
    void Detach();

private:
    void OnNote(const vemkit::ScaleNote& note);
    void Run();
    // Sends what is queued, in order: under the lock, so that the ticker's
    // replies and the connection's never cross.
    void Flush();

    std::mutex mutex_;
    std::condition_variable changed_;
    SmaScale scale_;                          // under mutex_
    vemkit::ScriptedScale* speaker_ = nullptr;  // under mutex_
    std::string peer_;                        // under mutex_: the connection that asked last
    std::vector<std::pair<std::string, std::string>> queued_;  // under mutex_: peer and reply, not sent yet
    bool stop_ = false;                       // under mutex_
    std::thread ticker_;
};

// The player attached to a kit scale for as long as this lives: declared
// right after the scale, so that it is detached before the scale goes.
class SmaAttached {
public:
    SmaAttached(SmaPlayer* player, vemkit::ScriptedScale* scale) : player_(player) {
        if (player_ != nullptr) player_->Attach(scale);
    }
    ~SmaAttached() {
        if (player_ != nullptr) player_->Detach();
    }
    SmaAttached(const SmaAttached&) = delete;
    SmaAttached& operator=(const SmaAttached&) = delete;

private:
    SmaPlayer* player_;
};

}  // namespace vemtcp
