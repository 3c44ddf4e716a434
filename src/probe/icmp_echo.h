// CIcmpEcho: ICMP echo requests, and whether anything came back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/sockets.h"

namespace vem {

// The 45-byte echo request as it goes out (the platform adds the IP header):
// type 8, code 0, checksum, identifier, sequence number, a reserved 0, the
// tick count when it was built (unaligned), then 32 fill bytes 0x20 to 0x3F.
// Multi-byte fields are least significant byte first.
struct ECHO_REQUEST {
    static constexpr std::size_t kSize = 45;
    static constexpr std::size_t kChecksumAt = 2;
    static constexpr std::size_t kIdentifierAt = 4;
    static constexpr std::size_t kSequenceAt = 6;
    static constexpr std::size_t kReservedAt = 8;
    static constexpr std::size_t kSendTimeAt = 9;
    static constexpr std::size_t kFillAt = 13;
    static constexpr std::size_t kFillSize = 32;

    std::array<uint8_t, kSize> bytes{};
};

// A request carrying number (low 16 bits) as its identifier and its sequence
// number, and sendTime; its checksum makes it verify.
ECHO_REQUEST BuildEchoRequest(uint32_t number, uint32_t sendTime);

// The next request of the process: takes the next number (1 first) and the
// tick count now.
ECHO_REQUEST NextEchoRequest();

class CIcmpEcho {
public:
    // Sends count requests to host (a name or dotted IPv4 text), each followed
    // by a wait of up to one second. 0 when no request was sent (count 0, no
    // ICMP socket, the lookup failed); otherwise the last wait's answer: 1
    // something arrived, 0 nothing did, -1 the wait failed.
    int Ping(uint32_t count, const std::string& host);

    // Builds and sends the next request: the bytes sent, or -1.
    int SendEcho(platform::Socket& socket, const platform::Ipv4Endpoint& to);
    // 1 when the socket became readable within one second, 0 when not, -1
    // when the wait failed. Nothing is read: once anything has arrived, every
    // later wait on the socket answers 1 at once.
    int WaitEcho(platform::Socket& socket);

    // The Internet checksum (RFC 1071), the buffer read as 16-bit words least
    // significant byte first; stored the same way, it makes the buffer verify.
    static uint16_t Checksum(const uint8_t* buffer, std::size_t length);
};

}  // namespace vem
