// Lookup in the manager's registry.
#include <gtest/gtest.h>

#include <string>

#include "manager/socket_manager.h"

namespace {

using vem::CVEMSocketManager;

TEST(FindSocket, EmptyRegistryAndEmptyAddressFindNothing) {
    CVEMSocketManager manager;
    for (int type = 0; type <= 8; ++type) {
        EXPECT_EQ(manager.FindSocket("", type), -1) << type;
        EXPECT_EQ(manager.FindSocket("127.0.0.1", type), -1) << type;
    }
    EXPECT_EQ(manager.GetSocketCount(), 0);
}

// Servers register without a probe, so they show the lookup's rules without a scale.
class FindSocketWithServers : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* address : names_) {
            SOCKET_INFO info{};
            info.szIP = const_cast<char*>(address);
            info.wPort = 4001;
            info.btCommType = VEM_COMM_SERVER;
            info.btSocketType = VEM_SOCKET_STREAM;
            ASSERT_EQ(manager_.AddSocketInfo(info), 1) << address;
        }
    }
    void TearDown() override {
        SOCKET_INFO all{};
        all.szIP = const_cast<char*>("ALL");
        manager_.DeleteSocketInfo(all);
    }

    const char* names_[3] = {"127.0.0.1", "Counter", "127.0.0.2"};
    CVEMSocketManager manager_;
};

TEST_F(FindSocketWithServers, TypesFiveAndSevenSearchTheServers) {
    EXPECT_EQ(manager_.GetSocketCount(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(manager_.FindSocket(names_[i], VEM_COMM_SERVER), i);
        EXPECT_EQ(manager_.FindSocket(names_[i], VEM_COMM_PEER), i);
        EXPECT_EQ(manager_.FindSocket(names_[i], VEM_COMM_CLIENT), -1);
    }
    for (int type : {0, 2, 3, 4, 6, 8, 255})
        EXPECT_EQ(manager_.FindSocket("127.0.0.1", type), -1) << type;
}

TEST_F(FindSocketWithServers, ComparesTheWholeTextExactly) {
    for (const char* near_miss : {"counter", "COUNTER", " Counter", "Counter ", "127.0.0.1:4001", "127.0.0.10", "127.0.0."})
        EXPECT_EQ(manager_.FindSocket(near_miss, VEM_COMM_SERVER), -1) << near_miss;
}

}  // namespace
