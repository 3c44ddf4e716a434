#include "probe/icmp_echo.h"

#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>

#include "platform/clock.h"
#include "platform/failure.h"

namespace vem {

namespace {

constexpr int kEchoWaitMs = 1000;
constexpr uint8_t kEchoReply = 0;
constexpr std::size_t kIcmpHeaderSize = 8;
// Larger than any reply to a 45-byte request with its IP header; a longer
// datagram is not a reply and is passed over, cut or not.
constexpr std::size_t kDatagramCapacity = 1500;

// The identifier and the sequence number always move together and start at
// 1, so one counter serves for both; taking a number and advancing it is one
// atomic step, and two requests never carry the same number.
std::atomic<uint32_t> g_echoNumber{1};

// The address a host text names: dotted text is read as everywhere else in
// the library. Text whose last label begins with a digit (as no top-level
// domain does) is meant as an address too, so in any other form ("0x7f.1",
// "127.1", "10.0.0.1 x") it names nothing, rather than going to the system's
// lookup, which would read it as inet_addr does. Anything else is a host name.
platform::Result<uint32_t> AddressOfHost(const std::string& host) {
    if (const uint32_t dotted = platform::ParseIpv4(host); dotted != platform::kNoAddress) return dotted;
    std::string_view name = host;
    if (name.ends_with('.')) name.remove_suffix(1);  // a fully qualified name's root
    const std::size_t lastLabel = name.rfind('.') + 1;  // 0 when there is one label
    if (lastLabel < name.size() && name[lastLabel] >= '0' && name[lastLabel] <= '9')
        return platform::SocketError{platform::SocketErrc::NameNotFound, 0};
    return platform::ResolveHost(host);
}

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

bool IsEchoReply(std::span<const uint8_t> datagram, uint32_t from, uint32_t probed, const ECHO_REQUEST& request,
                 bool rawSocket) {
    if (from != probed) return false;
    if (rawSocket) {
        // IPv4 with its header length in 32-bit words, options included; ICMP.
        if (datagram.empty() || (datagram[0] >> 4) != 4) return false;
        const std::size_t headerSize = static_cast<std::size_t>(datagram[0] & 0x0F) * 4;
        if (headerSize < 20 || datagram.size() < headerSize || datagram[9] != 1) return false;
        datagram = datagram.subspan(headerSize);
    }
    if (datagram.size() < kIcmpHeaderSize || datagram[0] != kEchoReply || datagram[1] != 0) return false;
    const auto same = [&](std::size_t at) {
        return datagram[at] == request.bytes[at] && datagram[at + 1] == request.bytes[at + 1];
    };
    return same(ECHO_REQUEST::kSequenceAt) && (!rawSocket || same(ECHO_REQUEST::kIdentifierAt));
}

int CIcmpEcho::SendEcho(platform::Socket& socket, const platform::Ipv4Endpoint& to, const ECHO_REQUEST& request) {
    return socket.SendTo(request.bytes.data(), request.bytes.size(), to).value_or(-1);
}

int CIcmpEcho::WaitEcho(platform::Socket& socket, const platform::Ipv4Endpoint& to, const ECHO_REQUEST& request) {
    using std::chrono::steady_clock;
    const auto end = steady_clock::now() + std::chrono::milliseconds(kEchoWaitMs);
    std::array<uint8_t, kDatagramCapacity> datagram;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - steady_clock::now()).count();
        const int leftMs = left > 0 ? static_cast<int>(left) : 0;
        const platform::Result<int> ready = socket.WaitReadable(leftMs);
        if (!ready) {
            platform::KeepFailure(ready.error());
            return -1;
        }
        if (ready.value() == 0) return 0;
        platform::Ipv4Endpoint sender;
        const platform::Result<int> received = socket.RecvFrom(datagram.data(), datagram.size(), &sender);
        // A datagram that cannot be read is passed over as any other.
        if (received && IsEchoReply(std::span(datagram).first(static_cast<std::size_t>(received.value())),
                                    sender.address, to.address, request, socket.IsRawIcmp()))
            return 1;
        // Read once more at most after the second is up, so that a stream of
        // other datagrams cannot hold the wait.
        if (leftMs == 0) return 0;
    }
}

int CIcmpEcho::EchoByService(platform::EchoService& service, uint32_t address, const ECHO_REQUEST& request) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEchoWaitMs);
    const platform::Result<int> echoed =
        service.Echo(address, std::span(request.bytes).subspan(kIcmpHeaderSize), kEchoWaitMs);
    if (!echoed) {
        platform::KeepFailure(echoed.error());
        return -1;
    }
    if (echoed.value() == 1) return 1;
    // The service gives up early when an error report comes back; a cycle
    // without an answer lasts its second all the same, as on a socket.
    std::this_thread::sleep_until(end);
    return 0;
}

int CIcmpEcho::Ping(uint32_t count, const std::string& host) {
    const platform::Result<platform::SocketPtr> opened = platform::Socket::Open(platform::SocketKind::Icmp);
    std::unique_ptr<platform::EchoService> service;
    if (!opened) {
        // Refused for lack of privilege: the system's echo service needs none.
        if (opened.error().code == platform::SocketErrc::AccessDenied) service = platform::EchoService::Open();
        if (!service) return 0;
    }
    const platform::Result<uint32_t> address = AddressOfHost(host);
    if (!address) return 0;
    const platform::Ipv4Endpoint to{address.value(), 0};
    int answer = 0;
    for (uint32_t cycle = 0; cycle < count; ++cycle) {
        const ECHO_REQUEST request = NextEchoRequest();
        if (service) {
            answer = EchoByService(*service, to.address, request);
            continue;
        }
        // A failed send is passed over: the wait decides the cycle.
        SendEcho(*opened.value(), to, request);
        answer = WaitEcho(*opened.value(), to, request);
    }
    return answer;
}

}  // namespace vem
