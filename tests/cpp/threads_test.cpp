// The C++ interface from many threads on many endpoints at once, and the
// closing of many endpoints together.
#include "vemtcpip.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/kit.h"
#include "support/test_time.h"

namespace {

using namespace vemtest;

class CppThreads : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(GetSocketCount(), 0) << "an endpoint outlived its test"; }
    vemtcpip::Library lib;
};

// The library sends a server's blocks through the server it was given last;
// were that choice and the send not kept together, a block would go to the
// other server's scale, or to none (NotConnectedError).
TEST_F(CppThreads, ServersUsedFromSeveralThreadsEachReachOnlyTheirOwnScale) {
    constexpr int kServers = 2, kThreadsEach = 2, kSends = 2000;
    struct Side {
        std::atomic<int> accepted{0};  // first, so that it outlives the server whose callback counts
        std::string address, scale_address;
        uint16_t port = 0;
        std::optional<vemtcpip::Server> server;
        std::unique_ptr<ScriptedScale> scale;
    };
    Side sides[kServers];
    for (int s = 0; s < kServers; ++s) {
        Side& side = sides[s];
        side.address = "127.0.4." + std::to_string(s + 1);
        side.scale_address = "127.0.5." + std::to_string(s + 1);
        side.port = FreePort(side.address);
        vemtcpip::Options options;
        options.on_state = [&side](const vemtcpip::State& state) { side.accepted += state.code == VEM_STATE_ACCEPTED; };
        side.server.emplace(lib.server(side.address, side.port, std::move(options)));
        side.server->connect();
        side.scale = ScriptedScale::ConnectTo(side.address, side.port, side.scale_address);
        ASSERT_TRUE(side.scale);
    }
    for (Side& side : sides) ASSERT_TRUE(WaitUntil([&] { return side.accepted.load() == 1; }, Deadline(5000ms)));

    // Blocks "s.t.i;" so that each scale can tell whose every byte is.
    std::atomic<int> failed{0};
    std::atomic<bool> sending{true};
    const auto give_up = Clock::now() + Deadline(120000ms);
    std::vector<std::thread> threads;
    for (int s = 0; s < kServers; ++s)
        for (int t = 0; t < kThreadsEach; ++t)
            threads.emplace_back([&, s, t] {
                Side& side = sides[s];
                for (int i = 0; i < kSends && Clock::now() < give_up; ++i) {
                    const std::string block = std::to_string(s) + "." + std::to_string(t) + "." + std::to_string(i) + ";";
                    std::error_code ec;
                    if (side.server->send_to(side.scale_address, block, ec) != static_cast<int>(block.size()) || ec)
                        ++failed;
                }
            });
    // Other calls on the same servers meanwhile take their turns as well: each
    // server reads back the time-out just set on it, not the other's.
    std::thread settings([&] {
        for (int n = 1; sending.load() && n < 30000 && Clock::now() < give_up; ++n)
            for (int s = 0; s < kServers; ++s) {
                const auto value = static_cast<uint16_t>(n * kServers + s);
                std::error_code ec;
                if (!sides[s].server->set_timeout_ms(value, ec) || sides[s].server->timeout_ms(ec) != value || ec)
                    ++failed;
            }
    });
    for (auto& thread : threads) thread.join();
    sending = false;
    settings.join();
    EXPECT_EQ(failed.load(), 0);

    for (int s = 0; s < kServers; ++s) {
        SCOPED_TRACE(sides[s].address);
        std::size_t expected = 0;
        for (int t = 0; t < kThreadsEach; ++t)
            for (int i = 0; i < kSends; ++i) expected += std::to_string(s).size() + std::to_string(t).size() + std::to_string(i).size() + 3;
        ASSERT_TRUE(sides[s].scale->WaitForReceived(expected, Deadline(20000ms)));
        const std::string got = sides[s].scale->Received();
        EXPECT_EQ(got.size(), expected);
        // Every block its own server's, each thread's in the order sent.
        std::map<int, int> next;
        std::size_t at = 0, blocks = 0;
        while (at < got.size()) {
            const std::size_t end = got.find(';', at);
            ASSERT_NE(end, std::string::npos) << "a torn block at " << at;
            int server = -1, thread = -1, index = -1;
            ASSERT_EQ(std::sscanf(got.substr(at, end - at).c_str(), "%d.%d.%d", &server, &thread, &index), 3);
            ASSERT_EQ(server, s) << "another server's block: " << got.substr(at, end - at);
            EXPECT_EQ(index, next[thread]++) << "thread " << thread;
            at = end + 1;
            ++blocks;
        }
        EXPECT_EQ(blocks, static_cast<std::size_t>(kThreadsEach * kSends));
    }
}

