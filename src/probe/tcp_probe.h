// The TCP connect probe: is a scale's port reachable? A connection is opened
// only to find out, then closed at once; nothing is sent or read on it.
#pragma once

#include <cstdint>
#include <string>

#include "vemtcpip.h"

namespace vem {

// The single probe's one wait, and the multi-probe's pause and its one wait.
constexpr int kProbeWaitMs = 1000;
constexpr int kMultiProbeSettleMs = 100;
constexpr int kMultiProbeWaitMs = 3000;

// One connection attempt to dotted IPv4 text (no name lookup): 1 when it is
// established at once or within waitMs, 0 in every other case.
int ProbeTcp(const std::string& address, uint16_t port, int waitMs = kProbeWaitMs);

// Starts one attempt per record, pauses, then waits once for all of them.
// Writes 1 into the flag of every record found reachable and leaves the other
// flags as the host set them. 1 when any record was reachable, otherwise 0;
// also 0 when the probe fails as a whole (a socket cannot be opened, a connect
// fails at once, the wait fails).
int ProbeTcpMulti(int count, const SOCKET_INFO* infos, uint16_t* flags);

}  // namespace vem
