#include "probe/icmp_echo.h"

#include <atomic>

#include "platform/clock.h"

namespace vem {

namespace {

constexpr int kEchoWaitMs = 1000;

// The identifier and the sequence number always move together and start at
// 1, so one counter serves for both; taking a number and advancing it is one
// atomic step, and two requests never carry the same number.
std::atomic<uint32_t> g_echoNumber{1};

void PutLittleEndian16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void PutLittleEndian32(uint8_t* at, uint32_t value) {
    PutLittleEndian16(at, value);
    PutLittleEndian16(at + 2, value >> 16);
}

}  // namespace

ECHO_REQUEST BuildEchoRequest(uint32_t number, uint32_t sendTime) {
    ECHO_REQUEST request;
    uint8_t* const bytes = request.bytes.data();
    bytes[0] = 8;  // echo request
    bytes[1] = 0;
    PutLittleEndian16(bytes + ECHO_REQUEST::kIdentifierAt, number);
    PutLittleEndian16(bytes + ECHO_REQUEST::kSequenceAt, number);
    bytes[ECHO_REQUEST::kReservedAt] = 0;
    PutLittleEndian32(bytes + ECHO_REQUEST::kSendTimeAt, sendTime);
    for (std::size_t k = 0; k < ECHO_REQUEST::kFillSize; ++k)
        bytes[ECHO_REQUEST::kFillAt + k] = static_cast<uint8_t>(0x20 + k);
    // Summed with the checksum field still 0.
    PutLittleEndian16(bytes + ECHO_REQUEST::kChecksumAt, CIcmpEcho::Checksum(bytes, ECHO_REQUEST::kSize));
    return request;
}

ECHO_REQUEST NextEchoRequest() {
    const uint32_t number = g_echoNumber.fetch_add(1, std::memory_order_relaxed);
    return BuildEchoRequest(number, platform::TickCountMs());
}

uint16_t CIcmpEcho::Checksum(const uint8_t* buffer, std::size_t length) {
    uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < length; i += 2) sum += static_cast<uint32_t>(buffer[i]) | (static_cast<uint32_t>(buffer[i + 1]) << 8);
    if (i < length) sum += buffer[i];
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum);
}

int CIcmpEcho::SendEcho(platform::Socket& socket, const platform::Ipv4Endpoint& to) {
    const ECHO_REQUEST request = NextEchoRequest();
    return socket.SendTo(request.bytes.data(), request.bytes.size(), to).value_or(-1);
}

int CIcmpEcho::WaitEcho(platform::Socket& socket) { return socket.WaitReadable(kEchoWaitMs).value_or(-1); }

int CIcmpEcho::Ping(uint32_t count, const std::string& host) {
    const platform::SocketPtr socket = platform::Socket::Open(platform::SocketKind::Icmp).value();
    if (!socket) return 0;
    const platform::Result<uint32_t> address = platform::ResolveHost(host);
    if (!address) return 0;
    const platform::Ipv4Endpoint to{address.value(), 0};
    int answer = 0;
    for (uint32_t cycle = 0; cycle < count; ++cycle) {
        // A failed send is passed over: the wait decides the cycle.
        SendEcho(*socket, to);
        answer = WaitEcho(*socket);
    }
    return answer;
}

}  // namespace vem
