// How often a scale drops, and how long it takes to answer: what `probe
// --count` and `watch` count per scale over a session, as fping and mtr do.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace vemtcp {

// Round trips in milliseconds: min/avg/max/last of those measured.
struct RoundTrips {
    long count = 0;
    long min = 0;
    long max = 0;
    long sum = 0;
    long last = -1;

    void Add(long ms);
    long Avg() const { return count == 0 ? 0 : (sum + count / 2) / count; }
    std::string Text() const;  // "1/2/5 ms", "-" before any
    nlohmann::json Json() const;
};

// One scale's probes: sent, reached, the drops (a reachable scale found
// unreachable), and the time of its last change.
struct ScaleStats {
    long sent = 0;
    long received = 0;
    long drops = 0;
    int state = -1;  // the last probe's: -1 none yet, 0 unreachable, 1 reachable
    RoundTrips probe;  // of the probes that reached the scale
    // With watch --send: the requests, the whole answers, the wrong ones.
    long asked = 0;
    long answered = 0;
    long wrong = 0;
    RoundTrips answer;  // to the answer's first block
    std::chrono::system_clock::time_point changed = std::chrono::system_clock::now();

    // One probe's outcome; true when the state changed.
    bool Probed(bool reached, long ms);
    long Lost() const { return sent - received; }
    // Of the probes sent, the share lost: "0%", "33%", "-" before any.
    std::string LossText() const;
    nlohmann::json Json() const;
};

// The session's summary: a line per scale (name, sent, received, loss,
// drops, round trips, and the answers with --send), aligned, with a heading.
std::vector<std::string> SummaryTable(const std::vector<std::string>& names, const std::vector<ScaleStats>& stats,
                                      bool answers);

}  // namespace vemtcp
