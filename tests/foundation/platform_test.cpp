// The platform layer's traps: each test fails where the rule it shows is missing.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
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
#include "support/kit.h"
#include "support/process_counts.h"
#include "support/test_time.h"
#include "support/wait.h"
#include "vemtcpip.h"

namespace {

using namespace vem::platform;
using namespace vemtest;

Ipv4Endpoint Loopback(uint16_t port) { return {ParseIpv4("127.0.0.1"), port}; }

// A socket the test cannot go on without.
SocketPtr OpenStream() {
    const Result<SocketPtr> opened = Socket::Open(SocketKind::Stream);
    EXPECT_TRUE(opened) << Describe(opened.error());
    return opened.value();
}

SocketPtr ListeningOnLoopback() {
    SocketPtr listener = OpenStream();
    if (!listener) return nullptr;
    const Result<> bound = listener->Bind(Loopback(0));
    EXPECT_TRUE(bound) << Describe(bound.error());
    const Result<> listening = listener->Listen(5);
    EXPECT_TRUE(listening) << Describe(listening.error());
    return listener;
}

uint16_t PortOf(const Socket& socket) {
    const Result<Ipv4Endpoint> local = socket.LocalEndpoint();
    EXPECT_TRUE(local) << Describe(local.error());
    return local.value().port;
}

// Four decimal parts of one to three digits, a leading zero decimal; every
// other text names no address. Beside each, what inet_addr made of it.
TEST(Address, ReadsFourDecimalPartsAndNothingElse) {
    struct Case {
        const char* text;
        const char* address;  // null: kNoAddress
    };
    const Case cases[] = {
        {"127.0.0.2", "127.0.0.2"},
        {"0.0.0.0", "0.0.0.0"},
        {"1.20.100.9", "1.20.100.9"},
        {"10.200.3.40", "10.200.3.40"},
        {"192.168.001.010", "192.168.1.10"},  // 192.168.1.8
        {"127.0.9.010", "127.0.9.10"},        // 127.0.9.8
        {"000.000.000.000", "0.0.0.0"},
        {"127.0.0.08", "127.0.0.8"},  // none: 08 is no octal number
        {"254.255.255.255", "254.255.255.255"},
        // The limited broadcast is no scale's address, as inet_addr's error value was.
        {"255.255.255.255", nullptr},
        {"0x7f.0.9.1", nullptr},  // 127.0.9.1
        {"127.0.9.0x1", nullptr},
        {"0177.0.0.1", nullptr},  // 127.0.0.1: more than three digits
        {"127.1", nullptr},       // 127.0.0.1
        {"127.0.1", nullptr},     // 127.0.0.1
        {"2130706433", nullptr},  // 127.0.0.1
        {" 127.0.0.1", nullptr},
        {"127.0.0.1 ", nullptr},  // 127.0.0.1
        {"127.0.9.1 junk", nullptr},  // 127.0.9.1
        {"127.0.0.1\n", nullptr},
        {"127.0.0.1.", nullptr},
        {"127.0.0.1.5", nullptr},
        {"1..2.3", nullptr},
        {"+1.2.3.4", nullptr},
        {"256.0.0.1", nullptr},
        {"127.0.0.256", nullptr},
        {"scale.invalid", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
        const uint32_t address = ParseIpv4(c.text);
        if (c.address == nullptr)
            EXPECT_EQ(address, kNoAddress) << FormatIpv4(address);
        else
            EXPECT_EQ(FormatIpv4(address), c.address);
    }
}

TEST(Address, ResolvesDottedTextAndNamesAMissingHost) {
    const Result<uint32_t> dotted = ResolveHost("127.0.0.2");
    ASSERT_TRUE(dotted) << Describe(dotted.error());
    EXPECT_EQ(dotted.value(), ParseIpv4("127.0.0.2"));
    // A label longer than 63 bytes cannot go into a query: no packet leaves the machine.
    const Result<uint32_t> missing = ResolveHost(std::string(64, 'x') + ".invalid");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, SocketErrc::NameNotFound) << Describe(missing.error());
}

// The record's type picks the kind: only a stream socket can listen.
TEST(SocketOpenFor, MapsTheRecordsSocketType) {
    struct Case {
        uint8_t type;
        SocketErrc opened;
        SocketErrc listened;
    };
    const Case cases[] = {
        {VEM_SOCKET_STREAM, SocketErrc::None, SocketErrc::None},
        {VEM_SOCKET_DATAGRAM, SocketErrc::None, SocketErrc::NotSupported},
        {0, SocketErrc::NotSupported, SocketErrc::None},
        {3, SocketErrc::NotSupported, SocketErrc::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "socket type " << int{c.type});
        const Result<SocketPtr> opened = Socket::OpenFor(c.type);
        EXPECT_EQ(opened.error().code, c.opened) << Describe(opened.error());
        if (!opened) continue;
        ASSERT_TRUE(opened.value());
        ASSERT_TRUE(opened.value()->Bind(Loopback(0)));
        EXPECT_EQ(opened.value()->Listen(5).error().code, c.listened);
    }
}

// One call for the non-blocking connect, the wait, SO_ERROR and the way back
// to blocking. On Linux a refused attempt also makes the socket writable, so
// only SO_ERROR tells it from an established one.
TEST(ConnectWithin, SaysWhyItFailedWithinItsLimit) {
    auto scale = ScriptedScale::Listen();
    ClosedPort closed;
    SilentHost silent;
    struct Case {
        const char* what;
        uint16_t port;
        int limitMs;
        SocketErrc expected;
        long long maxMs;
    };
    const Case cases[] = {
        {"listening", scale->Port(), 2000, SocketErrc::None, 1500},
        {"closed port", closed.Port(), 2000, SocketErrc::Refused, 1500},
        {"silent host", silent.Port(), 200, SocketErrc::TimedOut, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SocketPtr socket = OpenStream();
        ASSERT_TRUE(socket);
        const auto start = Clock::now();
        const Result<> connected = socket->ConnectWithin(Loopback(c.port), c.limitMs);
        EXPECT_EQ(connected.error().code, c.expected) << Describe(connected.error());
        EXPECT_LT(MsSince(start), c.maxMs);
        if (c.expected == SocketErrc::TimedOut) {
            EXPECT_GE(MsSince(start), c.limitMs - 50);
        }
    }
}

TEST(NonBlockingConnect, ManyAttemptsInOneWait) {
    auto scale = ScriptedScale::Listen();
    ClosedPort closed;
    std::vector<SocketPtr> sockets;
    std::vector<Socket*> pending;
    for (uint16_t port : {scale->Port(), closed.Port(), scale->Port()}) {
        sockets.push_back(OpenStream());
        ASSERT_TRUE(sockets.back());
        const Result<> started = sockets.back()->StartConnect(Loopback(port));
        ASSERT_TRUE(started || started.error().code == SocketErrc::InProgress) << Describe(started.error());
        pending.push_back(sockets.back().get());
    }
    std::vector<ConnectState> states;
    const auto start = Clock::now();
    // Loopback decides every attempt at once; wait until all three are decided.
    ASSERT_TRUE(WaitUntil([&] { return Socket::WaitConnectStates(pending, 1000, states).value_or(-1) == 3; }, Deadline(3s)));
    EXPECT_LT(MsSince(start), Deadline(2000ms).count());
    EXPECT_EQ(states, (std::vector<ConnectState>{ConnectState::Established, ConnectState::Failed,
                                                 ConnectState::Established}));
}

// A plain close neither wakes a blocked recv on Linux nor is safe against
// reuse. Connected either way, the socket blocks: ConnectWithin too leaves it
// blocking, or the recv would fail at once.
TEST(SocketShutdown, WakesARecvBlockedInAnotherThread) {
    auto scale = ScriptedScale::Listen();
    struct Case {
        const char* how;
        bool withLimit;
    };
    for (const Case& c : {Case{"Connect", false}, Case{"ConnectWithin", true}}) {
        SCOPED_TRACE(c.how);
        SocketPtr socket = OpenStream();
        ASSERT_TRUE(socket);
        const Ipv4Endpoint to = Loopback(scale->Port());
        const Result<> connected = c.withLimit ? socket->ConnectWithin(to, 2000) : socket->Connect(to);
        ASSERT_TRUE(connected) << Describe(connected.error());
        auto reader = std::async(std::launch::async, [socket] {
            char buffer[16];
            return socket->Recv(buffer, sizeof buffer);
        });
        ASSERT_EQ(reader.wait_for(100ms), std::future_status::timeout);  // it is blocked
        const auto start = Clock::now();
        socket->Shutdown();
        ASSERT_EQ(reader.wait_for(Deadline(2s)), std::future_status::ready);
        const Result<int> received = reader.get();
        EXPECT_EQ(received.error().code, SocketErrc::ShutDown) << Describe(received.error());
        EXPECT_EQ(received.value_or(-1), -1);
        EXPECT_LT(MsSince(start), Deadline(1000ms).count());
    }
}

TEST(SocketShutdown, WakesAnAcceptBlockedInAnotherThread) {
    SocketPtr listener = ListeningOnLoopback();
    ASSERT_TRUE(listener);
    auto acceptor = std::async(std::launch::async, [listener] { return listener->Accept(nullptr); });
    ASSERT_EQ(acceptor.wait_for(100ms), std::future_status::timeout);
    listener->Shutdown();
    ASSERT_EQ(acceptor.wait_for(Deadline(2s)), std::future_status::ready);
    const Result<SocketPtr> accepted = acceptor.get();
    EXPECT_FALSE(accepted.value());
    EXPECT_EQ(accepted.error().code, SocketErrc::ShutDown) << Describe(accepted.error());
}

// Without MSG_NOSIGNAL the second send to a reset peer raises SIGPIPE and ends the process.
TEST(SocketSend, ToAPeerThatHasGoneFailsQuietly) {
    std::signal(SIGPIPE, SIG_DFL);
    auto scale = ScriptedScale::Listen();
    SocketPtr socket = OpenStream();
    ASSERT_TRUE(socket);
    ASSERT_TRUE(socket->Connect(Loopback(scale->Port())));
    ASSERT_TRUE(scale->WaitForAccepted(1, Deadline(2s)));
    scale->Reset();
    ASSERT_TRUE(scale->WaitForEnded(1, Deadline(2s)));
    Result<int> sent = 0;
    for (int i = 0; i < 50 && sent; ++i) {
        sent = socket->Send("weight", 6);
        SleepMs(5);
    }
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.value_or(-1), -1);
    EXPECT_EQ(sent.error().code, SocketErrc::Reset) << Describe(sent.error());
}

// A server that stops while its accepted connections sit in TIME_WAIT listens again at once.
TEST(SocketBind, ListensAgainOnItsPortRightAfterItsConnectionsClosed) {
    SocketPtr listener = ListeningOnLoopback();
    ASSERT_TRUE(listener);
    const uint16_t port = PortOf(*listener);
    SocketPtr client = OpenStream();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Connect(Loopback(port)));
    SocketPtr accepted = listener->Accept(nullptr).value();
    ASSERT_TRUE(accepted);
    accepted->Shutdown();  // the server's side closes first and keeps TIME_WAIT
    accepted.reset();
    char buffer[4];
    EXPECT_EQ(client->Recv(buffer, sizeof buffer).value_or(-1), 0);
    client.reset();
    listener->Shutdown();
    listener.reset();

