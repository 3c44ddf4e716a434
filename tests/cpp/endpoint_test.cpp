// The C++ interface against scripted scales on loopback, through the exports
// alone: the exchange and its reports, the wait for an answer, callbacks that
// capture and outlive their endpoint's close, the routing of reports to the
// endpoint they belong to, and the errors.
//
// A small table of endpoints, so that running out of it and taking a slot
// again are tested without opening hundreds of them.
#define VEMTCPIP_HPP_MAX_ENDPOINTS 6
#include "vemtcpip.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/kit.h"
#include "support/test_time.h"

namespace {

using namespace vemtest;

const std::string kAnswer = "ST,+001.250kg\r\n";

// Every report an endpoint's callbacks got, with the thread, and waits on them.
struct Heard {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<vemtcpip::Received> received;
    std::vector<vemtcpip::State> states;
    std::vector<std::thread::id> state_threads;

    vemtcpip::Options Options() {
        vemtcpip::Options options;
        options.on_receive = [this](const vemtcpip::Received& r) { Add(received, r); };
        options.on_state = [this](const vemtcpip::State& s) {
            std::lock_guard<std::mutex> hold(lock);
            state_threads.push_back(std::this_thread::get_id());
            states.push_back(s);
            changed.notify_all();
        };
        return options;
    }
    template <typename T>
    void Add(std::vector<T>& to, const T& item) {
        std::lock_guard<std::mutex> hold(lock);
        to.push_back(item);
        changed.notify_all();
    }
    template <typename Pred>
    bool Wait(Pred pred, Ms timeout = 5000ms) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, Deadline(timeout), [&] { return pred(*this); });
    }
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<std::string> texts;
        for (const auto& s : states) texts.push_back(s.text);
        return texts;
    }
    std::size_t Count(uint16_t code) {  // with the lock held
        std::size_t n = 0;
        for (const auto& s : states) n += s.code == code;
        return n;
    }
};

std::unique_ptr<ScriptedScale> AnsweringScale(const std::string& address = "127.0.0.1") {
    auto scale = ScriptedScale::Listen(address);
    scale->SetBehaviour(Behaviour::Answer, kAnswer);
    return scale;
}

class CppInterface : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(GetSocketCount(), 0) << "an endpoint outlived its test"; }
    vemtcpip::Library lib;
};

TEST_F(CppInterface, ExchangeReportsEveryStepToCapturingCallbacks) {
    auto scale = AnsweringScale();
    Heard heard;
    vemtcpip::Options options = heard.Options();
    options.id = 9;
    options.tag1 = 0x1234;
    options.dw_tags = {1, 2, 3, 4};
    vemtcpip::Client client = lib.client("127.0.0.1", scale->Port(), std::move(options));
    client.connect();
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(heard.Texts(), (std::vector<std::string>{"OnConnect"}));

    EXPECT_EQ(client.send("W\r\n", {0x57, 7}), 3);
    ASSERT_TRUE(heard.Wait([](Heard& h) { return !h.received.empty(); }));
    EXPECT_EQ(scale->Received(), "W\r\n");
    {
        std::lock_guard<std::mutex> hold(heard.lock);
        const vemtcpip::Received& r = heard.received.front();
        EXPECT_EQ(r.data, kAnswer);
        EXPECT_EQ(r.address, "127.0.0.1");
        EXPECT_EQ(r.comm_type, VEM_COMM_CLIENT);
        EXPECT_EQ(r.command, 0x57);
        EXPECT_EQ(r.param, 7);
        EXPECT_EQ(r.id, 9);
        EXPECT_EQ(r.tag1, 0x1234);
        EXPECT_EQ(r.dw_tags, (std::array<uint32_t, 4>{1, 2, 3, 4}));
        // "OnConnect" and "SendData" on the caller's thread.
        EXPECT_EQ(heard.state_threads,
                  (std::vector<std::thread::id>{std::this_thread::get_id(), std::this_thread::get_id()}));
        EXPECT_EQ(heard.states.back().code, VEM_STATE_SEND_DATA);
        EXPECT_EQ(heard.states.back().address, "127.0.0.1");
        EXPECT_EQ(heard.states.back().id, 9);
    }

    EXPECT_EQ(client.disconnect(), VEM_WAIT_ENDED);
    EXPECT_FALSE(client.connected());
    EXPECT_THROW(client.send("W\r\n"), vemtcpip::NotConnectedError);
    EXPECT_TRUE(client.close());
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(GetSocketCount(), 0);
}

