// Calls that overlap on one endpoint, "ALL" with many endpoints, and host
// callbacks that throw. Every loop is bounded in passes and in time.
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "manager_fixture.h"
#include "support/debug_log.h"
#include "support/process_counts.h"

namespace vemtest {
namespace {

// A thread started and joined first: a runtime that starts a helper thread of
// its own with the first one (ThreadSanitizer does) has done so by then.
int Threads() {
    static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    return ThreadCount();
}
// What the descriptors are, for a failure's message.
std::string DescriptorList() {
    std::string list;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return list;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[256] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(path.c_str(), target, sizeof target - 1) > 0) list += std::string(" ") + entry->d_name + "=" + target;
    }
    closedir(dir);
    return list;
}
int Descriptors() { return DescriptorCount(); }

int OpenConnections(const ScriptedScale& scale) { return scale.Accepted() - scale.Ended(); }

using Overlap = ManagerTest;

// What must hold once the host threads of a round have returned: one
// connection or none, and, when connected, the answer to a send is read.
void ExpectOneStory(HostRecorder& host, ScriptedScale& scale, const SOCKET_INFO& client, int round) {
    const int connected = GetConnected(client);
    ASSERT_TRUE(connected == 0 || connected == 1) << round;
    EXPECT_TRUE(WaitUntil([&] { return OpenConnections(scale) == connected; }, Deadline(5000ms)))
        << "round " << round << ": " << OpenConnections(scale) << " connections open, connected " << connected;
    if (connected == 0) return;
    const std::size_t before = host.ReceivedData().size();
    // Appended rather than "r" + std::to_string(round): GCC 12 at -O3 warns falsely (-Wrestrict) in the latter.
    const std::string bytes = std::string("r").append(std::to_string(round));
    EXPECT_EQ(SendData(MakeDataInfo(client.szIP, VEM_COMM_CLIENT, bytes)), static_cast<int>(bytes.size()));
    EXPECT_TRUE(host.WaitForReceived(before + bytes.size(), Deadline(5000ms))) << "round " << round << ": the answer went unread";
}

// Runs each of the calls on a host thread of its own, all released at once.
void AtOnce(const std::vector<std::function<void()>>& calls) {
    std::barrier start(static_cast<std::ptrdiff_t>(calls.size()));
    std::vector<std::thread> threads;
    for (const auto& call : calls)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            call();
        });
    for (auto& thread : threads) thread.join();
}

class ConnectTogether : public Overlap, public ::testing::WithParamInterface<int> {};

TEST_P(ConnectTogether, EndsWithOneConnectionWhoseAnswerIsRead) {
    // Counted before the scale is made and after it has gone, so that only the library's own remain.
    const int threads = Threads();
    const int descriptors = Descriptors();
    auto scale = ScriptedScale::Listen(kHostA);
    scale->SetBehaviour(Behaviour::Echo);
    const SOCKET_INFO client = Record(kHostA, scale->Port(), VEM_COMM_CLIENT, 3000, 1);
    ASSERT_EQ(AddSocketInfo(client), 1);

    const auto deadline = Clock::now() + Deadline(40s);
    for (int round = 0; round < 3 && Clock::now() < deadline; ++round) {
        std::atomic<int> refused{0};
        AtOnce(std::vector<std::function<void()>>(static_cast<std::size_t>(GetParam()), [&] {
            if (Connect(client) != 1) ++refused;
        }));
        EXPECT_EQ(refused.load(), 0);
        EXPECT_EQ(GetConnected(client), 1);
        ExpectOneStory(host_, *scale, client, round);
    }
    // Each Connect after the first disconnected and connected again: one
    // report for each, never one more.
    EXPECT_EQ(host_.CountStates(VEM_STATE_ON_CONNECT), 3 * GetParam());

    EXPECT_EQ(DeleteSocketInfo(Everything()), 1);
    EXPECT_TRUE(WaitUntil([&] { return OpenConnections(*scale) == 0; }, Deadline(5000ms)));
    scale.reset();
    EXPECT_TRUE(WaitUntil([&] { return Threads() == threads && Descriptors() == descriptors; }, Deadline(5000ms)))
        << Threads() << " threads, " << Descriptors() << " descriptors; were " << threads << ", " << descriptors
        << ":" << DescriptorList();
}

INSTANTIATE_TEST_SUITE_P(HostThreads, ConnectTogether, ::testing::Values(2, 8), [](const auto& info) { return std::to_string(info.param); });

