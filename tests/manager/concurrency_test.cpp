// Overlapping host calls: the registry changes on one thread while others use
// their endpoints. Every loop is bounded in passes and in time.
#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "manager_fixture.h"
#include "support/test_time.h"

namespace vemtest {
namespace {

using Concurrency = ManagerTest;

// Counts what went wrong on a worker thread, for the test thread to report.
struct Faults {
    std::atomic<int> count{0};
    void Check(bool ok) {
        if (!ok) ++count;
    }
};

TEST_F(Concurrency, FourHostsUseTheirEndpointsWhileAFifthChangesTheRegistry) {
    static const std::array<const char*, 4> kOwn = {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"};
    static const char* const kChurnClient = "127.0.0.20";
    static const char* const kChurnServer = "127.0.0.21";
    std::array<std::unique_ptr<ScriptedScale>, 4> scales;
    for (std::size_t i = 0; i < kOwn.size(); ++i) {
        scales[i] = ScriptedScale::Listen(kOwn[i]);
        scales[i]->SetBehaviour(Behaviour::Echo);
        // A timer thread runs, with a time-out long enough that the echo always comes first.
        ASSERT_EQ(AddSocketInfo(Record(kOwn[i], scales[i]->Port(), VEM_COMM_CLIENT, 3000, 1)), 1);
    }
    auto churnScale = ScriptedScale::Listen(kChurnClient);

    const auto deadline = Clock::now() + 3s;
    std::atomic<bool> stop{false};
    std::array<Faults, 5> faults;
    std::array<std::size_t, 4> sentBytes{};
    std::vector<std::thread> threads;

    for (std::size_t i = 0; i < kOwn.size(); ++i) {
        threads.emplace_back([&, i] {
            const SOCKET_INFO own = Record(kOwn[i], scales[i]->Port(), VEM_COMM_CLIENT);
            for (int pass = 0; pass < 20 && Clock::now() < deadline; ++pass) {
                faults[i].Check(Connect(own) == 1);
                std::string bytes = 't' + std::to_string(i);  // appended: GCC 12 -O3 -Wrestrict
                bytes += '-';
                bytes += std::to_string(pass);
                faults[i].Check(SendData(MakeDataInfo(kOwn[i], VEM_COMM_CLIENT, bytes)) ==
                                static_cast<int>(bytes.size()));
                sentBytes[i] += bytes.size();
                faults[i].Check(scales[i]->WaitForReceived(sentBytes[i], Deadline(5000ms)));
                // The echo too, or the next connection would re-send the copy still awaiting it.
                faults[i].Check(host_.WaitFor(
                    [&](const std::vector<Report>& reports) {
                        std::size_t echoed = 0;
                        for (const auto& r : reports)
                            if (r.kind == Report::Kind::Recv && r.ip == kOwn[i]) echoed += r.data.size();
                        return echoed >= sentBytes[i];
                    },
                    Deadline(5000ms)));
                faults[i].Check(GetConnected(own) == 1);
                const int stopped = Disconnect(own);
                faults[i].Check(stopped == VEM_WAIT_ENDED || stopped == VEM_WAIT_TIMEOUT);
                faults[i].Check(GetConnected(own) == 0);
            }
        });
    }
    threads.emplace_back([&] {
        Faults& f = faults[4];
        const SOCKET_INFO client = Record(kChurnClient, churnScale->Port(), VEM_COMM_CLIENT, 50, 1);
        const SOCKET_INFO server = Record(kChurnServer, 4001, VEM_COMM_SERVER, 60);
        for (int pass = 0; pass < 500 && !stop && Clock::now() < deadline; ++pass) {
            f.Check(AddSocketInfo(client) == 1);
            f.Check(AddSocketInfo(server) == 1);
            f.Check(GetTimeOut(Record(kChurnClient, 0, VEM_COMM_CLIENT)) == 50);
            f.Check(SetSocketInfo(kChurnServer, 0, server) == 1);
            if (pass % 4 == 0) {  // a connected client goes too
                f.Check(Connect(client) == 1);
                f.Check(SendData(MakeDataInfo(kChurnClient, VEM_COMM_CLIENT, "c")) == 1);
            }
            f.Check(DeleteSocketInfo(client) == 1);
            f.Check(DeleteSocketInfo(server) == 1);
        }
    });
    for (auto& thread : threads) thread.join();
    stop = true;

    for (std::size_t i = 0; i < faults.size(); ++i) EXPECT_EQ(faults[i].count.load(), 0) << "thread " << i;
    EXPECT_EQ(GetSocketCount(), 4);
    for (std::size_t i = 0; i < kOwn.size(); ++i) {
        EXPECT_GT(sentBytes[i], 0u);
        EXPECT_EQ(scales[i]->ReceivedSize(), sentBytes[i]) << kOwn[i];
        EXPECT_EQ(GetTimeOut(Record(kOwn[i], 0, VEM_COMM_CLIENT)), 3000) << kOwn[i];
    }
}

// "ALL" may overlap adds and operations; each call either comes before it or after.
TEST_F(Concurrency, DeleteAllOverlapsAddsAndOperations) {
    static const std::array<const char*, 2> kServers = {"127.0.0.31", "127.0.0.32"};
    static const char* const kClient = "127.0.0.33";
    auto scale = ScriptedScale::Listen(kClient);
    scale->SetBehaviour(Behaviour::Echo);

    const auto deadline = Clock::now() + 2s;
    std::array<Faults, 4> faults;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kServers.size(); ++i) {
        threads.emplace_back([&, i] {
            const SOCKET_INFO server = Record(kServers[i], 4001, VEM_COMM_SERVER, static_cast<uint16_t>(10 + i));
            for (int pass = 0; pass < 2000 && Clock::now() < deadline; ++pass) {
                faults[i].Check(AddSocketInfo(server) == 1);
                const int timeOut = GetTimeOut(Record(kServers[i], 0, VEM_COMM_PEER));
                faults[i].Check(timeOut == 0 || timeOut == static_cast<int>(10 + i));
                faults[i].Check(GetConnected(Record(kServers[i], 0, VEM_COMM_PEER)) != 1);
            }
        });
    }
    threads.emplace_back([&] {
        const SOCKET_INFO client = Record(kClient, scale->Port(), VEM_COMM_CLIENT);
        for (int pass = 0; pass < 200 && Clock::now() < deadline; ++pass) {
            // A new client's add probes its scale with a real connect of at
            // most a second, which a loaded machine (the thread sanitizer's)
            // may miss once; the registry's answer is what is checked here.
            faults[2].Check(AddSocketInfo(client) == 1 || AddSocketInfo(client) == 1);
            const int connected = Connect(client);
            faults[2].Check(connected == 0 || connected == 1);
            const int sent = SendData(MakeDataInfo(kClient, VEM_COMM_CLIENT, "abc"));
            faults[2].Check(sent == 0 || sent == 3 || sent == -1);
        }
    });
    threads.emplace_back([&] {
        for (int pass = 0; pass < 2000 && Clock::now() < deadline; ++pass) {
            const int deleted = DeleteSocketInfo(Everything());
            faults[3].Check(deleted == 0 || deleted == 1);
            faults[3].Check(GetSocketCount() <= 3);
        }
    });
    for (auto& thread : threads) thread.join();

    for (std::size_t i = 0; i < faults.size(); ++i) EXPECT_EQ(faults[i].count.load(), 0) << "thread " << i;
    EXPECT_LE(GetSocketCount(), 3);
    // The registry still works: what is added is found.
    DeleteSocketInfo(Everything());
    ASSERT_EQ(AddSocketInfo(Record(kServers[0], 4001, VEM_COMM_SERVER, 99)), 1);
    EXPECT_EQ(GetTimeOut(Record(kServers[0], 0, VEM_COMM_PEER)), 99);
    EXPECT_EQ(GetSocketCount(), 1);
}

// Two adds of one new address probe at the same time: one endpoint results.
TEST_F(Concurrency, SimultaneousAddsOfANewAddressMakeOneEndpoint) {
    auto scale = ScriptedScale::Listen(kHostA);
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> ready{0};
        std::array<int, 2> results{};
        std::vector<std::thread> adders;
        for (int i = 0; i < 2; ++i) {
            adders.emplace_back([&, i] {
                // Start together: a bounded spin, so both probes overlap.
                ++ready;
                for (int spin = 0; spin < 50'000'000 && ready.load() < 2; ++spin) std::this_thread::yield();
                results[static_cast<std::size_t>(i)] =
                    AddSocketInfo(Record(kHostA, scale->Port(), VEM_COMM_CLIENT, static_cast<uint16_t>(100 + i)));
            });
        }
        for (auto& adder : adders) adder.join();
        EXPECT_EQ(results, (std::array<int, 2>{1, 1})) << "round " << round;
        ASSERT_EQ(GetSocketCount(), 1) << "round " << round;
        const int timeOut = GetTimeOut(Record(kHostA, 0, VEM_COMM_CLIENT));
        EXPECT_TRUE(timeOut == 100 || timeOut == 101) << timeOut;
        ASSERT_EQ(DeleteSocketInfo(Record(kHostA, 0, VEM_COMM_CLIENT)), 1);
    }
}

}  // namespace
}  // namespace vemtest
