// The line channel to the Linux side, which plays the scales: one request, one
// answer line, over loopback.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../channel_hex.h"

class Control {
public:
    bool Open(uint16_t port);
    // Sends one request line; the answer's words, or empty when the channel failed.
    std::vector<std::string> Call(const std::string& request);

private:
    uintptr_t socket_ = ~uintptr_t{0};
    std::string pending_;
};

using channel::FromHex;
using channel::ToHex;
