#include "answer_rule.h"

#include <algorithm>

// GCC 12 finds an uninitialised member inside libstdc++'s own regex
// automaton when the sanitizers instrument it; the header is not ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "cli_args.h"
#include "printer.h"
#include "shop.h"

namespace vemtcp {

struct Expression {
    std::regex regex;
};

bool AnswerRule::Expected(const std::string& answer) const {
    if (!expect) return true;
    // A line end closes most answers; $ stands before it, as grep reads a line.
    std::size_t length = answer.size();
    while (length > 0 && (answer[length - 1] == '\n' || answer[length - 1] == '\r')) --length;
    return std::regex_search(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(length), expect->regex);
}

std::string AnswerRule::Describe() const {
    std::string text;
    if (!whole.terminator.empty()) text = "up to \"" + PrintableText(whole.terminator) + "\"";
    if (whole.quiet.count() > 0)
        text += (text.empty() ? "" : " or ") + std::string("once quiet for ") + std::to_string(whole.quiet.count()) +
                " ms";
    return text.empty() ? "its first block" : text;
}

void JoinedAnswer::Add(const std::string& block, Clock::time_point at) {
    if (blocks++ == 0) first = at;
    last = at;
    bytes += block;
}

AnswerVerdict Judge(const AnswerRule& rule, const JoinedAnswer& got, std::chrono::milliseconds limit,
                    JoinedAnswer::Clock::time_point now) {
    AnswerVerdict verdict;
    if (got.blocks == 0) return verdict;
    if (const std::size_t end = rule.whole.end_in(got.bytes); end != vemtcpip::Whole::not_yet) {
        verdict.state = AnswerVerdict::State::Whole;
        verdict.end = end;
        return verdict;
    }
    if (rule.whole.quiet.count() > 0 && now - got.last >= rule.whole.quiet) {
        verdict.state = AnswerVerdict::State::Whole;
        verdict.end = got.bytes.size();
        return verdict;
    }
    const auto over = got.first + limit;
    if (now >= over) {
        verdict.state = AnswerVerdict::State::Unended;
        return verdict;
    }
    verdict.until = rule.whole.quiet.count() > 0 ? std::min(over, got.last + rule.whole.quiet) : over;
    return verdict;
}

void AddAnswerOptions(CLI::App* command, AnswerOptions& options, const std::string& whose) {
    options.untilOpt = command->add_option("--until", options.until,
                                           "The " + whose + " is whole once TEXT came, up to and including it "
                                           "(escapes as in send); the rest must come within the time-out")
                           ->type_name("TEXT");
    options.untilHexOpt = command->add_option("--until-hex", options.untilHex, "As --until, TEXT given as hex")
                              ->type_name("HEX")
                              ->excludes(options.untilOpt);
    options.quietOpt = command->add_option("--quiet", options.quiet,
                                           "The " + whose + " is whole once no byte came for MS milliseconds, 1 to "
                                           "65535 (default without --until: 200), within the time-out")
                           ->type_name("MS")
                           ->check(Within(1, 65535));
    options.expectOpt = command->add_option("--expect", options.expect,
                                            "The whole " + whose + " must hold a match of REGEX (ECMAScript, as "
                                            "grep -E finds one; $ stands before a closing line end)")
                            ->type_name("REGEX");
}

std::shared_ptr<const Expression> CompileExpect(const std::string& text, std::string* error) {
    try {
        return std::make_shared<const Expression>(Expression{std::regex(text, std::regex::ECMAScript)});
    } catch (const std::regex_error& e) {
        *error = "'" + text + "' is not a regular expression: " + e.what();
        return nullptr;
    }
}

bool ResolveAnswerRule(const AnswerOptions& options, const ShopScale* scale, AnswerRule* rule) {
    *rule = {};
    const bool ownEnd = (options.untilOpt != nullptr && *options.untilOpt) ||
                        (options.untilHexOpt != nullptr && *options.untilHexOpt) ||
                        (options.quietOpt != nullptr && *options.quietOpt);
    if (ownEnd) {
        std::string until;
        if (options.untilOpt != nullptr && *options.untilOpt) {
            until = options.until;
            if (!DecodeData(false, "--until", until)) return false;
        } else if (options.untilHexOpt != nullptr && *options.untilHexOpt) {
            until = options.untilHex;
            if (!DecodeData(true, "--until-hex", until)) return false;
        }
        if (until.empty() && ((options.untilOpt != nullptr && *options.untilOpt) ||
                              (options.untilHexOpt != nullptr && *options.untilHexOpt))) {
            ErrorLine("--until: empty; an answer ends at one byte at least");
            return false;
        }
        rule->whole.terminator = until;
        if (options.quietOpt != nullptr && *options.quietOpt) rule->whole.quiet = std::chrono::milliseconds(options.quiet);
    } else if (scale != nullptr) {
        rule->whole.terminator = scale->until;
        rule->whole.quiet = std::chrono::milliseconds(scale->quiet);
    }
    if (rule->whole.terminator.empty() && rule->whole.quiet.count() == 0) rule->whole.quiet = kDefaultQuiet;
    rule->expectText = options.expectOpt != nullptr && *options.expectOpt ? options.expect
                       : scale != nullptr                                  ? scale->expect
                                                                           : std::string();
    if (!rule->expectText.empty()) {
        std::string error;
        rule->expect = CompileExpect(rule->expectText, &error);
        if (!rule->expect) {
            ErrorLine("--expect: " + error);
            return false;
        }
    }
    return true;
}

}  // namespace vemtcp
