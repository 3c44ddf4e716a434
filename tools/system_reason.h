// Why the system refused something the library reported only as a failure:
// the library answers 0 or -1, a technician needs "Address already in use".
// Each asks the system the same question once more, on loopback or on the
// address the command was given, and says what it answered.
#pragma once

#include <cstdint>
#include <string>

namespace vemtcp {

// Empty when an ICMP echo socket (raw, or datagram as ping_group_range
// allows) can be opened; otherwise what the system answered for each.
std::string IcmpRefusal();

// What binding and listening on address:port meets; empty when both work now.
std::string ListenRefusal(const std::string& address, uint16_t port);

// What a TCP connection to address:port meets within a second: the system's
// error, or that nothing answered; empty when it connects now.
std::string ConnectRefusal(const std::string& address, uint16_t port);

// The message for a probe that could not be made at all.
std::string IcmpCannotProbe(const std::string& refusal);

}  // namespace vemtcp

namespace vemtcp {

// Why a probe reached nothing, as a technician names it. key: "refused"
// (something answered and said no), "no answer" (filtered, or switched off),
// "host unreachable" (the system or a router said so), "not permitted" (the
// system forbade the probe), "icmp" (an ICMP message came back; text names
// it), or "other" (text says what). text: the system's own words.
struct DownReason {
    std::string key;
    std::string text;
};

// After the library's probe of address:port (port 0: by ICMP echo) found
// nothing in tookMs, its limit being limitMs: a probe that took its whole
// limit met silence; a quicker one is made once more by the tool itself to
// hear what the system or the network said.
DownReason WhyDown(const std::string& address, uint16_t port, long tookMs, long limitMs);

}  // namespace vemtcp
