// The echo request, checked by building it, the Internet checksum, and what
// counts as the reply to a request.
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
using vem::IsEchoReply;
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

// What a socket hands over after request 0x0102 went to 127.0.0.5: the ICMP
// message as the request's own bytes with a few changed, behind an IPv4
// header where the socket is raw.
struct Received {
    uint8_t type = 0;
    uint16_t identifier = 0x0102;
    uint16_t sequence = 0x0102;
    std::size_t ipHeaderWords = 5;  // 0: no IP header; 6: with an option
    uint8_t protocol = 1;
    std::size_t cutTo = 0;  // 0: whole

    std::vector<uint8_t> Bytes(const ECHO_REQUEST& request) const {
        std::vector<uint8_t> icmp(request.bytes.begin(), request.bytes.end());
        icmp[0] = type;
        icmp[4] = static_cast<uint8_t>(identifier);
        icmp[5] = static_cast<uint8_t>(identifier >> 8);
        icmp[6] = static_cast<uint8_t>(sequence);
        icmp[7] = static_cast<uint8_t>(sequence >> 8);
        std::vector<uint8_t> bytes;
        if (ipHeaderWords > 0) {
            bytes.assign(ipHeaderWords * 4, 0);
            bytes[0] = static_cast<uint8_t>(0x40 | ipHeaderWords);
            bytes[9] = protocol;
        }
        bytes.insert(bytes.end(), icmp.begin(), icmp.end());
        if (cutTo > 0) bytes.resize(cutTo);
        return bytes;
    }
};

TEST(EchoReply, IsTheProbedHostsReplyToThisRequest) {
    const ECHO_REQUEST request = BuildEchoRequest(0x0102, 1234);
    const uint32_t probed = vem::platform::ParseIpv4("127.0.0.5");
    const uint32_t other = vem::platform::ParseIpv4("127.0.0.6");
    struct Case {
        const char* what;
        Received received;
        uint32_t from;
        bool rawSocket;
        bool reply;
    };
    const Case cases[] = {
        {"raw: the reply", {}, probed, true, true},
        {"raw: the reply behind an IP option", {.ipHeaderWords = 6}, probed, true, true},
        {"raw: the request itself, looped back", {.type = 8}, probed, true, false},
        {"raw: a reply from another host", {}, other, true, false},
        {"raw: another prober's reply", {.identifier = 0x0103}, probed, true, false},
        {"raw: the reply to another request", {.sequence = 0x0103}, probed, true, false},
        {"raw: another ICMP message", {.type = 3}, probed, true, false},
        {"raw: not ICMP", {.protocol = 17}, probed, true, false},
        {"raw: cut inside the ICMP header", {.cutTo = 27}, probed, true, false},
        {"raw: cut inside the IP header", {.cutTo = 12}, probed, true, false},
        {"raw: no IP header", {.ipHeaderWords = 0}, probed, true, false},
        // The kernel writes its own identifier: the sequence number decides.
        {"datagram: the reply", {.identifier = 0x7777, .ipHeaderWords = 0}, probed, false, true},
        {"datagram: the reply to another request", {.sequence = 0x0101, .ipHeaderWords = 0}, probed, false, false},
        {"datagram: a reply from another host", {.ipHeaderWords = 0}, other, false, false},
        {"datagram: the request", {.type = 8, .ipHeaderWords = 0}, probed, false, false},
        {"datagram: cut inside the ICMP header", {.ipHeaderWords = 0, .cutTo = 7}, probed, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes = c.received.Bytes(request);
        EXPECT_EQ(IsEchoReply(bytes, c.from, probed, request, c.rawSocket), c.reply);
    }
}

}  // namespace