TEST_F(CppInterface, EverySendFormCarriesTheBytesUnchanged) {
    auto scale = ScriptedScale::Listen();
    vemtcpip::Client client = lib.client("127.0.0.1", scale->Port());
    client.connect();
    const std::string with_nul("A\0B\xff", 4);
    std::string expected;
    EXPECT_EQ(client.send(with_nul), 4);
    expected += with_nul;
    const unsigned char raw[] = {0x00, 0x10, 0x80, 0xfe};
    EXPECT_EQ(client.send(raw, sizeof raw), 4);
    expected.append(reinterpret_cast<const char*>(raw), sizeof raw);
#if defined(__cpp_lib_span) && __cpp_lib_span >= 202002L
    const std::byte bytes[] = {std::byte{'s'}, std::byte{0}, std::byte{'p'}};
    EXPECT_EQ(client.send(std::span<const std::byte>(bytes)), 3);
    expected.append("s\0p", 3);
#endif
    // Beyond what wLength holds: only as a long send.
    const std::string big(70000, 'x');
    EXPECT_THROW(client.send(big), std::invalid_argument);
    EXPECT_EQ(client.send(big, {VEM_COMMAND_LONG, 0}), 70000);
    expected += big;
    ASSERT_TRUE(scale->WaitForReceived(expected.size(), Deadline(5000ms)));
    EXPECT_EQ(scale->Received(), expected);
}

TEST_F(CppInterface, AskGivesTheAnswerOrNothingOnRetryOverOrTimeOut) {
    auto answering = AnsweringScale();
    std::atomic<int> heard{0};
    vemtcpip::Options throwing;
    // A receive callback that throws neither reaches the library nor keeps the answer from ask().
    throwing.on_receive = [&heard](const vemtcpip::Received&) {
        ++heard;
        throw std::runtime_error("host bug");
    };
    vemtcpip::Client client = lib.client("127.0.0.1", answering->Port(), std::move(throwing));
    client.connect();
    for (int question = 1; question <= 2; ++question) {
        const auto answer = client.ask("W\r\n", Deadline(5000ms));
        ASSERT_TRUE(answer.has_value()) << question;
        EXPECT_EQ(answer->data, kAnswer);
        EXPECT_EQ(heard.load(), question);
    }
    client.close();

    struct Case {
        const char* name;
        uint16_t timeout_ms, retries;
        Ms within;
    };
    // A silent scale: with re-sends armed the wait ends at "Retry Over", long
    // before `within`; without them it ends when `within` passes.
    for (const Case& c : {Case{"retry over", 100, 1, 60000ms}, Case{"time out", 0, 0, 300ms}}) {
        SCOPED_TRACE(c.name);
        auto silent = ScriptedScale::Listen("127.0.0.2");
        Heard heard;
        vemtcpip::Options options = heard.Options();
        options.timeout_ms = c.timeout_ms;
        options.retries = c.retries;
        vemtcpip::Client quiet = lib.client("127.0.0.2", silent->Port(), std::move(options));
        quiet.connect();
        const auto started = Clock::now();
        EXPECT_FALSE(quiet.ask("W\r\n", c.within).has_value());
        EXPECT_LT(MsSince(started), Deadline(30000ms).count());
        EXPECT_GE(MsSince(started) + 50, c.retries ? c.timeout_ms : c.within.count());
        std::lock_guard<std::mutex> hold(heard.lock);
        EXPECT_EQ(heard.Count(VEM_STATE_RETRY_OVER), c.retries ? 1u : 0u);
    }
}

