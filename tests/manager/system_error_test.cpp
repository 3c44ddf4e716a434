// After an export gives -1, errno holds the system's reason, whatever the
// library did after the failure: its own system calls, its debug lines, and
// the "SendData" report, whose StateProc here sets errno itself and calls
// another export.
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "manager_fixture.h"
#include "support/debug_log.h"

namespace vemtest {
namespace {

class SystemErrors : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        host_.OnState([](const Report&) {
            errno = EDOM;
            (void)GetSocketCount();
            errno = EDOM;
            return 0;
        });
    }

    // errno after a call that must give -1, with errno set to EDOM before it.
    static int ErrnoOfFailed(const std::function<int()>& call) {
        errno = EDOM;
        const int result = call();
        const int error = errno;
        EXPECT_EQ(result, -1);
        return error;
    }

    DebugLog log_;  // the failures' debug lines are written too
};

std::string Name(int error) { return std::to_string(error) + " (" + std::strerror(error) + ")"; }

TEST_F(SystemErrors, FailedConnectsLeaveTheirReason) {
    struct Case {
        const char* name;
        std::function<SOCKET_INFO()> make;  // registered, and then given to Connect
        int error;
    };
    std::unique_ptr<ScriptedScale> gone;
    std::unique_ptr<ScriptedScale> holder;
    const Case cases[] = {
        {"nothing listens any more",
         [&] {
             gone = ScriptedScale::Listen(kHostA);
             const SOCKET_INFO info = Record(kHostA, gone->Port(), VEM_COMM_CLIENT);
             EXPECT_EQ(AddSocketInfo(info), 1);
             gone.reset();
             return info;
         },
         ECONNREFUSED},
        {"socket type 3",
         [&] {
             holder = ScriptedScale::Listen(kHostB);
             SOCKET_INFO info = Record(kHostB, holder->Port(), VEM_COMM_CLIENT);
             info.btSocketType = 3;
             EXPECT_EQ(AddSocketInfo(info), 1);
             return info;
         },
         ESOCKTNOSUPPORT},
        {"a server on a port a scale listens on",
         [&] {
             holder = ScriptedScale::Listen(kHostC);
             const SOCKET_INFO info = Record(kHostC, holder->Port(), VEM_COMM_SERVER);
             EXPECT_EQ(AddSocketInfo(info), 1);
             return info;
         },
         EADDRINUSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SOCKET_INFO info = c.make();
        EXPECT_EQ(Name(ErrnoOfFailed([&] { return Connect(info); })), Name(c.error));
        EXPECT_EQ(DeleteSocketInfo(Everything()), 1);
        holder.reset();
    }
}

TEST_F(SystemErrors, FailedSendsLeaveTheirReasonPastTheReport) {
    auto scale = ScriptedScale::Listen(kHostA);
    const SOCKET_INFO client = Record(kHostA, scale->Port(), VEM_COMM_CLIENT);
    ASSERT_EQ(AddSocketInfo(client), 1);
    ASSERT_EQ(Connect(client), 1);
    ASSERT_TRUE(scale->WaitForAccepted(2, Deadline(2000ms)));  // the probe's and the connection

    DATA_INFO unreadable = MakeDataInfo(kHostA, VEM_COMM_CLIENT, "12345");
    unreadable.pData = nullptr;
    EXPECT_EQ(Name(ErrnoOfFailed([&] { return SendData(unreadable); })), Name(EFAULT));

    // The scale resets the connection; a send fails once the system knows.
    scale->SetBehaviour(Behaviour::ResetOnReceive);
    const std::string bytes = "W";  // outlives every send of the record
    const DATA_INFO data = MakeDataInfo(kHostA, VEM_COMM_CLIENT, bytes);
    ASSERT_GE(SendData(data), 0);
    ASSERT_TRUE(scale->WaitForEnded(2, Deadline(2000ms)));
    int error = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            errno = EDOM;
            if (SendData(data) != -1) return false;
            error = errno;
            return true;
        },
        Deadline(2000ms)));
    EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << Name(error);
    // Every failed send was still reported, and its StateProc set EDOM.
    EXPECT_GE(host_.States(VEM_STATE_SEND_DATA).size(), 2u);
}

TEST_F(SystemErrors, SendToAClosedScaleOfAServerLeavesNotConnected) {
    const uint16_t port = StartServer(kHostA);
    // Type 7 reaches the server under the scale's own address.
    auto scale = ConnectScale(kHostA, port, kHostA);
    ASSERT_TRUE(scale);
    ASSERT_EQ(Disconnect(Record(kHostA, port, VEM_COMM_PEER)), 1);
    const std::string bytes = "W";
    const DATA_INFO data = MakeDataInfo(kHostA, VEM_COMM_PEER, bytes);
    EXPECT_EQ(Name(ErrnoOfFailed([&] { return SendData(data); })), Name(ENOTCONN));
    EXPECT_EQ(host_.States(VEM_STATE_SEND_DATA).size(), 1u);
}

// A result that is no failure leaves errno as the host had it.
TEST_F(SystemErrors, OtherResultsLeaveErrnoAlone) {
    errno = EDOM;
    EXPECT_EQ(Connect(Record(kNobody, 4001, VEM_COMM_CLIENT)), 0);
    EXPECT_EQ(GetConnected(Record(kNobody, 4001, VEM_COMM_PEER)), 0);
    EXPECT_EQ(errno, EDOM);
}

}  // namespace
}  // namespace vemtest