// Connect against Disconnect, and against the deletion of the endpoint: in
// whatever order they come, one story. A deleted endpoint stays unconnected.
TEST_F(Overlap, ConnectRacingDisconnectOrDeleteLeavesOneStoryOrNone) {
    const int threads = Threads();
    const int descriptors = Descriptors();
    auto scale = ScriptedScale::Listen(kHostB);
    scale->SetBehaviour(Behaviour::Echo);
    const SOCKET_INFO client = Record(kHostB, scale->Port(), VEM_COMM_CLIENT, 3000, 1);

    const auto deadline = Clock::now() + Deadline(40s);
    ASSERT_EQ(AddSocketInfo(client), 1);
    for (int round = 0; round < 6 && Clock::now() < deadline; ++round) {
        AtOnce({[&] { Connect(client); }, [&] { Disconnect(client); }});
        ExpectOneStory(host_, *scale, client, round);
    }
    EXPECT_EQ(DeleteSocketInfo(client), 1);
    for (int round = 0; round < 20 && Clock::now() < deadline; ++round) {
        ASSERT_EQ(AddSocketInfo(client), 1);
        AtOnce({[&] { Connect(client); }, [&] { DeleteSocketInfo(client); }});
        EXPECT_EQ(GetSocketCount(), 0);
        // Nothing is connected for good behind the host's back.
        EXPECT_TRUE(WaitUntil([&] { return OpenConnections(*scale) == 0; }, Deadline(5000ms))) << "round " << round;
    }
    scale.reset();
    EXPECT_TRUE(WaitUntil([&] { return Threads() == threads && Descriptors() == descriptors; }, Deadline(5000ms)))
        << Threads() << " threads, " << Descriptors() << " descriptors; were " << threads << ", " << descriptors
        << ":" << DescriptorList();
}

// "ALL" stops every endpoint together: with 50 connected clients with
// answer timers and two servers with scales, it takes about one Disconnect.
TEST_F(Overlap, DeleteAllStopsEveryEndpointInAboutTheTimeOfOneDisconnect) {
    auto lone = ScriptedScale::Listen(kHostD);
    const SOCKET_INFO loneClient = Record(kHostD, lone->Port(), VEM_COMM_CLIENT, 1000, 3);
    ASSERT_EQ(AddSocketInfo(loneClient), 1);
    ASSERT_EQ(Connect(loneClient), 1);
    auto start = Clock::now();
    EXPECT_EQ(Disconnect(loneClient), VEM_WAIT_ENDED);
    const long long oneDisconnect = MsSince(start);
    ASSERT_EQ(DeleteSocketInfo(loneClient), 1);

    std::vector<std::unique_ptr<ScriptedScale>> scales;
    std::vector<std::string> addresses;
    for (int i = 0; i < 50; ++i) addresses.push_back("127.0.1." + std::to_string(i + 1));
    for (const auto& address : addresses) {
        scales.push_back(ScriptedScale::Listen(address));
        const SOCKET_INFO client = Record(address.c_str(), scales.back()->Port(), VEM_COMM_CLIENT, 1000, 3);
        ASSERT_EQ(AddSocketInfo(client), 1);
        ASSERT_EQ(Connect(client), 1);
    }
    std::vector<std::unique_ptr<ScriptedScale>> peers;
    for (const char* server : {"127.0.0.31", "127.0.0.32"}) {
        const uint16_t port = StartServer(server);
        for (const char* from : {"127.0.0.41", "127.0.0.42"}) peers.push_back(ConnectScale(server, port, from));
        host_.Clear();
    }

    start = Clock::now();
    EXPECT_EQ(DeleteSocketInfo(Everything()), 1);
    const long long all = MsSince(start);
    std::printf("one Disconnect: %lld ms; DeleteSocketInfo(\"ALL\") with 50 clients and 2 servers: %lld ms\n",
                oneDisconnect, all);
    EXPECT_EQ(GetSocketCount(), 0);
    for (auto& scale : scales) EXPECT_TRUE(scale->WaitForEnded(scale->Accepted(), Deadline(5000ms))) << scale->Address();
    for (auto& peer : peers) EXPECT_TRUE(peer->WaitForEnded(1, Deadline(5000ms)));
    EXPECT_LT(all, oneDisconnect * 3 / 2) << "one Disconnect took " << oneDisconnect << " ms";
    EXPECT_EQ(host_.CountStates(VEM_STATE_ACCEPTED), 0) << "the stops entered what they accepted";
}

