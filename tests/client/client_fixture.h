// What the client endpoint's tests share: a host recorder, the debug lines, a
// scripted scale on loopback and one endpoint made as the manager makes it,
// deleted as the manager deletes it and waited for until it is freed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/bsd_socket.h"
#include "support/debug_log.h"
#include "support/host_recorder.h"
#include "support/kit.h"
#include "support/test_time.h"
#include "support/wait.h"
#include "vemtcpip.h"

namespace vemtest {

inline constexpr const char* kLoopback = "127.0.0.1";

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        scale = ScriptedScale::Listen(kLoopback);
        ASSERT_TRUE(scale);
    }

    void TearDown() override {
        if (endpoint) Delete();
    }

    // A record for the scale, as a host fills it.
    SOCKET_INFO Record(uint16_t timeOut = 0, uint16_t retryCount = 0,
                       uint8_t socketType = VEM_SOCKET_STREAM) const {
        SOCKET_INFO info = MakeSocketInfo(kLoopback, scale->Port(), VEM_COMM_CLIENT, socketType);
        info.wTimeOut = timeOut;
        info.wRetryCount = retryCount;
        return info;
    }

    vem::CBSDSocket& Make(const SOCKET_INFO& info) {
        endpoint = std::make_shared<vem::CBSDSocket>();
        EXPECT_EQ(endpoint->SetSocketInfo(info), 1);
        return *endpoint;
    }

    // Made, connected, and its "OnConnect" seen.
    vem::CBSDSocket& Connected(const SOCKET_INFO& info) {
        auto& client = Make(info);
        EXPECT_EQ(client.JProcConnect(), 1);
        EXPECT_TRUE(host.WaitForState(VEM_STATE_ON_CONNECT, 1, Deadline(2000ms)));
        EXPECT_TRUE(scale->WaitForAccepted(1, Deadline(2000ms)));
        return client;
    }

    int Send(const std::string& text, uint8_t command = 0, uint16_t param = 0) {
        return endpoint->JProcSendData(MakeDataInfo(kLoopback, VEM_COMM_CLIENT, text, command, param));
    }

    // As the manager deletes an endpoint; every thread of it must then end.
    void Delete() {
        endpoint->Retire(vem::CBSDSocketBase::Leaving::Deleted);
        std::weak_ptr<vem::CBSDSocket> gone = endpoint;
        endpoint.reset();
        EXPECT_TRUE(WaitUntil([&] { return gone.expired(); }, Deadline(6000ms))) << "a thread still holds the endpoint";
    }

    // Milliseconds from start to each report with the state code.
    std::vector<long long> StateTimes(uint16_t code, Clock::time_point start) const {
        std::vector<long long> times;
        for (const auto& report : host.States(code))
            times.push_back(std::chrono::duration_cast<Ms>(report.time - start).count());
        return times;
    }

    DebugLog log;  // first made, last gone: no library thread writes after it
    HostRecorder host;
    std::unique_ptr<ScriptedScale> scale;
    std::shared_ptr<vem::CBSDSocket> endpoint;
};

}  // namespace vemtest
