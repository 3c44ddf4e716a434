// When an answer is whole: a scale's answer may reach the host in several
// blocks, and only the host knows its shape. A rule says where the answer
// ends (at a terminator, after a length) or that it is whole once the scale
// has been quiet for a while. Header-only, C++17, no socket and no clock: the
// waiting side measures the quiet and the deadline.
//
//     vemtcpip::Whole rule = vemtcpip::Whole::until("\r");
//     std::string joined;                    // the blocks received so far
//     if (std::size_t end = rule.end_in(joined); end != vemtcpip::Whole::not_yet)
//         use(joined.substr(0, end));
#ifndef VEMTCPIP_WHOLE_HPP
#define VEMTCPIP_WHOLE_HPP

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace vemtcpip {

struct Whole {
    static constexpr std::size_t not_yet = std::string_view::npos;

    std::string terminator;                 // empty: no terminator
    std::size_t length = 0;                 // 0: no length
    std::chrono::milliseconds quiet{0};     // 0: no quiet time

    static Whole until(std::string text) {
        Whole rule;
        rule.terminator = std::move(text);
        return rule;
    }
    static Whole bytes(std::size_t count) {
        Whole rule;
        rule.length = count;
        return rule;
    }
    static Whole quiet_for(std::chrono::milliseconds time) {
        Whole rule;
        rule.quiet = time;
        return rule;
    }

    // No rule at all: the first block is the answer, as the library's own
    // wait for an answer takes it.
    bool first_block() const noexcept { return terminator.empty() && length == 0 && quiet.count() <= 0; }

    // How many leading bytes of `joined` make the whole answer by terminator
    // (up to and including its first occurrence) or by length, whichever is
    // met first; not_yet while neither is. The quiet time is the caller's:
    // once it has passed with at least one byte, all of `joined` is whole.
    std::size_t end_in(std::string_view joined) const noexcept {
        std::size_t end = not_yet;
        if (!terminator.empty()) {
            std::size_t at = joined.find(terminator);
            if (at != std::string_view::npos) end = at + terminator.size();
        }
        if (length != 0 && joined.size() >= length && length < end) end = length;
        if (end == not_yet && first_block() && !joined.empty()) end = joined.size();
        return end;
    }
};

}  // namespace vemtcpip

#endif  // VEMTCPIP_WHOLE_HPP
