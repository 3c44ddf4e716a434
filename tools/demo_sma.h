// The demo's weighing: an SMA scale simulated in the process, asked for its
// weight through the library as a host asks it, the answer whole at its <CR>
// and read by the SMA codec.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "printer.h"

namespace vemtcp {

// Calls the library, prints the call, and tells whether its result was the
// expected one (the demo's own check).
using DemoCall = std::function<bool(const std::string& endpoint, const char* name, int result, int expected)>;

// Registers a client with id at address for a simulated SMA scale there,
// weighs (P: the weight once stable), prints it, then disconnects and deletes
// the client. Empty when every call behaved; else what did not.
std::string DemoWeighing(Printer& printer, const DemoCall& call, const std::string& address, uint16_t id,
                         const std::function<void(uint16_t port)>& named);

}  // namespace vemtcp