// The scale trickles its answer a byte at a time: only the rule says when
// the blocks make the whole answer.
TEST_F(CppInterface, AskJoinsTheBlocksUntilTheRuleFindsTheAnswerWhole) {
    auto scale = ScriptedScale::Listen();
    scale->SetBehaviour(Behaviour::Trickle, kAnswer, 20ms);
    std::atomic<std::size_t> heard{0};
    vemtcpip::Options options;
    options.on_receive = [&heard](const vemtcpip::Received& r) { heard += r.data.size(); };
    vemtcpip::Client client = lib.client("127.0.0.1", scale->Port(), std::move(options));
    client.connect();
    struct Case {
        const char* name;
        vemtcpip::Whole rule;
        std::optional<std::string> answer;
    };
    const Case cases[] = {
        {"terminator", vemtcpip::Whole::until("\r\n"), kAnswer},
        {"terminator inside", vemtcpip::Whole::until("kg"), kAnswer.substr(0, 13)},
        {"length", vemtcpip::Whole::bytes(kAnswer.size()), kAnswer},
        {"shorter length", vemtcpip::Whole::bytes(5), kAnswer.substr(0, 5)},
        {"quiet", vemtcpip::Whole::quiet_for(400ms), kAnswer},
        {"first block", vemtcpip::Whole{}, kAnswer.substr(0, 1)},
        {"never whole", vemtcpip::Whole::until("\x03"), std::nullopt},
    };
    std::size_t asked = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++asked;
        const auto answer = client.ask("W\r\n", c.rule, c.answer ? Deadline(10000ms) : 1500ms);
        ASSERT_EQ(answer.has_value(), c.answer.has_value());
        if (answer) {
            EXPECT_EQ(answer->data, *c.answer);
            EXPECT_EQ(answer->address, "127.0.0.1");
            EXPECT_EQ(answer->comm_type, VEM_COMM_CLIENT);
        }
        // The rest of this answer must not become the next one's beginning.
        ASSERT_TRUE(WaitUntil([&] { return heard.load() == asked * kAnswer.size(); }, Deadline(5000ms)));
    }
}

// A reply in two packets, the second well after the first.
TEST_F(CppInterface, AskGivesAnAnswerSentInTwoPacketsWhole) {
    auto scale = ScriptedScale::Listen();
    vemtcpip::Client client = lib.client("127.0.0.1", scale->Port());
    client.connect();
    std::thread scale_side([&] {
        if (!scale->WaitForReceived(3, Deadline(5000ms))) return;
        scale->Send(kAnswer.substr(0, 5));
        std::this_thread::sleep_for(150ms);
        scale->Send(kAnswer.substr(5));
    });
    const auto answer = client.ask("W\r\n", vemtcpip::Whole::until("\r\n"), Deadline(5000ms));
    scale_side.join();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->data, kAnswer);
}

// The scale's side ends the connection while an ask waits: on_closed hears
// it once with the reason, at once and not after time-out x (retries + 1)
// (20 s here), the ask gives up as soon, and the client connects again. The
// host's own ends are not the scale's; on_state sees what it always saw.
TEST_F(CppInterface, OnClosedTellsTheMomentTheScaleDropsAndReconnectWorks) {
    using vemtcpip::ConnectionState;
    struct Drop {
        const char* name;
        Behaviour behaviour;
        ConnectionState reason;
    };
    const Drop drops[] = {
        {"the scale closes", Behaviour::CloseOnReceive, ConnectionState::scale_closed},
        {"the scale resets", Behaviour::ResetOnReceive, ConnectionState::receive_failed},
    };
    for (const Drop& d : drops) {
        SCOPED_TRACE(d.name);
        auto scale = ScriptedScale::Listen();
        scale->SetBehaviour(d.behaviour);
        Heard heard;
        std::vector<ConnectionState> reasons;  // under heard.lock
        vemtcpip::Options options = heard.Options();
        options.timeout_ms = 5000;
        options.retries = 3;
        options.on_closed = [&](ConnectionState reason) { heard.Add(reasons, reason); };
        vemtcpip::Client client = lib.client("127.0.0.1", scale->Port(), std::move(options));
        client.connect();
        EXPECT_EQ(client.state(), ConnectionState::receiving);

        const auto asked = std::chrono::steady_clock::now();
        EXPECT_FALSE(client.ask("W\r\n", vemtcpip::Whole::until("\r\n"), 30s));
        ASSERT_TRUE(heard.Wait([&](Heard&) { return !reasons.empty(); }, 1000ms));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, Deadline(1500ms, 5000ms));
        EXPECT_EQ(client.state(), d.reason);
        EXPECT_TRUE(client.connected()) << "GetConnected says 1 as it always did";

        scale->SetBehaviour(Behaviour::Answer, kAnswer);
        client.reconnect();
        EXPECT_EQ(client.state(), ConnectionState::receiving);
        const auto answer = client.ask("W\r\n", vemtcpip::Whole::until("\r\n"), Deadline(5000ms));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->data, kAnswer);
        EXPECT_EQ(client.disconnect(), VEM_WAIT_ENDED);
        EXPECT_EQ(client.state(), ConnectionState::none);
        client.reconnect();
        EXPECT_TRUE(client.close());

        std::lock_guard<std::mutex> hold(heard.lock);
        EXPECT_EQ(reasons, std::vector<ConnectionState>{d.reason});
        for (const auto& s : heard.states) EXPECT_NE(s.code, VEM_STATE_CLOSED) << s.text;
    }
}

