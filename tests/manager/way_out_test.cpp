// The host's ways out of the library: process exit and dlclose, each from a
// scene that is still running, each in a host process of its own
// (way_out_host).
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/kit.h"
#include "support/test_time.h"
#include "support/wait.h"
#include "wayout/host_process.h"

namespace vemtest {
namespace {

bool PortIsFree(const char* address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in in = vemkit::Ipv4(address, port);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
    close(fd);
    return bound;
}

std::string Target(const ScriptedScale& scale) { return scale.Address() + ":" + std::to_string(scale.Port()); }

// Scales for the client scenes, one per address of 127.0.1.0/24.
std::vector<std::unique_ptr<ScriptedScale>> Scales(int count, Behaviour behaviour) {
    std::vector<std::unique_ptr<ScriptedScale>> scales;
    for (int i = 0; i < count; ++i) {
        scales.push_back(ScriptedScale::Listen("127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250)));
        scales.back()->SetBehaviour(behaviour, "");
    }
    return scales;
}

std::vector<std::string> HostArgs(const std::string& how, const std::string& scene,
                                  const std::vector<std::unique_ptr<ScriptedScale>>& scales) {
    std::vector<std::string> args = {WAY_OUT_HOST_PATH, VEMTCPIP_LIBRARY_PATH, how, scene};
    for (const auto& scale : scales) args.push_back(Target(*scale));
    return args;
}

struct WayOut {
    const char* scene;
    const char* how;
};

void PrintTo(const WayOut& way, std::ostream* out) { *out << way.scene << " then " << way.how; }

class WayOutTest : public ::testing::TestWithParam<WayOut> {};

// Every way out ends the host cleanly: exit code 0 (a callback after the
// library's end began exits 3, a crash by its signal), every connection the
// library held is closed, and the server's port is free.
TEST_P(WayOutTest, EndsCleanlyWithEveryConnectionClosed) {
    const std::string scene = GetParam().scene;
    const std::string how = GetParam().how;
    std::vector<std::unique_ptr<ScriptedScale>> scales;
    std::vector<std::unique_ptr<ScriptedScale>> peers;
    uint16_t serverPort = 0;
    std::unique_ptr<HostProcess> host;
    std::atomic<bool> sending{true};
    std::thread sender;

    if (scene == "server") {
        serverPort = FreePort("127.0.0.1");
        host = std::make_unique<HostProcess>(std::vector<std::string>{
            WAY_OUT_HOST_PATH, VEMTCPIP_LIBRARY_PATH, how, scene, "127.0.0.1:" + std::to_string(serverPort)});
        ASSERT_TRUE(host->WaitForLine("listening", Deadline(20s))) << host->Output();
        for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
            peers.push_back(ScriptedScale::ConnectTo("127.0.0.1", serverPort, from));
            ASSERT_NE(peers.back(), nullptr);
        }
        // The scales keep sending while the host leaves.
        sender = std::thread([&] {
            for (int pass = 0; pass < 3000 && sending.load(); ++pass) {
                for (auto& peer : peers) peer->Send("tick");
                std::this_thread::sleep_for(10ms);
            }
        });
    } else {
        const int count = scene == "retrying" ? 50 : scene == "nothing" ? 0 : 1;
        scales = Scales(count, scene == "recv" || scene == "locked" ? Behaviour::Echo : Behaviour::Silent);
        host = std::make_unique<HostProcess>(HostArgs(how, scene, scales));
    }

    EXPECT_TRUE(host->WaitForLine("ending", Deadline(30s))) << host->Output();
    const int code = host->Wait(Deadline(30s));
    sending = false;
    if (sender.joinable()) sender.join();
    EXPECT_EQ(code, 0) << host->Output();
    if (how == "dlclose") {
        EXPECT_GE(host->NumberAfter("ended"), 0) << host->Output();
    }
    if (how == "dlclose" && scene == "locked") {
        // The callback cannot return before the unload does: the end lets it
        // go after its bound (2 s) instead of waiting for ever.
        EXPECT_LT(host->NumberAfter("ended"), Deadline(5000ms).count()) << host->Output();
    }

    for (auto& scale : scales) EXPECT_TRUE(scale->WaitForEnded(scale->Accepted(), Deadline(5s))) << scale->Address();
    for (auto& peer : peers) EXPECT_TRUE(peer->WaitForEnded(1, Deadline(5s))) << "a scale of the server stayed connected";
    if (serverPort != 0) {
        EXPECT_TRUE(PortIsFree("127.0.0.1", serverPort)) << "the server still holds its port";
    }
}

std::vector<WayOut> AllWaysOut() {
    std::vector<WayOut> ways;
    for (const char* scene : {"server", "recv", "retryover", "retrying", "locked", "nothing"})
        for (const char* how : {"exit", "dlclose"}) ways.push_back({scene, how});
    return ways;
}

INSTANTIATE_TEST_SUITE_P(Table, WayOutTest, ::testing::ValuesIn(AllWaysOut()),
                         [](const auto& info) { return std::string(info.param.scene) + "_" + info.param.how; });

// The end's time does not grow with the number of endpoints: figures for 1,
// 50 and 500 connected clients with answer timers, each end in its own host.
TEST(WayOutTime, TheEndDoesNotGrowWithTheEndpoints) {
    std::vector<long long> took;
    for (int count : {1, 50, 500}) {
        auto scales = Scales(count, Behaviour::Echo);
        HostProcess host(HostArgs("dlclose", "connected", scales));
        ASSERT_EQ(host.Wait(Deadline(120s)), 0) << host.Output();
        took.push_back(host.NumberAfter("ended"));
        std::printf("the library's end with %d connected clients: %lld ms\n", count, took.back());
        for (auto& scale : scales) EXPECT_TRUE(scale->WaitForEnded(scale->Accepted(), Deadline(5s)));
    }
    // Wide: the point is that 500 do not take 500 times one.
    EXPECT_LT(took[2], took[0] + 3000);
}

}  // namespace
}  // namespace vemtest
