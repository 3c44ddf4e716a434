// Scales that misbehave, scales by the hundred, and hosts that call back in
// from inside their callbacks.
#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "server_fixture.h"
#include "support/test_time.h"

namespace vemtest {
namespace {

using FaultsTest = ServerTest;

TEST_F(FaultsTest, ScaleThatResetsItsConnection) {
    Listen();
    const int listening = ThreadCount();
    // A plain socket, so that its close with a zero linger sends a reset.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from = vemkit::Ipv4(kScaleA, 0);
    sockaddr_in to = vemkit::Ipv4(kServerIP, port_);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(host_.WaitForState(VEM_STATE_ACCEPTED, 1, Deadline(5000ms)));
    ASSERT_EQ(send(fd, "abc", 3, 0), 3);
    ASSERT_TRUE(host_.WaitForReceived(3, Deadline(5000ms)));
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);

    // The peer's thread ends without a report; the peer stays, unsendable.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == listening; }, Deadline(5000ms)));
    EXPECT_EQ(host_.States().size(), 2u);  // OnListen and the accept
    EXPECT_EQ(server_->PeerCount(), 1);
    EXPECT_EQ(SendTo(kScaleA, "x"), -1);
    EXPECT_EQ(host_.CountStates(VEM_STATE_SEND_DATA), 1);

    auto again = ConnectScale(kScaleA);
    ASSERT_TRUE(again->Send("ok"));
    EXPECT_TRUE(host_.WaitForReceived(5, Deadline(5000ms)));
}

TEST_F(FaultsTest, TwoHundredScalesComingAndGoingLeaveNothingBehind) {
    const int threads = ThreadCount();
    const int descriptors = DescriptorCount();
    Listen();
    constexpr int kScales = 200;
    constexpr int kAddresses = 20;  // each address comes back, retiring its old peer
    for (int i = 0; i < kScales; ++i) {
        const std::string from = "127.0.0." + std::to_string(2 + i % kAddresses);
        auto scale = ConnectScale(from.c_str());
        ASSERT_TRUE(scale) << i;
        ASSERT_TRUE(scale->Send("w")) << i;
        ASSERT_TRUE(host_.WaitForReceived(static_cast<std::size_t>(i + 1), Deadline(5000ms))) << i;
    }
    EXPECT_EQ(host_.CountStates(VEM_STATE_ACCEPTED), kScales);
    // Every scale has left: only the accept thread and the listener remain.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threads + 1; }, Deadline(10000ms))) << ThreadCount() - threads;
    EXPECT_TRUE(WaitUntil([&] { return DescriptorCount() == descriptors + 1; }, Deadline(10000ms)))
        << DescriptorCount() - descriptors;
    EXPECT_LE(server_->PeerCount(), kAddresses);

    EXPECT_EQ(server_->JProcDisconnect("", VEM_COMM_SERVER, 0), 1);
    EXPECT_EQ(server_->PeerCount(), 0);
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threads; }, Deadline(5000ms)));
    EXPECT_TRUE(WaitUntil([&] { return DescriptorCount() == descriptors; }, Deadline(5000ms)));
}

// What a host's RecvProc does on the peer's thread, with the result it got.
struct CallBackIn {
    const char* name;
    std::function<int(vem::CBSDServerSocket&, const Report&)> call;
    int result;
};

TEST_F(FaultsTest, RecvProcCallingBackInDoesNotDeadlock) {
    const CallBackIn cases[] = {
        {"sends to its own peer",
         [](vem::CBSDServerSocket& s, const Report& r) {
             const std::string answer = "ack:" + r.data;
             return s.JProcSendData(MakeDataInfo(r.ip.c_str(), VEM_COMM_PEER, answer));
         },
         7},
        {"closes its own peer", [](vem::CBSDServerSocket& s, const Report& r) {
             return s.JProcDisconnect(r.ip, VEM_COMM_PEER, 0);
         }, 1},
        {"removes its own peer", [](vem::CBSDServerSocket& s, const Report& r) {
             return s.RemovePeers(r.ip, VEM_COMM_PEER);
         }, 1},
        {"stops its own server", [](vem::CBSDServerSocket& s, const Report&) {
             return s.JProcDisconnect("", VEM_COMM_SERVER, 0);
         }, 1},
        {"deletes its own server", [](vem::CBSDServerSocket& s, const Report&) {
             return s.TerminateThreads() + s.RemovePeers("ALL", VEM_COMM_SERVER);
         }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host_.Clear();
        server_ = std::make_shared<vem::CBSDServerSocket>();
        info_.wPort = port_ = FreePort(kServerIP);
        server_->SetSocketInfo(info_);
        Listen();
        auto scale = ConnectScale(kScaleA);

        std::promise<int> called;
        auto result = called.get_future();
        std::atomic<bool> once{false};
        vem::CBSDServerSocket* server = server_.get();  // the peer's thread holds it alive
        host_.OnRecv([&, server](const Report& r) {
            if (!once.exchange(true)) called.set_value(c.call(*server, r));
        });
        ASSERT_TRUE(scale->Send("abc"));
        ASSERT_EQ(result.wait_for(Deadline(10s)), std::future_status::ready) << "deadlocked";
        host_.OnRecv(nullptr);
        EXPECT_EQ(result.get(), c.result);

        if (c.result == 7) {
            EXPECT_TRUE(scale->WaitForReceived(7, Deadline(5000ms)));
            EXPECT_EQ(scale->Received(), "ack:abc");
        } else {
            // Whatever the call, the scale's connection ended.
            EXPECT_TRUE(scale->WaitForEnded(1, Deadline(5000ms)));
        }
        // The manager lets go of its reference last.
        std::weak_ptr<vem::CBSDServerSocket> gone = server_;
        server_->Retire(vem::CBSDSocketBase::Leaving::Deleted);
        server_.reset();
        EXPECT_TRUE(WaitUntil([&] { return gone.expired(); }, Deadline(10000ms)));
    }
}

TEST_F(FaultsTest, StateProcStoppingTheServerDoesNotDeadlock) {
    // 11 comes on the host's thread inside listen, 12 on the accept thread.
    for (uint16_t code : {uint16_t{VEM_STATE_ON_LISTEN}, uint16_t{VEM_STATE_ACCEPTED}}) {
        SCOPED_TRACE(code);
        host_.Clear();
        const int threads = ThreadCount();
        std::atomic<int> stopped{-2};
        vem::CBSDServerSocket* server = server_.get();
        host_.OnState([&, server, code](const Report& r) {
            if (r.code == code) stopped = server->JProcDisconnect("", VEM_COMM_SERVER, 0);
            return 1;
        });
        ASSERT_EQ(server_->JProcListen(), 1);
        std::unique_ptr<ScriptedScale> scale;
        if (code == VEM_STATE_ACCEPTED) scale = ScriptedScale::ConnectTo(kServerIP, port_, kScaleA);
        ASSERT_TRUE(WaitUntil([&] { return stopped.load() != -2; }, Deadline(10000ms))) << "deadlocked";
        host_.OnState(nullptr);
        EXPECT_EQ(stopped.load(), 1);
        EXPECT_EQ(server_->GetConnected(VEM_COMM_SERVER), 0);
        if (scale) {
            EXPECT_TRUE(scale->WaitForEnded(1, Deadline(5000ms)));
        }
        scale.reset();
        EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threads; }, Deadline(5000ms)));
    }
}