// A host may connect again from on_closed itself, on the receive thread.
TEST_F(CppInterface, OnClosedMayReconnectFromTheCallback) {
    auto scale = AnsweringScale();
    std::atomic<int> drops{0};
    std::atomic<bool> reconnected{false};
    vemtcpip::Client* self = nullptr;
    vemtcpip::Options options;
    options.on_closed = [&](vemtcpip::ConnectionState) {
        ++drops;
        std::error_code ec;
        self->reconnect(ec);
        reconnected = !ec;
    };
    vemtcpip::Client client = lib.client("127.0.0.1", scale->Port(), std::move(options));
    self = &client;
    client.connect();
    ASSERT_TRUE(scale->WaitForAccepted(2, Deadline(2000ms)));  // the probe's and the client's
    scale->Close();
    ASSERT_TRUE(WaitUntil([&] { return reconnected.load(); }, Deadline(2000ms)));
    EXPECT_EQ(client.state(), vemtcpip::ConnectionState::receiving);
    const auto answer = client.ask("W\r\n", vemtcpip::Whole::until("\r\n"), Deadline(5000ms));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->data, kAnswer);
    EXPECT_EQ(drops.load(), 1);
}

TEST_F(CppInterface, RetryOverIsReportedAgainUntilTheStateCallbackAcknowledges) {
    struct Case {
        const char* name;
        std::function<vemtcpip::StateHandler(std::atomic<int>&)> handler;
        int overs;
    };
    const std::vector<Case> cases = {
        {"false three times, then true", [](std::atomic<int>& n) -> vemtcpip::StateHandler {
             return [&n](const vemtcpip::State& s) { return s.code != VEM_STATE_RETRY_OVER || ++n >= 4; };
         }, 4},
        {"no result", [](std::atomic<int>& n) -> vemtcpip::StateHandler {
             return [&n](const vemtcpip::State& s) { n += s.code == VEM_STATE_RETRY_OVER; };
         }, 1},
        {"throws", [](std::atomic<int>& n) -> vemtcpip::StateHandler {
             return [&n](const vemtcpip::State& s) -> bool {
                 if (s.code == VEM_STATE_RETRY_OVER && ++n) throw std::runtime_error("host bug");
                 return false;
             };
         }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto silent = ScriptedScale::Listen();
        std::atomic<int> overs{0};
        vemtcpip::Options options;
        options.timeout_ms = 100;
        options.retries = 1;
        options.on_state = c.handler(overs);
        vemtcpip::Client client = lib.client("127.0.0.1", silent->Port(), std::move(options));
        client.connect();
        client.send("X");
        ASSERT_TRUE(WaitUntil([&] { return overs.load() >= c.overs; }, Deadline(5000ms)));
        // Time enough for "Retry Over" to come again many times, were it not acknowledged.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(overs.load(), c.overs);
        EXPECT_TRUE(client.connected());
    }
}

// Were the callbacks freed by close(), the receive callback that closes its
// own endpoint would go on in freed captures (AddressSanitizer's finding),
// and the next report of a new endpoint in the same slot would reach them.
TEST_F(CppInterface, CallbacksLiveUntilTheirLastCallReturnsAndClosingFromOneIsSafe) {
    auto scale = AnsweringScale();
    auto client = std::make_shared<std::optional<vemtcpip::Client>>();
    auto after_close = std::make_shared<std::vector<std::string>>();
    std::atomic<bool> done{false};
    std::atomic<int> closed_result{-1};
    vemtcpip::Options options;
    options.on_receive = [client, after_close, &done, &closed_result](const vemtcpip::Received& r) {
        closed_result = (*client)->close() ? 1 : 0;
        after_close->push_back(r.data);  // the captures must still be there
        after_close->push_back(std::string(1000, 'z'));
        done = true;
    };
    client->emplace(lib.client("127.0.0.1", scale->Port(), std::move(options)));
    (*client)->connect();
    (*client)->send("Q");
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }, Deadline(5000ms)));
    EXPECT_EQ(closed_result.load(), 1);
    EXPECT_TRUE((*client)->closed());
    EXPECT_EQ(GetSocketCount(), 0);
    EXPECT_EQ(after_close->front(), kAnswer);
    client->reset();  // breaks the cycle through the callback's own capture

    // Every slot taken again, in turn, by endpoints whose reports are their own.
    for (int round = 0; round < 2 * VEMTCPIP_HPP_MAX_ENDPOINTS; ++round) {
        Heard heard;
        vemtcpip::Client again = lib.client("127.0.0.1", scale->Port(), heard.Options());
        again.connect();
        ASSERT_TRUE(again.ask("W\r\n", Deadline(5000ms)).has_value()) << round;
        std::lock_guard<std::mutex> hold(heard.lock);
        EXPECT_EQ(heard.received.size(), 1u) << round;
    }
}

