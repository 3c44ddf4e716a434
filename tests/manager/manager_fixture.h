// What the manager's tests share: a host recorder, records built as a host
// builds them, and a registry left empty by every test, because all tests of
// one program share the library's one manager.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "support/accepted_scale.h"
#include "support/host_recorder.h"
#include "support/kit.h"
#include "support/test_time.h"
#include "support/wait.h"
#include "vemtcpip.h"

namespace vemtest {

// Loopback addresses; an endpoint is known by its address text alone, so
// endpoints of one test each get their own.
inline constexpr const char* kHostA = "127.0.0.1";
inline constexpr const char* kHostB = "127.0.0.2";
inline constexpr const char* kHostC = "127.0.0.3";
inline constexpr const char* kHostD = "127.0.0.4";
inline constexpr const char* kNobody = "127.0.0.77";  // never registered, nothing listens


inline SOCKET_INFO Record(const char* address, uint16_t port, uint8_t commType, uint16_t timeOut = 0,
                          uint16_t retryCount = 0) {
    SOCKET_INFO info = MakeSocketInfo(address, port, commType);
    info.wTimeOut = timeOut;
    info.wRetryCount = retryCount;
    return info;
}

inline SOCKET_INFO Everything() {
    SOCKET_INFO info{};
    info.szIP = const_cast<char*>("ALL");
    return info;
}

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(GetSocketCount(), 0) << "an earlier test left endpoints behind"; }
    void TearDown() override {
        DeleteSocketInfo(Everything());
        EXPECT_EQ(GetSocketCount(), 0);
    }

    // A server endpoint at address, listening; its port is returned.
    uint16_t StartServer(const char* address, uint16_t timeOut = 0, uint16_t retryCount = 0) {
        const uint16_t port = FreePort(address);
        EXPECT_EQ(AddSocketInfo(Record(address, port, VEM_COMM_SERVER, timeOut, retryCount)), 1);
        EXPECT_EQ(Connect(Record(address, port, VEM_COMM_SERVER)), 1);
        EXPECT_TRUE(host_.WaitForState(VEM_STATE_ON_LISTEN, 1, Deadline(5000ms)));
        return port;
    }

    // A scale connecting from `from` to the server, once the server reported it.
    std::unique_ptr<ScriptedScale> ConnectScale(const char* server, uint16_t port, const char* from,
                                                vemkit::ScaleOptions options = {}) {
        return ConnectAcceptedScale(host_, server, port, from, std::move(options));
    }

    HostRecorder host_;
};

}  // namespace vemtest
