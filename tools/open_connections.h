// The TCP connections the system holds open, as Linux lists them in
// /proc/net/tcp. The library tells its host when a server accepts a scale but
// not when the scale goes; listen watches the system's table for that.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace vemtcp {

// The remote ends ("address:port") of the established connections whose
// local port is localPort. A connection the remote end has closed, which
// the library has yet to close too, is no longer among them.
std::set<std::string> EstablishedPeers(uint16_t localPort);

}  // namespace vemtcp