TEST_F(CppInterface, ReportsReachTheEndpointTheyBelongTo) {
    // Two clients and two servers at once, each with its own callbacks.
    auto scale_a = AnsweringScale("127.0.0.1");
    auto scale_b = ScriptedScale::Listen("127.0.0.2");
    scale_b->SetBehaviour(Behaviour::Answer, "B");
    Heard heard_a, heard_b, heard_s1, heard_s2;
    vemtcpip::Client a = lib.client("127.0.0.1", scale_a->Port(), heard_a.Options());
    vemtcpip::Client b = lib.client("127.0.0.2", scale_b->Port(), heard_b.Options());
    const uint16_t port1 = FreePort("127.0.0.3"), port2 = FreePort("127.0.0.4");
    vemtcpip::Server s1 = lib.server("127.0.0.3", port1, heard_s1.Options());
    vemtcpip::Server s2 = lib.server("127.0.0.4", port2, heard_s2.Options());
    a.connect();
    b.connect();
    s1.connect();
    s2.connect();
    EXPECT_EQ(lib.socket_count(), 4);

    auto peer1 = ScriptedScale::ConnectTo("127.0.0.3", port1, "127.0.0.7");
    auto peer2 = ScriptedScale::ConnectTo("127.0.0.4", port2, "127.0.0.8");
    ASSERT_TRUE(peer1 && peer2);
    ASSERT_TRUE(heard_s1.Wait([](Heard& h) { return h.Count(VEM_STATE_ACCEPTED) == 1; }));
    ASSERT_TRUE(heard_s2.Wait([](Heard& h) { return h.Count(VEM_STATE_ACCEPTED) == 1; }));
    {
        std::lock_guard<std::mutex> hold(heard_s1.lock);
        EXPECT_EQ(heard_s1.states.back().text, "127.0.0.7:" + std::to_string(peer1->Port()));
        EXPECT_EQ(heard_s1.states.back().address, "127.0.0.3");
    }
    peer1->Send("P1");
    peer2->Send("P2");
    EXPECT_EQ(a.ask("?", Deadline(5000ms))->data, kAnswer);
    EXPECT_EQ(b.ask("?", Deadline(5000ms))->data, "B");
    ASSERT_TRUE(heard_s1.Wait([](Heard& h) { return !h.received.empty(); }));
    ASSERT_TRUE(heard_s2.Wait([](Heard& h) { return !h.received.empty(); }));

    auto only = [](Heard& h, const std::string& address, const std::string& data, uint8_t type) {
        std::lock_guard<std::mutex> hold(h.lock);
        ASSERT_EQ(h.received.size(), 1u) << address;
        EXPECT_EQ(h.received[0].address, address);
        EXPECT_EQ(h.received[0].data, data);
        EXPECT_EQ(h.received[0].comm_type, type);
    };
    only(heard_a, "127.0.0.1", kAnswer, VEM_COMM_CLIENT);
    only(heard_b, "127.0.0.2", "B", VEM_COMM_CLIENT);
    only(heard_s1, "127.0.0.7", "P1", VEM_COMM_PEER);
    only(heard_s2, "127.0.0.8", "P2", VEM_COMM_PEER);

    // Each server sends to its own scales, whichever was registered last.
    EXPECT_EQ(s1.send_to("127.0.0.7", "OK1"), 3);
    EXPECT_EQ(s2.send_to("127.0.0.8", "OK2"), 3);
    EXPECT_THROW(s1.send_to("127.0.0.8", "no"), vemtcpip::NotConnectedError);
    ASSERT_TRUE(peer1->WaitForReceived(3, Deadline(5000ms)));
    ASSERT_TRUE(peer2->WaitForReceived(3, Deadline(5000ms)));
    EXPECT_EQ(peer1->Received(), "OK1");
    EXPECT_EQ(peer2->Received(), "OK2");

    EXPECT_TRUE(s1.close());
    EXPECT_TRUE(s2.connected());
    EXPECT_EQ(lib.socket_count(), 3);
}

