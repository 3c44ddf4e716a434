// Placeholder until the echo prober is built.
#include "probe/icmp_echo.h"

namespace vem {

int CIcmpEcho::Ping(uint32_t, const std::string&) { return 0; }

}  // namespace vem
