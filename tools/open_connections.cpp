#include "open_connections.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vemtcp {

namespace {

constexpr int kEstablished = 1;

// "0100007F:0FA1": the address as the kernel's native word of the network's
// bytes, the port in hex.
bool ReadEnd(const std::string& text, std::string& address, unsigned& port) {
    unsigned long word = 0;
    if (std::sscanf(text.c_str(), "%8lX:%4X", &word, &port) != 2) return false;
    const auto native = static_cast<uint32_t>(word);
    unsigned char bytes[4];
    std::memcpy(bytes, &native, sizeof bytes);
    address = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
              std::to_string(bytes[3]);
    return true;
}

}  // namespace

std::set<std::string> EstablishedPeers(uint16_t localPort) {
    std::set<std::string> peers;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state)) continue;
        std::string localAddress, remoteAddress;
        unsigned localNumber = 0, remotePort = 0;
        if (!ReadEnd(local, localAddress, localNumber) || !ReadEnd(remote, remoteAddress, remotePort)) continue;
        if (localNumber != localPort || std::stoi(state, nullptr, 16) != kEstablished) continue;
        peers.insert(remoteAddress + ":" + std::to_string(remotePort));
    }
    return peers;
}

}  // namespace vemtcp
