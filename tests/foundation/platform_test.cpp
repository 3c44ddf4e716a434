// The platform layer's traps: each test fails where the rule it shows is missing.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <vector>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/sockets.h"
#include "platform/thread.h"
#include "support/debug_log.h"
#include "support/scripted_scale.h"
#include "support/test_time.h"
#include "support/wait.h"

namespace {

using namespace vem::platform;
using namespace vemtest;

Ipv4Endpoint Loopback(uint16_t port) { return {ParseIpv4("127.0.0.1"), port}; }

TEST(Address, ParsesOnlyDottedText) {
    EXPECT_EQ(FormatIpv4(ParseIpv4("127.0.0.2")), "127.0.0.2");
    EXPECT_EQ(ParseIpv4("scale.invalid"), kNoAddress);
    EXPECT_EQ(ParseIpv4(""), kNoAddress);
}

// On Linux a refused attempt also makes the socket writable.
TEST(NonBlockingConnect, RefusedIsNotEstablished) {
    ClosedPort closed;
    auto socket = Socket::Open(SocketKind::Stream);
    ASSERT_TRUE(socket);
    const ConnectStart start = socket->StartConnect(Loopback(closed.Port()));
    ASSERT_NE(start, ConnectStart::Established);
    if (start == ConnectStart::Pending) {
        EXPECT_EQ(socket->WaitConnected(2000), 0);
    }
}

TEST(NonBlockingConnect, ManyAttemptsInOneWait) {
    auto scale = ScriptedScale::Listen();
    ClosedPort closed;
    std::vector<SocketPtr> sockets;
    std::vector<Socket*> pending;
    for (uint16_t port : {scale->Port(), closed.Port(), scale->Port()}) {
        sockets.push_back(Socket::Open(SocketKind::Stream));
        ASSERT_NE(sockets.back()->StartConnect(Loopback(port)), ConnectStart::Failed);
        pending.push_back(sockets.back().get());
    }
    std::vector<ConnectState> states;
    const auto start = Clock::now();
    // Loopback decides every attempt at once; wait until all three are decided.
    ASSERT_TRUE(WaitUntil([&] { return Socket::WaitConnectStates(pending, 1000, states) == 3; }, Deadline(3s)));
    EXPECT_LT(MsSince(start), Deadline(2000ms).count());
    EXPECT_EQ(states, (std::vector<ConnectState>{ConnectState::Established, ConnectState::Failed,
                                                 ConnectState::Established}));
}

// A plain close neither wakes a blocked recv on Linux nor is safe against reuse.
TEST(SocketShutdown, WakesARecvBlockedInAnotherThread) {
    auto scale = ScriptedScale::Listen();
    auto socket = Socket::Open(SocketKind::Stream);
    ASSERT_EQ(socket->Connect(Loopback(scale->Port())), 0);
    auto reader = std::async(std::launch::async, [socket] {
        char buffer[16];
        return socket->Recv(buffer, sizeof buffer);
    });
    ASSERT_EQ(reader.wait_for(100ms), std::future_status::timeout);  // it is blocked
    const auto start = Clock::now();
    socket->Shutdown();
    ASSERT_EQ(reader.wait_for(Deadline(2s)), std::future_status::ready);
    EXPECT_EQ(reader.get(), -1);
    EXPECT_LT(MsSince(start), Deadline(1000ms).count());
}

TEST(SocketShutdown, WakesAnAcceptBlockedInAnotherThread) {
    auto listener = Socket::Open(SocketKind::Stream);
    ASSERT_EQ(listener->Bind(Loopback(0)), 0);
    ASSERT_EQ(listener->Listen(5), 0);
    auto acceptor = std::async(std::launch::async, [listener] { return listener->Accept(nullptr) == nullptr; });
    ASSERT_EQ(acceptor.wait_for(100ms), std::future_status::timeout);
    listener->Shutdown();
    ASSERT_EQ(acceptor.wait_for(Deadline(2s)), std::future_status::ready);
    EXPECT_TRUE(acceptor.get());
}

// Without MSG_NOSIGNAL the second send to a reset peer raises SIGPIPE and ends the process.
TEST(SocketSend, ToAPeerThatHasGoneFailsQuietly) {
    std::signal(SIGPIPE, SIG_DFL);
    auto scale = ScriptedScale::Listen();
    auto socket = Socket::Open(SocketKind::Stream);
    ASSERT_EQ(socket->Connect(Loopback(scale->Port())), 0);
    ASSERT_TRUE(scale->WaitForAccepted(1, Deadline(2s)));
    scale->Reset();
    ASSERT_TRUE(scale->WaitForEnded(1, Deadline(2s)));
    int result = 0;
    for (int i = 0; i < 50 && result >= 0; ++i) {
        result = socket->Send("weight", 6);
        SleepMs(5);
    }
    EXPECT_EQ(result, -1);
}

// A server that stops while its accepted connections sit in TIME_WAIT listens again at once.
TEST(SocketBind, ListensAgainOnItsPortRightAfterItsConnectionsClosed) {
    auto listener = Socket::Open(SocketKind::Stream);
    ASSERT_EQ(listener->Bind(Loopback(0)), 0);
    ASSERT_EQ(listener->Listen(5), 0);
    const uint16_t port = listener->LocalEndpoint().port;
    auto client = Socket::Open(SocketKind::Stream);
    ASSERT_EQ(client->Connect(Loopback(port)), 0);
    auto accepted = listener->Accept(nullptr);
    ASSERT_TRUE(accepted);
    accepted->Shutdown();  // the server's side closes first and keeps TIME_WAIT
    accepted.reset();
    char buffer[4];
    EXPECT_EQ(client->Recv(buffer, sizeof buffer), 0);
    client.reset();
    listener->Shutdown();
    listener.reset();

    auto again = Socket::Open(SocketKind::Stream);
    EXPECT_EQ(again->Bind(Loopback(port)), 0);
    EXPECT_EQ(again->Listen(5), 0);
}

TEST(SocketBind, APortHeldByAListenerIsRefused) {
    auto first = Socket::Open(SocketKind::Stream);
    ASSERT_EQ(first->Bind(Loopback(0)), 0);
    ASSERT_EQ(first->Listen(5), 0);
    auto second = Socket::Open(SocketKind::Stream);
    EXPECT_EQ(second->Bind(Loopback(first->LocalEndpoint().port)), -1);
}

TEST(WorkerThread, TimedWaitGivesStillRunningThenEnded) {
    std::promise<void> release;
    auto released = release.get_future().share();
    auto thread = WorkerThread::Start([released] { released.wait(); }, kPriorityHighest);
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->Wait(50), kWaitTimedOut);
    EXPECT_FALSE(thread->HasEnded());
    release.set_value();
    EXPECT_EQ(thread->Wait(5000), kWaitEnded);
    EXPECT_EQ(thread->Wait(0), kWaitEnded);  // a wait on an ended thread
    EXPECT_TRUE(thread->HasEnded());
}

