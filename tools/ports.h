// Ports the tool needs on loopback or on a technician's address.
#pragma once

#include <cstdint>
#include <string>

namespace vemtcp {

// A TCP port on address that was free a moment ago (the library refuses to
// listen on port 0, so the tool picks one for it); 0 when there is none.
uint16_t FreePort(const std::string& address);

// A port where nothing listens: bound but not listening, so a connection is
// refused, and nothing else can take the port while this object lives.
class ClosedPort {
public:
    explicit ClosedPort(const std::string& address);
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace vemtcp
