// The echo request, checked by building it, and the Internet checksum.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "probe/icmp_echo.h"

namespace {

using vem::BuildEchoRequest;
using vem::CIcmpEcho;
using vem::ECHO_REQUEST;
using vem::NextEchoRequest;

uint16_t Read16(const ECHO_REQUEST& request, std::size_t at) {
    return static_cast<uint16_t>(request.bytes[at] | (request.bytes[at + 1] << 8));
}

uint32_t Read32(const ECHO_REQUEST& request, std::size_t at) {
    return Read16(request, at) | (static_cast<uint32_t>(Read16(request, at + 2)) << 16);
}

bool Verifies(const ECHO_REQUEST& request) {
    return CIcmpEcho::Checksum(request.bytes.data(), request.bytes.size()) == 0;
}

TEST(EchoRequest, IsLaidOutByteByByte) {
    const ECHO_REQUEST request = BuildEchoRequest(0x00012345u, 0xA1B2C3D4u);
    const std::vector<uint8_t> head(request.bytes.begin(), request.bytes.begin() + 13);
    const uint8_t c0 = request.bytes[2];
    const uint8_t c1 = request.bytes[3];
    // The send time sits unaligned at 9, least significant byte first.
    EXPECT_EQ(head, (std::vector<uint8_t>{8, 0, c0, c1, 0x45, 0x23, 0x45, 0x23, 0, 0xD4, 0xC3, 0xB2, 0xA1}));
    ASSERT_EQ(request.bytes.size(), 45u);
    for (std::size_t k = 0; k < 32; ++k) EXPECT_EQ(request.bytes[13 + k], 0x20 + k) << "fill byte " << k;
    EXPECT_TRUE(Verifies(request));
}

// Identifier and sequence keep the number's low 16 bits, and every checksum verifies.
TEST(EchoRequest, NumbersKeepTheirLow16Bits) {
    struct Case {
        uint32_t number;
        uint16_t inMessage;
    };
    const Case cases[] = {{1, 1}, {0xFFFF, 0xFFFF}, {0x10000, 0}, {0x10001, 1}, {0xFFFFFFFF, 0xFFFF}};
    for (const Case& c : cases) {
        for (const uint32_t sendTime : {0u, 0xFFFFFFFFu, 0x00FF00FFu}) {
            SCOPED_TRACE(testing::Message() << std::hex << c.number << " at " << sendTime);
            const ECHO_REQUEST request = BuildEchoRequest(c.number, sendTime);
            EXPECT_EQ(Read16(request, ECHO_REQUEST::kIdentifierAt), c.inMessage);
            EXPECT_EQ(Read16(request, ECHO_REQUEST::kSequenceAt), c.inMessage);
            EXPECT_TRUE(Verifies(request));
        }
    }
}

TEST(EchoRequest, CarriesTheTickCountWhenBuilt) {
    const uint32_t before = vem::platform::TickCountMs();
    const ECHO_REQUEST request = NextEchoRequest();
    const uint32_t after = vem::platform::TickCountMs();
    const uint32_t sent = Read32(request, ECHO_REQUEST::kSendTimeAt);
    // Unsigned differences stay right across the tick count's wrap.
    EXPECT_LE(sent - before, after - before);
    EXPECT_TRUE(Verifies(request));
}

// Taking a number and advancing the counter is one step: requests built at
// the same time on several threads never share a number.
TEST(EchoRequest, ConcurrentRequestsNeverShareANumber) {
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::vector<ECHO_REQUEST>> built(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&built, t] {
            for (int i = 0; i < kEach; ++i) built[t].push_back(NextEchoRequest());
        });
    for (auto& thread : threads) thread.join();
    std::set<uint16_t> numbers;
    for (const auto& requests : built)
        for (const ECHO_REQUEST& request : requests) {
            const uint16_t identifier = Read16(request, ECHO_REQUEST::kIdentifierAt);
            EXPECT_EQ(Read16(request, ECHO_REQUEST::kSequenceAt), identifier);
            numbers.insert(identifier);
        }
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(Checksum, IsTheInternetChecksum) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint16_t expected;  // as stored: low byte first
    };
    const Case cases[] = {
        // RFC 1071's own example: the sum 0xDDF2 in network order, stored 22 0D.
        {"RFC 1071 example", {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, 0x0D22},
        {"odd length pads with a zero byte", {0x01}, 0xFFFE},
        {"odd tail after words", {0x01, 0x02, 0x03}, static_cast<uint16_t>(~(0x0201 + 0x0003))},
        // 0xFFFF + 0xFFFF + 0x0001 needs the second fold.
        {"carries fold twice", {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}, 0xFFFE},
        {"empty", {}, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CIcmpEcho::Checksum(c.bytes.data(), c.bytes.size()), c.expected);
    }
}

}  // namespace