TEST(WorkerThread, NeverWaitsForItself) {
    std::promise<int> result;
    std::promise<ThreadPtr> self;
    auto self_future = self.get_future().share();
    auto thread = WorkerThread::Start(
        [&result, self_future] {
            const auto start = Clock::now();
            const int wait = self_future.get()->Wait(kWaitForever);
            result.set_value(MsSince(start) < Deadline(1000ms).count() ? wait : -2);
        },
        kPriorityNormal);
    self.set_value(thread);
    auto answer = result.get_future();
    ASSERT_EQ(answer.wait_for(Deadline(5s)), std::future_status::ready);
    EXPECT_EQ(answer.get(), kWaitTimedOut);
    EXPECT_EQ(thread->Wait(5000), kWaitEnded);
}

// The owner may go first: the thread keeps running and its body keeps what it holds.
TEST(WorkerThread, ReleasingARunningThreadDoesNotBlock) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    {
        auto thread = WorkerThread::Start([opened, done] { opened.wait(); done->set_value(); }, kPriorityNormal);
        ASSERT_TRUE(thread);
    }
    gate->set_value();
    EXPECT_EQ(finished.wait_for(Deadline(5s)), std::future_status::ready);
}

TEST(Clock, WithinTheHourAndShiftedForTests) {
    const int now = UtcMillisecondsWithinHour();
    EXPECT_GE(now, 0);
    EXPECT_LT(now, 3600000);
    ShiftUtcClockForTesting(3600000 - now - 500);  // about half a second before the hour
    const int shifted = UtcMillisecondsWithinHour();
    ShiftUtcClockForTesting(0);
    EXPECT_GT(shifted, 3600000 - 1500);
    const auto local = LocalTimeNow();
    EXPECT_GE(local.second, 0);
    EXPECT_LE(local.second, 60);
    EXPECT_GE(local.millisecond, 0);
    EXPECT_LT(local.millisecond, 1000);
}

TEST(DebugOutput, GoesToTheNamedFileAndNowhereWithoutIt) {
    {
        DebugLog log;
        DebugOutput("\nfirst line");
        DebugOutput("\nsecond line");
        EXPECT_EQ(log.Text(), "\nfirst line\nsecond line");
        EXPECT_EQ(log.Lines(), (std::vector<std::string>{"first line", "second line"}));
    }
    ASSERT_EQ(std::getenv("VEMTCPIP_DEBUG_OUTPUT"), nullptr);
    DebugOutput("\ndropped");  // must neither crash nor create anything
}

}  // namespace
