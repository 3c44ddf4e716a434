// Every member of vemtcpip::sma::Scale over vemtcpip::Client, compiled: in
// every build type (whose trees build no tool, so no layer test) and by the
// Windows hosts' compilers. Not run.
#include "vemtcpip_sma.hpp"
#include "vemtcpip.hpp"

template class vemtcpip::sma::Scale<vemtcpip::Client>;
