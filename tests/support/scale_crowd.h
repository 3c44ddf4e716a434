// Many silent scales connecting to one server at the same moment, each from
// a loopback address of its own, as a shop's scales do after a power cut.
// Plain sockets, no thread per scale: the crowd costs the test nothing but
// its descriptors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/wait.h"

namespace vemtest {

class ScaleCrowd {
public:
    // Scale i of a crowd comes from 127.<block>.<1 + i / 250>.<1 + i % 250>:
    // crowds with different blocks never share an address.
    ScaleCrowd(int block, int count);
    ~ScaleCrowd();

    ScaleCrowd(const ScaleCrowd&) = delete;
    ScaleCrowd& operator=(const ScaleCrowd&) = delete;

    // Starts every connection at once (non-blocking), then waits up to
    // timeout for the handshakes; the number that completed.
    int ConnectAll(const std::string& server, uint16_t port, Ms timeout);
    // Closes every connection in order (FIN), or resets it (RST).
    void CloseAll(bool reset = false);

    int Size() const { return static_cast<int>(fds_.size()); }
    std::string Address(int i) const;
    int Fd(int i) const { return fds_[static_cast<std::size_t>(i)]; }

private:
    int block_;
    std::vector<int> fds_;
};

}  // namespace vemtest
