// A Connect whose endpoint cannot start the thread it needs, through the
// exported functions: it fails as a refused connect, leaves nothing open, and
// the next Connect, once threads can be started again, works as ever.
//
// The system is made to refuse by this program's own pthread_create, which
// the library's calls reach before the C library's: it refuses the library's
// starts (the only ones that ask for a stack size of their own; the test's
// std::threads pass no attributes) while refusals are armed.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "manager/manager_fixture.h"
#include "support/test_time.h"

namespace {

std::atomic<int> refusalsLeft{0};
std::atomic<int> passesLeft{0};  // starts let through before the refusals

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (attributes != nullptr) {
        int passes = passesLeft.load();
        while (passes > 0)
            if (passesLeft.compare_exchange_weak(passes, passes - 1)) return real(thread, attributes, start, argument);
        int left = refusalsLeft.load();
        while (left > 0)
            if (refusalsLeft.compare_exchange_weak(left, left - 1)) return EAGAIN;
    }
    return real(thread, attributes, start, argument);
}

namespace vemtest {
namespace {

class ThreadStarts : public ManagerTest {
protected:
    void TearDown() override {
        refusalsLeft = 0;
        passesLeft = 0;
        ManagerTest::TearDown();
    }
    // The library's next count thread starts, after the next `after`, are refused.
    static void Refuse(int count, int after = 0) {
        passesLeft = after;
        refusalsLeft = count;
    }
    static bool Refused() { return refusalsLeft.load() == 0; }
};

TEST_F(ThreadStarts, ClientWithoutItsReceiveThreadIsNotConnected) {
    auto scale = ScriptedScale::Listen(kHostA);
    scale->SetBehaviour(Behaviour::Echo);
    const SOCKET_INFO info = Record(kHostA, scale->Port(), VEM_COMM_CLIENT);
    ASSERT_EQ(AddSocketInfo(info), 1);
    ASSERT_TRUE(scale->WaitForEnded(1, Deadline(5000ms)));  // the probe of the add

    Refuse(1);
    EXPECT_EQ(Connect(info), -1);
    EXPECT_TRUE(Refused());
    EXPECT_EQ(GetConnected(info), 0);
    // The scale's connection is closed, not left open and unserved.
    EXPECT_TRUE(scale->WaitForEnded(2, Deadline(5000ms)));
    EXPECT_EQ(scale->Accepted(), 2);
    EXPECT_EQ(host_.CountStates(VEM_STATE_ON_CONNECT), 0);

    ASSERT_EQ(Connect(info), 1);
    EXPECT_TRUE(host_.WaitForState(VEM_STATE_ON_CONNECT, 1, Deadline(5000ms)));
    EXPECT_EQ(GetConnected(info), 1);
    EXPECT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, "W01")), 3);
    ASSERT_TRUE(host_.WaitForReceived(3, Deadline(5000ms)));
    EXPECT_EQ(host_.ReceivedData(), "W01");
}

// A client with an answer timer starts two threads, the timer's first:
// whichever cannot start, the connect fails before anything is reported, and
// no thread of it is left to report later.
struct TimedClientCase {
    const char* name;
    int startsBefore;  // the library's starts that succeed before the refused one
};

class TimedClientStarts : public ThreadStarts, public ::testing::WithParamInterface<TimedClientCase> {};

