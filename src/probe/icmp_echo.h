// CIcmpEcho: ICMP echo requests over a raw socket.
#pragma once

#include <cstdint>
#include <string>

namespace vem {

class CIcmpEcho {
public:
    // Sends count requests to host; see the implementation for the answer.
    int Ping(uint32_t count, const std::string& host);
};

}  // namespace vem
