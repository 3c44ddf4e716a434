// When a scale's answer is whole, and whether it is the one wanted: the
// options --until, --until-hex, --quiet and --expect of send and watch, and
// the shop file's keys of the same names. The answer's end is
// vemtcpip::Whole's rule; the time it is given is the answer time-out,
// counted once for its first block and once more for the rest.
#pragma once

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "vemtcpip_whole.hpp"

namespace vemtcp {

struct ShopScale;
struct Expression;  // a compiled --expect

struct AnswerRule {
    vemtcpip::Whole whole;
    std::string expectText;                     // as given; empty: any answer
    std::shared_ptr<const Expression> expect;  // null: any answer

    // Whether the whole answer holds a match of --expect, as grep -E finds
    // one (^ and $ are the answer's start and its end, after any line end).
    bool Expected(const std::string& answer) const;
    // "up to \"\r\n\"", "once quiet for 300 ms"
    std::string Describe() const;
};

// An answer being joined from its blocks.
struct JoinedAnswer {
    using Clock = std::chrono::steady_clock;
    std::string bytes;
    std::size_t blocks = 0;
    Clock::time_point first;  // the first block's arrival
    Clock::time_point last;   // the latest block's

    void Add(const std::string& block, Clock::time_point at);
};

struct AnswerVerdict {
    enum class State { Waiting, Whole, Unended };
    State state = State::Waiting;
    std::size_t end = 0;                            // Whole: the answer's length
    JoinedAnswer::Clock::time_point until;          // Waiting: when to judge again at the latest
};

// What the blocks so far make under the rule, limit after the first block
// (none yet: Waiting, for the caller's own wait for a first block).
AnswerVerdict Judge(const AnswerRule& rule, const JoinedAnswer& got, std::chrono::milliseconds limit,
                    JoinedAnswer::Clock::time_point now);

// The options as given, for a command to add and resolve.
struct AnswerOptions {
    std::string until;
    std::string untilHex;
    unsigned quiet = 0;
    std::string expect;
    CLI::Option* untilOpt = nullptr;
    CLI::Option* untilHexOpt = nullptr;
    CLI::Option* quietOpt = nullptr;
    CLI::Option* expectOpt = nullptr;
};

// Without a rule of its own, an answer is whole after this quiet spell.
constexpr std::chrono::milliseconds kDefaultQuiet{200};

void AddAnswerOptions(CLI::App* command, AnswerOptions& options, const std::string& whose);

// The rule for one scale: the command line's options, else the shop file's
// keys of the scale (may be null), else the quiet spell of kDefaultQuiet.
// False, with the error line written, when a text or an expression is not
// valid.
bool ResolveAnswerRule(const AnswerOptions& options, const ShopScale* scale, AnswerRule* rule);

// An --expect text compiled, or null with *error set.
std::shared_ptr<const Expression> CompileExpect(const std::string& text, std::string* error);

}  // namespace vemtcp
