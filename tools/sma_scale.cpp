#include "sma_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "vemtcpip_sma.hpp"

namespace vemtcp {

namespace sma = vemtcpip::sma;

namespace {

// A request that never reaches its <CR> is given up after this many bytes.
constexpr std::size_t kLongestFrame = 16;
constexpr char kEscape = '\x1b';

const char* const kAbout[][2] = {
    {"SMA", "2/1.0"}, {"MFG", "vemtcpip"}, {"MOD", "vemtcp scale --sma"}, {"REV", "1.0"}, {"SN", "0001"}, {"END", ""}};

}  // namespace

SmaScale::SmaScale(SmaSetup setup, Clock::time_point start) : setup_(std::move(setup)), start_(start) {}

void SmaScale::Restart() {
    frame_.clear();
    inFrame_ = garbage_ = false;
    awaiting_ = repeating_ = 0;
    aboutAt_ = infoAt_ = -1;
}

SmaScale::Shown SmaScale::GrossAt(Clock::time_point now) const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_);
    const std::size_t last = setup_.weights.size() - 1;
    std::size_t phase = last;
    auto since = elapsed;
    if (setup_.hold.count() > 0) {
        const auto step = setup_.settle + setup_.hold;
        phase = std::min<std::size_t>(last, static_cast<std::size_t>(elapsed / step));
        since = elapsed - step * static_cast<long>(phase);
    }
    const double target = setup_.weights[phase];
    const double from = phase == 0 ? 0.0 : setup_.weights[phase - 1];
    Shown shown;
    if (since < setup_.settle) {
        // Towards the target, swinging less and less about it.
        const double progress = static_cast<double>(since.count()) / static_cast<double>(setup_.settle.count());
        const double swing = (std::abs(target - from) * 0.1 + 0.02) * (1.0 - progress);
        shown.gross = from + (target - from) * progress + swing * std::sin(progress * 25.0);
        shown.motion = true;
    } else {
        shown.gross = target;
    }
    shown.gross -= zero_;
    return shown;
}

std::string SmaScale::ReadingAt(Clock::time_point now, bool high, bool tareWanted, char error) const {
    const Shown shown = GrossAt(now);
    sma::Reading r;
    r.unit = setup_.unit;
    r.motion = shown.motion;
    r.high_resolution = high && error == 0;
    r.mode = tareWanted ? 'T' : tare_ != 0 ? 'N' : 'G';
    const int decimals = setup_.decimals + (r.high_resolution ? 1 : 0);
    const double step = std::pow(10.0, -setup_.decimals) * (r.high_resolution ? 1 : setup_.countBy);
    const double division = std::pow(10.0, -setup_.decimals) * setup_.countBy;
    const double gross = shown.gross;
    const double value = tareWanted ? tare_ : gross - tare_;
    if (error != 0) {
        r.status = error;
    } else if (tareWanted) {
        r.status = ' ';
    } else if (gross > setup_.capacity + 9 * division) {
        r.status = 'O';
    } else if (gross < -20 * division) {
        r.status = 'U';
    } else if (std::abs(gross) <= division / 4) {
        r.status = 'Z';
    }
    if (error == 0) {
        const double counted = std::round(value / step) * step;
        const double scaled = std::round(std::abs(counted) * std::pow(10.0, decimals));
        r.has_weight = true;
        r.digits = static_cast<std::uint64_t>(scaled);
        r.negative = counted < 0 && r.digits != 0;
        r.decimals = decimals;
    }
    const sma::Parsed<std::string> line = sma::format_reading(r);
    return line ? *line : "\n!\r";
}

std::string SmaScale::NextField(bool about, bool first) {
    int& at = about ? aboutAt_ : infoAt_;
    if (first) {
        at = 0;
    } else {
        if (at < 0) return "\n?\r";  // B or N before A or I
        ++at;
    }
    if (about) {
        if (at >= static_cast<int>(std::size(kAbout))) return "\n?\r";
        return sma::format_field(kAbout[at][0], kAbout[at][1]);
    }
    const std::string unit = setup_.unit + std::string(3 - std::min<std::size_t>(3, setup_.unit.size()), ' ');
    char capacity[64];
    std::snprintf(capacity, sizeof capacity, "%.*f", setup_.decimals, setup_.capacity);
    const std::string info[][2] = {{"SMA", "2/1.0"},
                                   {"TYP", "S"},
                                   {"CAP", unit + ":" + capacity + ":" + std::to_string(setup_.countBy) + ":" +
                                               std::to_string(setup_.decimals)},
                                   {"CMD", "PHQTMCRS"},
                                   {"END", ""}};
    if (at >= static_cast<int>(std::size(info))) return "\n?\r";
    return sma::format_field(info[at][0], info[at][1]);
}

