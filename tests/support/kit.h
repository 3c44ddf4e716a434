// The host kit: its scale and ports under the names the tests use, and its
// IPv4 address helpers (vemkit::Ipv4 and the rest).
#pragma once

#include "kit/address.h"
#include "kit/ports.h"
#include "kit/scale.h"
#include "support/wait.h"

namespace vemtest {

using vemkit::Arrival;
using vemkit::Behaviour;
using vemkit::ClosedPort;
using vemkit::FreePort;
using vemkit::ScriptedScale;
using vemkit::SilentHost;

}  // namespace vemtest
