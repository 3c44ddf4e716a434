// CIcmpEcho: ICMP echo requests, and whether the probed host replied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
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

// Whether datagram, received from the address from (network byte order), is
// the echo reply (type 0) of the probed address to request: from the probed
// address, with the request's sequence number and, where the socket keeps the
// identifier it was given (a raw one), its identifier. A raw socket hands
// over the IP header first; Linux's ICMP datagram socket the ICMP message
// alone, its identifier the kernel's own.
bool IsEchoReply(std::span<const uint8_t> datagram, uint32_t from, uint32_t probed, const ECHO_REQUEST& request,
                 bool rawSocket);

class CIcmpEcho {
public:
    // Sends count requests to host (a name or dotted IPv4 text), each followed
    // by a wait of up to one second for its reply. 0 when no request was sent
    // (count 0, no way to ping, the lookup failed); otherwise the last cycle's
    // answer: 1 the host replied, 0 it did not, -1 the wait failed. Where raw
    // ICMP sockets are refused, Linux's ICMP datagram socket or the system's
    // echo service stands in, with the same requests and answers.
    int Ping(uint32_t count, const std::string& host);

    // Sends request to `to`: the bytes sent, or -1.
    int SendEcho(platform::Socket& socket, const platform::Ipv4Endpoint& to, const ECHO_REQUEST& request);
    // Waits until one second is up for the reply of `to` to request: 1 when it
    // came, 0 when it did not, -1 when the wait failed. Every other datagram
    // (the request itself looped back, replies to other probes, other ICMP
    // messages) is read and passed over, and the wait goes on.
    int WaitEcho(platform::Socket& socket, const platform::Ipv4Endpoint& to, const ECHO_REQUEST& request);
    // One cycle through the system's echo service: request's data after the
    // ICMP header to address, and one second, as WaitEcho answers it.
    int EchoByService(platform::EchoService& service, uint32_t address, const ECHO_REQUEST& request);

    // The Internet checksum (RFC 1071), the buffer read as 16-bit words least
    // significant byte first; stored the same way, it makes the buffer verify.
    static uint16_t Checksum(const uint8_t* buffer, std::size_t length);
};

}  // namespace vem