std::string SmaScale::Answer(char command, Clock::time_point now) {
    switch (command) {
        case 'W': return ReadingAt(now, false);
        case 'H': return ReadingAt(now, true);
        case 'P':
        case 'Q':
            if (!GrossAt(now).motion) return ReadingAt(now, command == 'Q');
            awaiting_ = command;
            return {};
        case 'R':
        case 'S':
            repeating_ = command;
            nextRepeat_ = now + setup_.repeatEvery;
            return ReadingAt(now, command == 'S');
        case 'Z': {
            const Shown shown = GrossAt(now);
            // Only a stable scale near zero may be zeroed: 2 % of capacity.
            if (shown.motion || std::abs(shown.gross) > setup_.capacity * 0.02) return ReadingAt(now, false, false, 'E');
            zero_ += shown.gross;
            return ReadingAt(now, false);
        }
        case 'T': {
            const Shown shown = GrossAt(now);
            if (shown.motion || shown.gross <= 0 || shown.gross > setup_.capacity) return ReadingAt(now, false, false, 'T');
            tare_ = shown.gross;
            return ReadingAt(now, false);
        }
        case 'M': return ReadingAt(now, false, true);
        case 'C':
            tare_ = 0;
            return ReadingAt(now, false);
        case 'D': return sma::format_diagnosis({});
        case 'A': return NextField(true, true);
        case 'B': return NextField(true, false);
        case 'I': return NextField(false, true);
        case 'N': return NextField(false, false);
        default: return "\n?\r";
    }
}

std::vector<std::string> SmaScale::Receive(std::string_view bytes, Clock::time_point now) {
    std::vector<std::string> replies;
    for (const char c : bytes) {
        if (c == kEscape && !(inFrame_ && frame_.empty())) {
            // ESC stops the repeats, framed or alone.
            repeating_ = awaiting_ = 0;
            continue;
        }
        if (!inFrame_) {
            if (c == '\n') {
                inFrame_ = true;
                frame_.clear();
                garbage_ = false;
            } else if (c != '\r' && !garbage_) {
                garbage_ = true;
                replies.emplace_back("\n!\r");
            }
            continue;
        }
        if (c != '\r') {
            frame_ += c;
            if (frame_.size() > kLongestFrame) {
                inFrame_ = false;
                garbage_ = true;
                replies.emplace_back("\n!\r");
            }
            continue;
        }
        inFrame_ = false;
        // Any command ends what the last one left running.
        awaiting_ = repeating_ = 0;
        if (frame_.size() != 1) {
            replies.emplace_back("\n!\r");
            continue;
        }
        if (frame_[0] == kEscape) continue;
        const std::string reply = sma::command_named(frame_[0]) ? Answer(frame_[0], now) : std::string("\n?\r");
        if (!reply.empty()) replies.push_back(reply);
    }
    return replies;
}

std::vector<std::string> SmaScale::Tick(Clock::time_point now) {
    std::vector<std::string> replies;
    if (awaiting_ != 0 && !GrossAt(now).motion) {
        replies.push_back(ReadingAt(now, awaiting_ == 'Q'));
        awaiting_ = 0;
    }
    if (repeating_ != 0 && now >= nextRepeat_) {
        replies.push_back(ReadingAt(now, repeating_ == 'S'));
        nextRepeat_ = now + setup_.repeatEvery;
    }
    return replies;
}

SmaScale::Clock::time_point SmaScale::NextTick() const {
    Clock::time_point next = Clock::time_point::max();
    if (repeating_ != 0) next = nextRepeat_;
    // The weight settles at a time of the script; a short look is enough.
    if (awaiting_ != 0) next = std::min(next, Clock::now() + std::chrono::milliseconds(20));
    return next;
}

SmaPlayer::SmaPlayer(SmaSetup setup) : scale_(std::move(setup), SmaScale::Clock::now()) {
    ticker_ = std::thread([this] { Run(); });
}

SmaPlayer::~SmaPlayer() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        speaker_ = nullptr;
    }
    changed_.notify_all();
    ticker_.join();
}

vemkit::ScaleOptions SmaPlayer::Wrap(const std::shared_ptr<SmaPlayer>& player, vemkit::ScaleOptions options) {
    options.script = {};  // silent: the player answers
    auto printed = std::move(options.onNote);
    options.onNote = [player, printed = std::move(printed)](const vemkit::ScaleNote& note) {
        if (printed) printed(note);
        player->OnNote(note);
    };
    return options;
}

void SmaPlayer::Attach(vemkit::ScriptedScale* scale) {
    std::lock_guard lock(mutex_);
    speaker_ = scale;
    Flush();
}

void SmaPlayer::Detach() {
    std::lock_guard lock(mutex_);
    speaker_ = nullptr;
    queued_.clear();
}

void SmaPlayer::Flush() {
    if (speaker_ == nullptr) return;
    for (const auto& [peer, reply] : queued_) speaker_->Send(reply, peer);
    queued_.clear();
}

void SmaPlayer::OnNote(const vemkit::ScaleNote& note) {
    using Kind = vemkit::ScaleNote::Kind;
    if (note.kind != Kind::Received && note.kind != Kind::Closed && note.kind != Kind::Failed) return;
    {
        std::lock_guard lock(mutex_);
        if (note.kind != Kind::Received) {
            // The host that asked is gone: nothing is repeated to nobody.
            if (note.peer == peer_) {
                scale_.Restart();
                peer_.clear();
            }
            return;
        }
        if (note.peer != peer_) {
            scale_.Restart();
            peer_ = note.peer;
        }
        for (std::string& reply : scale_.Receive(*note.bytes, SmaScale::Clock::now()))
            queued_.emplace_back(peer_, std::move(reply));
        Flush();
    }
    changed_.notify_all();
}

void SmaPlayer::Run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        const auto next = scale_.NextTick();
        if (next == SmaScale::Clock::time_point::max())
            changed_.wait(lock);
        else
            changed_.wait_until(lock, next);
        if (stop_) break;
        for (std::string& reply : scale_.Tick(SmaScale::Clock::now())) queued_.emplace_back(peer_, std::move(reply));
        Flush();
    }
}

}  // namespace vemtcp
