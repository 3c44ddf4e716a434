// Unloading the library with endpoints still registered and running: nothing
// of it may go on running in a process that no longer maps its code.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "manager_fixture.h"
#include "support/test_time.h"

namespace vemtest {
namespace {

template <typename Function>
Function Export(void* library, const char* name) {
    return reinterpret_cast<Function>(dlsym(library, name));
}

using Call = int (*)(SOCKET_INFO);

TEST(Unload, StopsEveryEndpointStillRegistered) {
    HostRecorder host;
    void* library = dlopen(VEMTCPIP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto add = Export<Call>(library, "AddSocketInfo");
    const auto connect = Export<Call>(library, "Connect");
    ASSERT_TRUE(add && connect);

    // A listening server with one scale, and a connected client.
    const uint16_t port = FreePort(kHostA);
    ASSERT_EQ(add(Record(kHostA, port, VEM_COMM_SERVER)), 1);
    ASSERT_EQ(connect(Record(kHostA, port, VEM_COMM_SERVER)), 1);
    ASSERT_TRUE(host.WaitForState(VEM_STATE_ON_LISTEN, 1, Deadline(5000ms)));
    auto peer = ScriptedScale::ConnectTo(kHostA, port, kHostB);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(host.WaitForState(VEM_STATE_ACCEPTED, 1, Deadline(5000ms)));
    auto scale = ScriptedScale::Listen(kHostC);
    ASSERT_EQ(add(Record(kHostC, scale->Port(), VEM_COMM_CLIENT, 200, 1)), 1);
    ASSERT_EQ(connect(Record(kHostC, scale->Port(), VEM_COMM_CLIENT)), 1);
    ASSERT_TRUE(scale->WaitForAccepted(2, Deadline(5000ms)));

    ASSERT_EQ(dlclose(library), 0);
    EXPECT_EQ(dlopen(VEMTCPIP_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";

    // Both connections were closed and the server's port is free again.
    EXPECT_TRUE(peer->WaitForEnded(1, Deadline(5000ms)));
    EXPECT_TRUE(scale->WaitForEnded(2, Deadline(5000ms)));
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in in = vemkit::Ipv4(kHostA, port);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0) << "the server still holds its port";
    close(fd);
}

// The end stops every endpoint together: with 20 connected clients with
// answer timers the unload takes about as long as one Disconnect, or less.
TEST(Unload, StopsManyClientsInAboutTheTimeOfOneDisconnect) {
    HostRecorder host;
    void* library = dlopen(VEMTCPIP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto add = Export<Call>(library, "AddSocketInfo");
    const auto connect = Export<Call>(library, "Connect");
    const auto disconnect = Export<Call>(library, "Disconnect");
    ASSERT_TRUE(add && connect && disconnect);

    std::vector<std::unique_ptr<ScriptedScale>> scales;
    std::vector<std::string> addresses;
    for (int i = 0; i < 21; ++i) addresses.push_back("127.0.2." + std::to_string(i + 1));
    for (const auto& address : addresses) {
        scales.push_back(ScriptedScale::Listen(address));
        const SOCKET_INFO client = Record(address.c_str(), scales.back()->Port(), VEM_COMM_CLIENT, 1000, 3);
        ASSERT_EQ(add(client), 1);
        ASSERT_EQ(connect(client), 1);
    }
    auto start = Clock::now();
    EXPECT_EQ(disconnect(Record(addresses.back().c_str(), 0, VEM_COMM_CLIENT)), VEM_WAIT_ENDED);
    const long long oneDisconnect = MsSince(start);

    start = Clock::now();
    ASSERT_EQ(dlclose(library), 0);
    const long long unload = MsSince(start);
    std::printf("one Disconnect: %lld ms; the unload with 20 connected clients: %lld ms\n", oneDisconnect, unload);
    for (auto& scale : scales) EXPECT_TRUE(scale->WaitForEnded(scale->Accepted(), Deadline(5000ms))) << scale->Address();
    EXPECT_LT(unload, oneDisconnect * 3 / 2) << "one Disconnect took " << oneDisconnect << " ms";
}

}  // namespace
}  // namespace vemtest
