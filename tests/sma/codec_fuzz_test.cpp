// The SMA codec fed mutated replies, deterministically, a bounded number of
// times: it never reads out of its line (the sanitizer builds), an error
// always says something, and what it accepts it can write again and read
// back as the same record.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "support/test_time.h"
#include "vemtcpip_sma.hpp"

namespace {

using namespace vemtcpip::sma;

const std::vector<std::string> kSeeds = {
    "\n 1G       5.025lb \r", "\nZ1N      -0.000kg \r", "\nE1G   ------  lb \r", "\n 2gM    12.3456g  \r",
    "\n?\r",                  "\n!\r",                  "\nR E \r",               "\nSMA:2/1.0\r",
    "\nCAP:kg :15:5:3\r",     "\nEND:\r",
};

std::string Mutated(std::string line, std::mt19937& random) {
    const char alphabet[] = " 0123456789.-:_MZOUEITGNTgn?!\r\n\x1b\x7f\x80kglb";
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    const int edits = 1 + static_cast<int>(pick(3));
    for (int e = 0; e < edits; ++e) {
        const std::size_t at = line.empty() ? 0 : pick(line.size());
        switch (pick(5)) {
            case 0: if (!line.empty()) line[at] = alphabet[pick(sizeof alphabet - 1)]; break;
            case 1: line.insert(line.begin() + static_cast<long>(at), alphabet[pick(sizeof alphabet - 1)]); break;
            case 2: if (!line.empty()) line.erase(at, 1); break;
            case 3: line.resize(at); break;
            default: if (!line.empty()) line[at] = static_cast<char>(pick(256)); break;
        }
    }
    return line;
}

void CheckAccepted(const std::string& line, const Reply& reply) {
    ASSERT_GE(line.size(), 3u);
    EXPECT_EQ(line.front(), '\n');
    EXPECT_EQ(line.back(), '\r');
    if (reply.kind != ReplyKind::reading) return;
    const Reading& r = reply.reading;
    EXPECT_EQ(line.size(), reading_length);
    if (!r.has_weight) {
        EXPECT_TRUE(r.error());
        return;
    }
    const Parsed<std::string> written = format_reading(r);
    ASSERT_TRUE(written) << written.error;
    const Parsed<Reply> again = parse_reply(*written);
    ASSERT_TRUE(again) << again.error;
    const Reading& a = again->reading;
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.range, r.range);
    EXPECT_EQ(a.mode, r.mode);
    EXPECT_EQ(a.high_resolution, r.high_resolution);
    EXPECT_EQ(a.motion, r.motion);
    EXPECT_EQ(a.reserved, r.reserved);
    EXPECT_EQ(a.negative, r.negative);
    EXPECT_EQ(a.digits, r.digits);
    EXPECT_EQ(a.decimals, r.decimals);
    EXPECT_EQ(a.unit, r.unit);
}

TEST(SmaFuzz, MutatedRepliesAreReadOrRefusedWithAReason) {
    std::mt19937 random(20270104);
    const auto until = std::chrono::steady_clock::now() + vemtest::Deadline(std::chrono::seconds(5));
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < 200000 && std::chrono::steady_clock::now() < until; ++i) {
        const std::string line = Mutated(kSeeds[static_cast<std::size_t>(i) % kSeeds.size()], random);
        const Parsed<Reply> reply = parse_reply(line);
        if (reply) {
            ++accepted;
            EXPECT_TRUE(reply.error.empty());
            CheckAccepted(line, *reply);
        } else {
            ++refused;
            EXPECT_FALSE(reply.error.empty()) << ::testing::PrintToString(line);
        }
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "on " << ::testing::PrintToString(line);
            break;
        }
    }
    // Both sides of the codec were reached, not only its first check.
    EXPECT_GT(accepted, 100);
    EXPECT_GT(refused, 100);
}

TEST(SmaFuzz, MutatedCapacitiesAndWeightsNeverReadPastTheirText) {
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        const std::string capacity = Mutated("kg :6000.5:20:1", random);
        const Parsed<Capacity> c = parse_capacity(capacity);
        EXPECT_EQ(c.error.empty(), bool(c));
        const std::string weight = Mutated("   -12.345", random);
        const Parsed<Reading> w = parse_weight(weight, ' ');
        if (w) {
            EXPECT_EQ(weight.size(), weight_width);
            const Parsed<std::string> written = format_weight(w->negative, w->digits, w->decimals);
            ASSERT_TRUE(written) << written.error << " for " << weight;
            const Parsed<Reading> back = parse_weight(*written, ' ');
            ASSERT_TRUE(back) << back.error;
            EXPECT_EQ(back->digits, w->digits);
            EXPECT_EQ(back->decimals, w->decimals);
            EXPECT_EQ(back->negative, w->negative);
        }
    }
}

}  // namespace