// A callback that throws, on each kind of thread that calls the host: the
// process lives, the endpoint goes on as if the callback had answered 0, and
// a debug line says so.
struct Thrower {
    const char* name;
    bool server;
    bool recv;      // the throw comes from RecvProc, else from StateProc
    uint16_t code;  // the state report that throws
};

class ThrowingCallback : public Overlap, public ::testing::WithParamInterface<Thrower> {};

TEST_P(ThrowingCallback, IsTakenAsResultZero) {
    const Thrower& thrower = GetParam();
    DebugLog log;
    std::atomic<int> thrown{0};
    if (thrower.recv) {
        host_.OnRecv([&](const Report&) {
            ++thrown;
            throw std::runtime_error("the host's own fault");
        });
    } else {
        host_.OnState([&](const Report& report) -> int {
            if (report.code != thrower.code) return 1;
            ++thrown;
            throw std::runtime_error("the host's own fault");
        });
    }

    if (!thrower.server) {
        auto scale = ScriptedScale::Listen(kHostC);
        scale->SetBehaviour(thrower.recv ? Behaviour::Echo : Behaviour::Silent);
        const SOCKET_INFO client = Record(kHostC, scale->Port(), VEM_COMM_CLIENT, 100, 2);
        ASSERT_EQ(AddSocketInfo(client), 1);
        // OnConnect throws on this very thread: Connect still connects, timer and all.
        EXPECT_EQ(Connect(client), 1);
        EXPECT_EQ(SendData(MakeDataInfo(kHostC, VEM_COMM_CLIENT, "one")), 3);
        EXPECT_TRUE(WaitUntil([&] { return thrown.load() >= 1; }, Deadline(5000ms)));
        if (thrower.recv) {
            // The receive thread goes on: a second answer arrives too.
            EXPECT_EQ(SendData(MakeDataInfo(kHostC, VEM_COMM_CLIENT, "two")), 3);
            EXPECT_TRUE(WaitUntil([&] { return thrown.load() >= 2; }, Deadline(5000ms)));
        } else {
            // The timer keeps its count: every re-send, then "Retry Over".
            EXPECT_TRUE(host_.WaitForState(VEM_STATE_RETRY_OVER, 1, Deadline(5000ms)));
            EXPECT_EQ(host_.CountStates(VEM_STATE_RETRY), 2);
        }
        EXPECT_EQ(GetConnected(client), 1);
        EXPECT_EQ(Disconnect(client), VEM_WAIT_ENDED);
    } else {
        const uint16_t port = StartServer(kHostC);
        auto scale = ScriptedScale::ConnectTo(kHostC, port, kHostD);
        ASSERT_NE(scale, nullptr);
        EXPECT_TRUE(host_.WaitForState(VEM_STATE_ACCEPTED, 1, Deadline(5000ms)));
        ASSERT_TRUE(scale->Send("from the scale"));
        EXPECT_TRUE(host_.WaitForReceived(14, Deadline(5000ms)));
        // The accept thread and the peer go on: a second scale comes in and speaks.
        auto second = ScriptedScale::ConnectTo(kHostC, port, kHostB);
        ASSERT_NE(second, nullptr);
        EXPECT_TRUE(host_.WaitForState(VEM_STATE_ACCEPTED, 2, Deadline(5000ms)));
        ASSERT_TRUE(second->Send("again"));
        EXPECT_TRUE(host_.WaitForReceived(19, Deadline(5000ms)));
        EXPECT_GE(thrown.load(), 1);
        EXPECT_EQ(GetConnected(Record(kHostC, port, VEM_COMM_SERVER)), 1);
    }
    EXPECT_NE(log.Text().find("threw"), std::string::npos) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Threads, ThrowingCallback,
    ::testing::Values(Thrower{"OnConnectOnTheHostThread", false, false, VEM_STATE_ON_CONNECT},
                      Thrower{"RetryOnTheTimerThread", false, false, VEM_STATE_RETRY},
                      Thrower{"RecvProcOnTheReceiveThread", false, true, 0},
                      Thrower{"AcceptedOnTheAcceptThread", true, false, VEM_STATE_ACCEPTED},
                      Thrower{"RecvProcOnAPeerThread", true, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vemtest
