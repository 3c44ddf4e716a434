// Reachability: the manager's side of the probes in probe/.
#include "manager/socket_manager.h"
#include "probe/tcp_probe.h"

namespace vem {

int CVEMSocketManager::JProcCheckIp(uint32_t count, const std::string& address, int port) {
    // Only the low 16 bits of the port count; when they are 0, ICMP echo.
    const auto tcpPort = static_cast<uint16_t>(static_cast<uint32_t>(port) & 0xFFFFu);
    if (tcpPort == 0) return m_icmpEcho.Ping(count, address);
    return ProbeTcp(address, tcpPort);
}

int CVEMSocketManager::JProcCheckIpMulti(int count, SOCKET_INFO* infos, uint16_t* flags) {
    return ProbeTcpMulti(count, infos, flags);
}

}  // namespace vem
