// A scale that connects to a server endpoint, handed back once the host has
// heard the server report it accepted: the tests of the server and of the
// manager both start their exchanges from there.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "support/host_recorder.h"
#include "support/kit.h"
#include "support/test_time.h"
#include "vemtcpip.h"

namespace vemtest {

inline std::unique_ptr<ScriptedScale> ConnectAcceptedScale(HostRecorder& host, const char* server, uint16_t port,
                                                           const char* from, vemkit::ScaleOptions options = {}) {
    const int before = host.CountStates(VEM_STATE_ACCEPTED);
    auto scale = ScriptedScale::ConnectTo(server, port, from, std::move(options));
    EXPECT_NE(scale, nullptr) << from;
    EXPECT_TRUE(host.WaitForState(VEM_STATE_ACCEPTED, before + 1, Deadline(std::chrono::milliseconds(5000)))) << from;
    return scale;
}

}  // namespace vemtest
