// Reachability: placeholders until the probe is built.
#include "manager/socket_manager.h"

namespace vem {

int CVEMSocketManager::JProcCheckIp(uint32_t, const std::string&, int) { return 0; }
int CVEMSocketManager::JProcCheckIpMulti(int, SOCKET_INFO*, uint16_t*) { return 0; }

}  // namespace vem