TEST_F(FaultsTest, RecvProcThatBlocksWhileTheHostStopsTheServer) {
    Listen();
    auto scale = ConnectScale(kScaleA);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> inside{false};
    host_.OnRecv([&inside, released](const Report&) {
        inside = true;
        released.wait_for(Deadline(20s));  // bounded even if the test fails
    });
    ASSERT_TRUE(scale->Send("hold"));
    ASSERT_TRUE(WaitUntil([&] { return inside.load(); }, Deadline(5000ms)));

    const auto start = Clock::now();
    EXPECT_EQ(server_->JProcDisconnect("", VEM_COMM_SERVER, 0), 1);
    EXPECT_LT(MsSince(start), Deadline(8000ms).count());
    EXPECT_EQ(server_->GetConnected(VEM_COMM_SERVER), 0);
    EXPECT_EQ(server_->PeerCount(), 0);
    EXPECT_TRUE(scale->WaitForEnded(1, Deadline(5000ms)));

    // The host comes back to a server that is gone; its thread frees what it held.
    std::weak_ptr<vem::CBSDServerSocket> gone = server_;
    server_->Retire(vem::CBSDSocketBase::Leaving::Deleted);
    server_.reset();
    EXPECT_FALSE(gone.expired());  // the blocked thread still holds it
    release.set_value();
    EXPECT_TRUE(WaitUntil([&] { return gone.expired(); }, Deadline(5000ms)));
    host_.OnRecv(nullptr);
}

// The stop waits (here for a peer stuck in RecvProc) without the listener's
// lock: the end of the server meanwhile takes it at once and does not queue
// behind those waits.
TEST_F(FaultsTest, RetirementDoesNotQueueBehindAStopThatWaits) {
    Listen();
    auto scale = ConnectScale(kScaleA);
    struct Stuck {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> inside{false};
    };
    const auto stuck = std::make_shared<Stuck>();
    host_.OnRecv([stuck](const Report&) {
        stuck->inside = true;
        stuck->released.wait_for(Deadline(20s));  // bounded even if the test fails
    });
    ASSERT_TRUE(scale->Send("hold"));
    ASSERT_TRUE(WaitUntil([&] { return stuck->inside.load(); }, Deadline(5000ms)));

    std::atomic<int> stopped{-2};
    std::thread stop([&] { stopped = server_->JProcDisconnect("", VEM_COMM_SERVER, 0); });
    // The stop has closed the peer and taken it out of the table: it now
    // waits its second for the thread. (The close alone comes before the
    // take-out, and an end between the two would wait for the thread itself.)
    ASSERT_TRUE(scale->WaitForEnded(1, Deadline(5000ms)));
    ASSERT_TRUE(WaitUntil([&] { return server_->PeerCount() == 0; }, Deadline(5000ms)));
    const auto start = Clock::now();
    std::weak_ptr<vem::CBSDServerSocket> gone = server_;
    server_->Retire(vem::CBSDSocketBase::Leaving::Deleted);
    EXPECT_LT(Clock::now() - start, Deadline(300ms, 700ms));
    stuck->release.set_value();
    stop.join();
    EXPECT_EQ(stopped.load(), 1);
    EXPECT_EQ(server_->GetConnected(VEM_COMM_SERVER), 0);
    server_.reset();
    EXPECT_TRUE(WaitUntil([&] { return gone.expired(); }, Deadline(5000ms)));
    host_.OnRecv(nullptr);
}

}  // namespace
}  // namespace vemtest
