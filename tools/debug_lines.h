// The library's diagnostic lines, read by the tool as they are written. A
// scale's close is told there and to no callback (the endpoint stays
// connected), so this is how a technician sees that the scale hung up.
#pragma once

namespace vemtcp {

// Names a pipe of the tool's own in VEMTCPIP_DEBUG_OUTPUT, which the library
// reads at its first line: so it is called before anything the library may
// write a line for. Each close is logged as a LibraryEvent::Kind::Closed;
// every line still goes where the technician's own VEMTCPIP_DEBUG_OUTPUT
// points, if it is set. Once per process; a failure leaves the lines as they
// were, and closes unseen.
void ReadLibraryDebugLines();

}  // namespace vemtcp
