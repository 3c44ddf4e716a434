// Ports on loopback (or on a technician's address) for a host, a scale or a
// test to point the library at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vemkit {

// A TCP port on address that was free a moment ago, for a server endpoint to
// listen on: the library refuses port 0, so the caller takes one the system
// handed out. 0 when there is none.
uint16_t FreePort(const std::string& address = "127.0.0.1");

// A port where nothing listens: bound but not listening, so a connection is
// refused, and nothing else can take the port while this object lives.
class ClosedPort {
public:
    explicit ClosedPort(const std::string& address = "127.0.0.1");
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A listener whose accept queue is full: a connection attempt to it hangs, as
// to a host that never answers.
class SilentHost {
public:
    explicit SilentHost(const std::string& address = "127.0.0.1");
    ~SilentHost();
    SilentHost(const SilentHost&) = delete;
    SilentHost& operator=(const SilentHost&) = delete;
    uint16_t Port() const { return port_; }
    std::string Address() const { return address_; }

private:
    std::string address_;
    uint16_t port_ = 0;
    int listen_fd_ = -1;
    std::vector<int> fillers_;
};

// A scale that takes connections and never reads: what is sent to it fills
// the buffers on the way and a large send then blocks, as to a scale that
// stopped taking data. Its listener accepts only when told to greet, so that
// a greeting can make the host's RecvProc the sender. Room for a few
// connections (a probe's, a client's).
class DeafScale {
public:
    explicit DeafScale(const std::string& address = "127.0.0.1");
    ~DeafScale();
    DeafScale(const DeafScale&) = delete;
    DeafScale& operator=(const DeafScale&) = delete;
    uint16_t Port() const { return port_; }
    // Accepts the connections waiting (the first within timeoutMs) and sends
    // each bytes; they are read no more than before. False when none came or
    // a send failed.
    bool Greet(const std::string& bytes, int timeoutMs);

private:
    int listen_fd_ = -1;
    std::vector<int> accepted_;
    uint16_t port_ = 0;
};

}  // namespace vemkit
