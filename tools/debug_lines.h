// The library's diagnostic lines, read by the tool as they are written. The
// library's report of a scale's close (VemSetCloseReport) says only that a
// receive failed; its line says why, for the technician.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vemtcp {

// Names a pipe of the tool's own in VEMTCPIP_DEBUG_OUTPUT, which the library
// reads at its first line: so it is called before anything the library may
// write a line for. Every line still goes where the technician's own
// VEMTCPIP_DEBUG_OUTPUT points, if it is set. Once per process; a failure
// leaves the lines as they were, and the reasons unheard.
void ReadLibraryDebugLines();

// Why the receive of the client at address:port ended, as the library's line
// put it ("closed by the scale", "receive failed: REASON"), taken once.
// The line is written just before the library's report of the end, so it is
// waited for up to wait (not when nothing reads the lines); empty when none
// came.
std::string TakeReceiveEndReason(const std::string& address, uint16_t port, std::chrono::milliseconds wait);

}  // namespace vemtcp