TEST_P(TimedClientStarts, FailsBeforeAnyReport) {
    auto scale = ScriptedScale::Listen(kHostA);
    scale->SetBehaviour(Behaviour::Echo);
    const SOCKET_INFO info = Record(kHostA, scale->Port(), VEM_COMM_CLIENT, 200, 1);
    ASSERT_EQ(AddSocketInfo(info), 1);
    ASSERT_TRUE(scale->WaitForEnded(1, Deadline(5000ms)));  // the probe of the add

    Refuse(1, GetParam().startsBefore);
    EXPECT_EQ(Connect(info), -1);
    EXPECT_TRUE(Refused());
    EXPECT_EQ(GetConnected(info), 0);
    EXPECT_TRUE(scale->WaitForEnded(2, Deadline(5000ms)));
    EXPECT_EQ(scale->Accepted(), 2);
    EXPECT_FALSE(host_.WaitFor([](const std::vector<Report>& reports) { return !reports.empty(); }, 600ms))
        << "a report for a connect that failed";

    // Once threads start again: an exchange, and the timer at work.
    ASSERT_EQ(Connect(info), 1);
    EXPECT_TRUE(host_.WaitForState(VEM_STATE_ON_CONNECT, 1, Deadline(5000ms)));
    EXPECT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, "W01")), 3);
    ASSERT_TRUE(host_.WaitForReceived(3, Deadline(5000ms)));
    EXPECT_EQ(host_.ReceivedData(), "W01");
    scale->SetBehaviour(Behaviour::Silent);
    EXPECT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, "W02")), 3);
    EXPECT_TRUE(host_.WaitForState(VEM_STATE_RETRY, 1, Deadline(5000ms)));
    EXPECT_EQ(host_.CountStates(VEM_STATE_ON_CONNECT), 1);
}

INSTANTIATE_TEST_SUITE_P(Refused, TimedClientStarts,
                         ::testing::Values(TimedClientCase{"TheTimer", 0}, TimedClientCase{"TheReceiveThread", 1}),
                         [](const ::testing::TestParamInfo<TimedClientCase>& param) { return param.param.name; });

TEST_F(ThreadStarts, ServerWithoutItsAcceptThreadDoesNotListen) {
    const uint16_t port = FreePort(kHostA);
    const SOCKET_INFO info = Record(kHostA, port, VEM_COMM_SERVER);
    ASSERT_EQ(AddSocketInfo(info), 1);

    Refuse(1);
    EXPECT_EQ(Connect(info), -1);
    EXPECT_TRUE(Refused());
    EXPECT_EQ(GetConnected(info), 0);
    EXPECT_EQ(host_.CountStates(VEM_STATE_ON_LISTEN), 0);
    // Nothing listens: a scale is refused rather than taken in and left unserved.
    EXPECT_EQ(ScriptedScale::ConnectTo(kHostA, port, kHostB), nullptr);
    EXPECT_EQ(Disconnect(info), 0);

    ASSERT_EQ(Connect(info), 1);
    EXPECT_TRUE(host_.WaitForState(VEM_STATE_ON_LISTEN, 1, Deadline(5000ms)));
    auto scale = ConnectScale(kHostA, port, kHostB);
    ASSERT_NE(scale, nullptr);
    ASSERT_TRUE(scale->Send("W02"));
    ASSERT_TRUE(host_.WaitForReceived(3, Deadline(5000ms)));
    EXPECT_EQ(host_.ReceivedData(), "W02");
    EXPECT_EQ(SendData(MakeDataInfo(kHostB, VEM_COMM_SERVER, "ACK")), 3);
    EXPECT_TRUE(scale->WaitForReceived(3, Deadline(5000ms)));
}

TEST_F(ThreadStarts, ScaleWhosePeerThreadCannotStartIsDropped) {
    const uint16_t port = StartServer(kHostA);
    Refuse(1);
    auto dropped = ScriptedScale::ConnectTo(kHostA, port, kHostB);
    ASSERT_NE(dropped, nullptr);
    EXPECT_TRUE(dropped->WaitForEnded(1, Deadline(5000ms)));
    EXPECT_TRUE(Refused());
    EXPECT_EQ(host_.CountStates(VEM_STATE_ACCEPTED), 0);
    EXPECT_EQ(SendData(MakeDataInfo(kHostB, VEM_COMM_SERVER, "x")), 0);

    auto scale = ConnectScale(kHostA, port, kHostB);
    ASSERT_NE(scale, nullptr);
    ASSERT_TRUE(scale->Send("W03"));
    ASSERT_TRUE(host_.WaitForReceived(3, Deadline(5000ms)));
    EXPECT_EQ(host_.ReceivedData(), "W03");
}

}  // namespace
}  // namespace vemtest
