// CheckIp's echo path on both of its ways under Windows: the raw ICMP socket,
// and the system's echo service where the raw socket is refused, with the
// service's answers for a reply that did not come and for its own failure
// injected.
#pragma once

#include <winsock2.h>
// After winsock2.h: the echo service's types, for the answers the probe injects.
#include <iphlpapi.h>
#include <icmpapi.h>

#include <cstdint>
#include <string>
#include <vector>

namespace echo_probe {

using CheckIpCall = int(__cdecl*)(uint32_t, const char*, int);

// Runs the table of echo probes against the loaded DLL: what failed, one
// line each; skipped says why nothing could run here.
std::vector<std::string> Run(HMODULE dll, CheckIpCall checkIp, std::string& skipped);

}  // namespace echo_probe
