// What the server's tests share: one server endpoint on loopback, scales that
// connect to it from addresses of their own, and a tear-down that stops the
// server as the manager deletes it and checks that it was freed.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "server/bsd_server_socket.h"
#include "support/accepted_scale.h"
#include "support/host_recorder.h"
#include "support/kit.h"
#include "support/process_counts.h"
#include "support/test_time.h"
#include "support/wait.h"
#include "vemtcpip.h"

namespace vemtest {

// The server listens on the first; scales come from the others.
inline constexpr const char* kServerIP = "127.0.0.1";
inline constexpr const char* kScaleA = "127.0.0.2";
inline constexpr const char* kScaleB = "127.0.0.3";


// Whether a thread of the process sleeps in accept(), as the accept thread
// does once it is back from reporting a connection; also true where the
// kernel does not name the wait of a thread.
inline bool SomeThreadWaitsInAccept() {
    bool named = false;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return true;
    bool waits = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/wchan");
        std::string channel;
        if (!(in >> channel)) continue;
        if (channel.find("accept") != std::string::npos) waits = true;
        if (channel != "0") named = true;
    }
    closedir(dir);
    return waits || !named;
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ThreadSanitizer starts a helper thread with the process's first
        // thread; start one first, so that thread counts compare like with like.
        std::thread([] {}).join();
        port_ = FreePort(kServerIP);
        ASSERT_NE(port_, 0);
        info_ = MakeSocketInfo(kServerIP, port_, VEM_COMM_SERVER);
        info_.wID = 31;
        info_.wTag1 = 0x1111;
        info_.wTag2 = 0x2222;
        info_.btCommand = 0x41;
        server_ = std::make_shared<vem::CBSDServerSocket>();
        server_->SetSocketInfo(info_);
    }

    // Retired as the manager deletes it; then every thread of the server must
    // let it go, which is what frees it.
    void TearDown() override {
        if (!server_) return;
        std::weak_ptr<vem::CBSDServerSocket> gone = server_;
        server_->Retire(vem::CBSDSocketBase::Leaving::Deleted);
        server_.reset();
        EXPECT_TRUE(WaitUntil([&] { return gone.expired(); }, Deadline(10000ms))) << "a thread still holds the server";
    }

    void Listen() {
        ASSERT_EQ(server_->JProcListen(), 1);
        ASSERT_TRUE(host_.WaitForState(VEM_STATE_ON_LISTEN, 1, Deadline(5000ms)));
    }

    // A scale connecting from `from`, once the server reported it accepted.
    std::unique_ptr<ScriptedScale> ConnectScale(const char* from) {
        return ConnectAcceptedScale(host_, kServerIP, port_, from);
    }

    // Sends text to the peer at ip through the server.
    int SendTo(const char* ip, const std::string& text) {
        return server_->JProcSendData(MakeDataInfo(ip, VEM_COMM_PEER, text));
    }

    HostRecorder host_;
    uint16_t port_ = 0;
    SOCKET_INFO info_{};
    std::shared_ptr<vem::CBSDServerSocket> server_;
};

}  // namespace vemtest