TEST_F(CppInterface, ErrorsWhereTheCallCouldNotDoItsWork) {
    {
        ClosedPort nothing;
        EXPECT_THROW(lib.client("127.0.0.1", nothing.Port()), vemtcpip::RegistrationError);
    }
    for (const char* address : {"localhost", "1.2.3", "1.2.3.4.5", "256.0.0.1", "1..2.3", " 127.0.0.1", "ALL", ""}) {
        SCOPED_TRACE(address);
        EXPECT_THROW(lib.client(address, 4001), std::invalid_argument);
        EXPECT_THROW(lib.server(address, 4001), std::invalid_argument);
        EXPECT_THROW(lib.check_ip(address, 4001), std::invalid_argument);
    }
    EXPECT_EQ(GetSocketCount(), 0);

    auto scale = ScriptedScale::Listen();
    vemtcpip::Client client = lib.client("127.0.0.1", scale->Port());
    EXPECT_THROW(lib.client("127.0.0.1", scale->Port()), std::invalid_argument);  // one per address and type
    EXPECT_TRUE(lib.check_ip("127.0.0.1", scale->Port()));
    scale.reset();
    try {
        client.connect();
        ADD_FAILURE() << "connected to a scale that is gone";
    } catch (const vemtcpip::ConnectError& refused) {
        EXPECT_EQ(refused.result(), -1);
        EXPECT_EQ(refused.code(), std::errc::connection_refused) << refused.what();
        EXPECT_EQ(refused.code().category(), std::system_category());
    }
    EXPECT_TRUE(client.close());
    EXPECT_FALSE(client.close());
    EXPECT_EQ(client.disconnect(), 0);
    EXPECT_THROW(client.connect(), vemtcpip::Error);
    EXPECT_THROW(client.send("W"), vemtcpip::Error);

    vemtcpip::Server no_port = lib.server("127.0.0.1", 0);
    try {
        no_port.connect();
        ADD_FAILURE() << "listened on port 0";
    } catch (const vemtcpip::ConnectError& nothing) {
        EXPECT_EQ(nothing.result(), 0);
        EXPECT_EQ(nothing.code(), vemtcpip::errc::nothing_to_connect);
    }
    EXPECT_THROW(no_port.send_to("scale", "x"), std::invalid_argument);
    vemtcpip::Server moved = std::move(no_port);
    EXPECT_THROW(no_port.connected(), vemtcpip::Error);
    EXPECT_FALSE(no_port.close());
    EXPECT_TRUE(moved.close());
}