// "SendData" is reported on the sending thread, before its call returns:
// were the call's turn still held there, a callback that calls on another
// server would wait for its own thread for ever.
TEST_F(CppThreads, ACallbackCallsOnAnotherServerInTheMiddleOfACall) {
    const std::string a = "127.0.4.11", b = "127.0.4.12";
    const uint16_t port_a = FreePort(a), port_b = FreePort(b);
    std::atomic<int> accepted{0}, relayed{0};
    std::optional<vemtcpip::Server> server_b;
    vemtcpip::Options options_a, options_b;
    options_a.on_state = [&](const vemtcpip::State& state) {
        accepted += state.code == VEM_STATE_ACCEPTED;
        if (state.code == VEM_STATE_SEND_DATA && relayed.load() == 0)
            relayed = server_b->send_to("127.0.5.12", "relayed") == 7 ? 1 : -1;
    };
    options_b.on_state = [&](const vemtcpip::State& state) { accepted += state.code == VEM_STATE_ACCEPTED; };
    vemtcpip::Server server_a = lib.server(a, port_a, std::move(options_a));
    server_b.emplace(lib.server(b, port_b, std::move(options_b)));
    server_a.connect();
    server_b->connect();
    auto scale_a = ScriptedScale::ConnectTo(a, port_a, "127.0.5.11");
    auto scale_b = ScriptedScale::ConnectTo(b, port_b, "127.0.5.12");
    ASSERT_TRUE(scale_a && scale_b);
    ASSERT_TRUE(WaitUntil([&] { return accepted.load() == 2; }, Deadline(5000ms)));

    EXPECT_EQ(server_a.send_to("127.0.5.11", "direct"), 6);
    EXPECT_EQ(relayed.load(), 1);
    ASSERT_TRUE(scale_a->WaitForReceived(6, Deadline(5000ms)));
    ASSERT_TRUE(scale_b->WaitForReceived(7, Deadline(5000ms)));
    EXPECT_EQ(scale_a->Received(), "direct");
    EXPECT_EQ(scale_b->Received(), "relayed");
    server_a.close();  // before server_b goes: its callback uses server_b
}

// Each client's close takes its connection's steps (about 400 ms); closed one
// after the other, twenty took eight seconds.
TEST_F(CppThreads, ClosingManyTakesAboutAsLongAsClosingOne) {
    constexpr int kClients = 20;
    std::vector<std::unique_ptr<ScriptedScale>> scales;
    for (int i = 0; i <= kClients; ++i) scales.push_back(ScriptedScale::Listen("127.0.6." + std::to_string(i + 1)));
    auto open = [&](vemtcpip::Library& owner, int i) {
        vemtcpip::Client client = owner.client(scales[i]->Address(), scales[i]->Port());
        client.connect();
        return client;
    };

    vemtcpip::Client one = open(lib, kClients);
    auto started = Clock::now();
    EXPECT_TRUE(one.close());
    const auto one_ms = MsSince(started);

    std::vector<vemtcpip::Client> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(open(lib, i));
    vemtcpip::Server server = lib.server("127.0.6.100", FreePort("127.0.6.100"));
    server.connect();
    EXPECT_EQ(GetSocketCount(), kClients + 1);
    started = Clock::now();
    lib.close_all();
    const auto all_ms = MsSince(started);
    EXPECT_EQ(GetSocketCount(), 0);
    for (const auto& client : clients) EXPECT_TRUE(client.closed());
    EXPECT_TRUE(server.closed());
    for (int i = 0; i < kClients; ++i) EXPECT_TRUE(scales[i]->WaitForEnded(1, Deadline(5000ms))) << i;
    // Twenty one after the other would take twenty times as long.
    EXPECT_LT(all_ms, 5 * one_ms + 500) << "one close: " << one_ms << " ms";
}

}  // namespace
