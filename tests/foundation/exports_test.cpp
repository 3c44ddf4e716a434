// The frame's own answers, through the exported functions as a host calls them.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "vemtcpip.h"

namespace {

TEST(LibraryInfo, FillsFiveBytesAndAnswersByteOne) {
    struct Case {
        uint8_t byte0, byte1;
    };
    for (const Case c : {Case{0, 0}, Case{0xAB, 200}, Case{7, 255}}) {
        std::array<unsigned char, 8> buffer{c.byte0, c.byte1, 0, 0, 0, 0, 0, 0x5A};
        EXPECT_EQ(GetLibraryInfo(buffer.data()), c.byte1);
        EXPECT_EQ(buffer, (std::array<unsigned char, 8>{c.byte0, c.byte1, 2, 1, 6, 8, 9, 0x5A}));
    }
}

TEST(LibraryInfo, NullBufferIsRefused) { EXPECT_EQ(GetLibraryInfo(nullptr), 0); }

TEST(Initialize, AcceptsOnlyOneAndSix) {
    for (int value : {-1, 0, 2, 5, 7, 100, INT32_MIN, INT32_MAX})
        EXPECT_EQ(Initialize(value), 0) << value;
    EXPECT_EQ(Initialize(1), 1);
    EXPECT_EQ(Initialize(6), 1);
    EXPECT_EQ(GetSocketCount(), 0);
}

TEST(Placeholders, AnswerZeroAndChangeNothing) {
    for (uint32_t a : {0u, 1u, 0xFFFFFFFFu}) {
        EXPECT_EQ(SetCommand(a), 0);
        EXPECT_EQ(SetSocketList(a, ~a), 0);
        EXPECT_EQ(RunCommand(a, ~a), 0);
    }
    EXPECT_EQ(ScanScale(), 0);
    EXPECT_EQ(GetSocketCount(), 0);
}

// A host that leaves the text pointers null gets the result of an empty text.
TEST(HostInput, NullTextsReachNothingAndNeverCrash) {
    for (uint8_t type : {uint8_t{0}, uint8_t{VEM_COMM_CLIENT}, uint8_t{VEM_COMM_SERVER}, uint8_t{VEM_COMM_PEER}}) {
        SOCKET_INFO info{};
        info.btCommType = type;
        info.wPort = 4001;
        info.btSocketType = VEM_SOCKET_STREAM;
        EXPECT_EQ(Connect(info), 0);
        EXPECT_EQ(Disconnect(info), 0);
        EXPECT_EQ(GetConnected(info), 0);
        EXPECT_EQ(SetRecvProc(info), 0);
        EXPECT_EQ(SetStateProc(info), 0);
        EXPECT_EQ(SetTimeOut(info), 0);
        EXPECT_EQ(GetTimeOut(info), 0);
        EXPECT_EQ(SetRetryCount(info), 0);
        EXPECT_EQ(GetRetryCount(info), 0);
        EXPECT_EQ(DeleteSocketInfo(info), 0);
        EXPECT_EQ(SetSocketInfo(nullptr, 0, info), 0);
        EXPECT_EQ(GetSocketInfo(nullptr, 0, &info), 0);
        EXPECT_EQ(GetSocketInfo("127.0.0.1", 0, nullptr), 0);

        DATA_INFO data{};
        data.btCommType = type;
        EXPECT_EQ(SendData(data), 0);
    }
    EXPECT_EQ(CheckIp(0, nullptr, 4001), 0);
    EXPECT_EQ(AddSocketInfo_Multi(3, nullptr, nullptr), 0);
    EXPECT_EQ(GetSocketCount(), 0);
}

}  // namespace