// Each failure as the overloads that take a std::error_code give it, and as
// the others throw it: the same code, and nothing thrown.
TEST_F(CppInterface, FailuresCarryTheirCodeThrownOrGiven) {
    auto scale = ScriptedScale::Listen();
    auto briefly = ScriptedScale::Listen("127.0.0.6");
    vemtcpip::Client refusing = lib.client("127.0.0.6", briefly->Port());
    briefly.reset();
    vemtcpip::Client unconnected = lib.client("127.0.0.1", scale->Port());
    vemtcpip::Client gone = lib.client("127.0.0.3", AnsweringScale("127.0.0.3")->Port());
    gone.close();
    vemtcpip::Server server = lib.server("127.0.0.2", FreePort("127.0.0.2"));
    server.connect();
    auto holder = ScriptedScale::Listen("127.0.0.4");  // another listener holds the port that a server asks for
    vemtcpip::Server in_use = lib.server("127.0.0.4", holder->Port());
    // The system's reason is what the C interface leaves in errno after the
    // same call on the same record, read right after it.
    auto reason_of_connect = [](const char* address, uint8_t type) {
        char ip[64] = {}, text[256] = {};
        SOCKET_INFO info{};
        info.szIP = ip;
        info.szUserText = text;
        info.btCommType = type;
        GetSocketInfo(address, 0, &info);
        errno = 0;
        const int result = Connect(info);
        const std::error_code reason(errno, std::system_category());
        EXPECT_EQ(result, -1);
        return reason;
    };
    const std::error_code refused_code = reason_of_connect("127.0.0.6", VEM_COMM_CLIENT);
    const std::error_code in_use_code = reason_of_connect("127.0.0.4", VEM_COMM_SERVER);
    EXPECT_EQ(refused_code, std::errc::connection_refused);
    EXPECT_EQ(in_use_code, std::errc::address_in_use);

    struct Case {
        const char* name;
        std::function<void(std::error_code&)> with_code;
        std::function<void()> throwing;
        std::error_code code;
    };
    const std::error_code closed_code = vemtcpip::errc::closed;
    const Case cases[] = {
        {"send unconnected", [&](std::error_code& ec) { EXPECT_EQ(unconnected.send("W", {}, ec), 0); },
         [&] { unconnected.send("W"); }, vemtcpip::errc::not_connected},
        {"send to no scale", [&](std::error_code& ec) { server.send_to("127.0.0.9", "W", ec); },
         [&] { server.send_to("127.0.0.9", "W"); }, vemtcpip::errc::not_connected},
        {"ask unconnected",
         [&](std::error_code& ec) { EXPECT_FALSE(unconnected.ask("W", vemtcpip::Whole::bytes(1), 1s, {}, ec)); },
         [&] { unconnected.ask("W", 1s); }, vemtcpip::errc::not_connected},
        {"listen where another listens", [&](std::error_code& ec) { in_use.connect(ec); }, [&] { in_use.connect(); },
         in_use_code},
        {"connect refused", [&](std::error_code& ec) { refusing.connect(ec); }, [&] { refusing.connect(); },
         refused_code},
        {"connect closed", [&](std::error_code& ec) { gone.connect(ec); }, [&] { gone.connect(); }, closed_code},
        {"send closed", [&](std::error_code& ec) { gone.send("W", {}, ec); }, [&] { gone.send("W"); }, closed_code},
        {"connected closed", [&](std::error_code& ec) { EXPECT_FALSE(gone.connected(ec)); },
         [&] { gone.connected(); }, closed_code},
        {"time-out closed", [&](std::error_code& ec) { EXPECT_FALSE(gone.set_timeout_ms(5, ec)); },
         [&] { gone.timeout_ms(); }, closed_code},
        {"retries closed", [&](std::error_code& ec) { EXPECT_EQ(gone.retries(ec), 0); },
         [&] { gone.set_retries(1); }, closed_code},
        {"not dotted", [&](std::error_code& ec) { lib.server("localhost", 1, {}, ec); },
         [&] { lib.server("localhost", 1); }, std::make_error_code(std::errc::invalid_argument)},
        {"already open", [&](std::error_code& ec) { lib.server("127.0.0.2", 1, {}, ec); },
         [&] { lib.server("127.0.0.2", 1); }, std::make_error_code(std::errc::invalid_argument)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec = std::make_error_code(std::errc::interrupted);  // cleared or replaced, never kept
        EXPECT_NO_THROW(c.with_code(ec));
        EXPECT_EQ(ec, c.code) << ec.message();
        try {
            c.throwing();
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), c.code) << error.what();
        } catch (const std::invalid_argument&) {
            EXPECT_EQ(c.code, std::errc::invalid_argument);
        }
    }
    // The kinds, for those who catch them, and std::errc where one fits.
    EXPECT_THROW(unconnected.send("W"), vemtcpip::NotConnectedError);
    EXPECT_THROW(in_use.connect(), vemtcpip::ConnectError);
    EXPECT_EQ(closed_code, std::errc::bad_file_descriptor);
    EXPECT_EQ(std::error_code(vemtcpip::errc::not_connected), std::errc::not_connected);

    std::error_code ec = std::make_error_code(std::errc::interrupted);
    EXPECT_TRUE(server.connected(ec));
    EXPECT_FALSE(ec);
    {
        ClosedPort nothing;
        vemtcpip::Client unregistered = lib.client("127.0.0.5", nothing.Port(), {}, ec);
        EXPECT_EQ(ec, vemtcpip::errc::not_registered);
        EXPECT_TRUE(unregistered.closed());
        EXPECT_EQ(unregistered.address(), "");
        EXPECT_THROW(lib.client("127.0.0.5", nothing.Port()), vemtcpip::RegistrationError);
    }
}