    SocketPtr again = OpenStream();
    ASSERT_TRUE(again);
    const Result<> bound = again->Bind(Loopback(port));
    EXPECT_TRUE(bound) << Describe(bound.error());
    EXPECT_TRUE(again->Listen(5));
}

TEST(SocketBind, APortHeldByAListenerIsRefused) {
    SocketPtr first = ListeningOnLoopback();
    ASSERT_TRUE(first);
    SocketPtr second = OpenStream();
    ASSERT_TRUE(second);
    const Result<> bound = second->Bind(Loopback(PortOf(*first)));
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().code, SocketErrc::AddressInUse) << Describe(bound.error());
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
    int threadsWithIt = 0;
    {
        auto thread = WorkerThread::Start([opened, done] { opened.wait(); done->set_value(); }, kPriorityNormal);
        ASSERT_TRUE(thread);
        threadsWithIt = ThreadCount();
    }
    gate->set_value();
    EXPECT_EQ(finished.wait_for(Deadline(5s)), std::future_status::ready);
    // Gone before the test ends: a thread still on its way out when the
    // program ends is never joined (one in its body is not waited for).
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() < threadsWithIt; }, Deadline(5s)));
}

// Threads let go while they run, that have ended since, leave no stacks
// mapped: the platform reaps them (as they end, and at the next start),
// without anyone waiting for a join. More threads than the C library keeps
// stacks of for reuse (40 MiB), so that what stays mapped shows.
TEST(WorkerThread, LetGoThreadsThatEndedLeaveNoStacksBehind) {
    // Each thread that allocates may get an allocator arena of its own (64
    // MiB of address space each), which would hide the stacks looked for.
    mallopt(M_ARENA_MAX, 1);
    constexpr int kThreads = 1000;
    const long before = Memory().addressSpaceKiB;
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    auto ended = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kThreads; ++i)
        ASSERT_TRUE(WorkerThread::Start([opened, ended] { opened.wait(); ++*ended; }, kPriorityNormal)) << i;
    const long running = Memory().addressSpaceKiB;
    ASSERT_GT(running, before + kThreads * static_cast<long>(kThreadStackBytes / 1024) / 2);
    gate->set_value();
    ASSERT_TRUE(WaitUntil([&] { return ended->load() == kThreads; }, Deadline(10s)));
    EXPECT_TRUE(WaitUntil(
        [&] {
            auto next = WorkerThread::Start([] {}, kPriorityNormal);
            return next && next->Wait(5000) == kWaitEnded && Memory().addressSpaceKiB < before + (running - before) / 2;
        },
        Deadline(10s)))
        << Memory().addressSpaceKiB - before << " KiB still mapped of " << running - before;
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

TEST(DebugOutput, GoesToTheNamedFileLineAfterLine) {
    DebugLog log;
    DebugOutput("\nfirst line");
    DebugOutput("\nsecond line");
    DebugOutput(nullptr);  // must neither crash nor write anything
    EXPECT_EQ(log.Text(), "\nfirst line\nsecond line");
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"first line", "second line"}));
}

}  // namespace