TEST_F(CppInterface, OwnersCloseWhatTheyOpened) {
    auto scale = ScriptedScale::Listen();
    {
        vemtcpip::Client client = lib.client("127.0.0.1", scale->Port());
        client.connect();
        vemtcpip::Server server = lib.server("127.0.0.1", FreePort());
        EXPECT_EQ(GetSocketCount(), 2);
    }
    EXPECT_EQ(GetSocketCount(), 0);

    // The slots: as many open endpoints as the table holds, then no more until one goes.
    std::vector<vemtcpip::Server> servers;
    for (int i = 0; i < VEMTCPIP_HPP_MAX_ENDPOINTS; ++i)
        servers.push_back(lib.server("127.0.1." + std::to_string(i + 1), 5001));
    try {
        lib.server("127.0.2.1", 5001);
        ADD_FAILURE() << "opened more endpoints than the table holds";
    } catch (const vemtcpip::Error& full) {
        EXPECT_EQ(full.code(), vemtcpip::errc::too_many_endpoints);
        EXPECT_EQ(full.code(), std::errc::too_many_files_open);
        // Said where the developer meets it: the limit and how to raise it.
        EXPECT_NE(std::string(full.what()).find("more than 6 endpoints"), std::string::npos) << full.what();
        EXPECT_NE(std::string(full.what()).find("VEMTCPIP_HPP_MAX_ENDPOINTS"), std::string::npos) << full.what();
    }
    std::error_code full;
    EXPECT_TRUE(lib.server("127.0.2.1", 5001, {}, full).closed());
    EXPECT_EQ(full, vemtcpip::errc::too_many_endpoints);
    servers.erase(servers.begin());
    servers.push_back(lib.server("127.0.2.1", 5001));
    EXPECT_EQ(GetSocketCount(), VEMTCPIP_HPP_MAX_ENDPOINTS);

    // A Library closes the endpoints opened through it when it goes; their
    // owners find them closed.
    std::optional<vemtcpip::Client> outliving;
    {
        vemtcpip::Library other;
        servers.clear();
        outliving.emplace(other.client("127.0.0.1", scale->Port()));
        EXPECT_EQ(GetSocketCount(), 1);
    }
    EXPECT_EQ(GetSocketCount(), 0);
    EXPECT_TRUE(outliving->closed());
    EXPECT_THROW(outliving->connect(), vemtcpip::Error);
}

TEST_F(CppInterface, SettingsAndTheMultiProbe) {
    auto a = AnsweringScale("127.0.0.1");
    auto b = AnsweringScale("127.0.0.3");
    std::atomic<int> dropped{0};
    vemtcpip::Options options;
    options.timeout_ms = 700;
    options.retries = 3;
    options.on_closed = [&](vemtcpip::ConnectionState) { ++dropped; };
    auto clients = lib.clients({{"127.0.0.1", a->Port()}, {"127.0.0.2", FreePort("127.0.0.2")}, {"127.0.0.3", b->Port()}},
                               options);
    ASSERT_EQ(clients.size(), 3u);
    EXPECT_TRUE(clients[0] && !clients[1] && clients[2]);
    EXPECT_EQ(GetSocketCount(), 2);
    EXPECT_EQ(clients[0]->timeout_ms(), 700);
    EXPECT_EQ(clients[0]->retries(), 3);
    EXPECT_TRUE(clients[0]->set_timeout_ms(1500));
    EXPECT_TRUE(clients[0]->set_retries(0));
    EXPECT_EQ(clients[0]->timeout_ms(), 1500);
    EXPECT_EQ(clients[0]->retries(), 0);
    clients[2]->connect();
    EXPECT_EQ(clients[2]->ask("?", Deadline(5000ms))->data, kAnswer);
    b->Close();  // the clients probed together hear their scale drop as any other
    EXPECT_TRUE(WaitUntil([&] { return dropped.load() == 1; }, Deadline(1000ms)));
    EXPECT_EQ(clients[2]->state(), vemtcpip::ConnectionState::scale_closed);

    EXPECT_THROW(lib.clients({{"127.0.0.5", 1}, {"127.0.0.5", 2}}), std::invalid_argument);
    EXPECT_THROW(lib.clients({{"127.0.0.1", 1}}), std::invalid_argument);  // already open
    EXPECT_TRUE(lib.clients({}).empty());
    EXPECT_EQ(GetSocketCount(), 2);
}

}  // namespace
