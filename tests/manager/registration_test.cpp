// Adding and removing endpoints through the exported functions.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "manager_fixture.h"
#include "support/process_counts.h"
#include "support/test_time.h"

namespace vemtest {
namespace {

using Add = ManagerTest;
using AddMulti = ManagerTest;
using Delete = ManagerTest;

int TimeOutOf(const char* address, uint8_t commType) { return GetTimeOut(Record(address, 0, commType)); }

TEST_F(Add, UnreachableScaleIsNotRegistered) {
    ASSERT_EQ(AddSocketInfo(Record(kHostD, 4001, VEM_COMM_SERVER)), 1);
    {
        SilentHost silent(kHostA);
        EXPECT_EQ(AddSocketInfo(Record(kHostA, silent.Port(), VEM_COMM_CLIENT, 100)), 0) << "silent";
    }
    {
        ClosedPort refused(kHostA);
        EXPECT_EQ(AddSocketInfo(Record(kHostA, refused.Port(), VEM_COMM_CLIENT, 100)), 0) << "refused";
    }
    EXPECT_EQ(GetSocketCount(), 1);
    EXPECT_EQ(TimeOutOf(kHostA, VEM_COMM_CLIENT), 0);
}

// The address alone names an endpoint: a second record for it updates the
// first endpoint, and the scale behind the new port sees no probe.
TEST_F(Add, SecondAddOfAnAddressUpdatesInPlaceWithoutProbe) {
    auto first = ScriptedScale::Listen(kHostA);
    auto second = ScriptedScale::Listen(kHostA);
    ASSERT_EQ(AddSocketInfo(Record(kHostA, first->Port(), VEM_COMM_CLIENT, 100, 1)), 1);
    ASSERT_EQ(AddSocketInfo(Record(kHostA, second->Port(), VEM_COMM_CLIENT, 250, 3)), 1);
    EXPECT_EQ(GetSocketCount(), 1);
    EXPECT_EQ(TimeOutOf(kHostA, VEM_COMM_CLIENT), 250);
    EXPECT_EQ(GetRetryCount(Record(kHostA, 0, VEM_COMM_CLIENT)), 3);

    ASSERT_EQ(Connect(Record(kHostA, 0, VEM_COMM_CLIENT)), 1);
    ASSERT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_CLIENT, "W")), 1);
    ASSERT_TRUE(second->WaitForReceived(1, Deadline(5000ms)));
    // Connections are accepted in order: a probe would have come before this one.
    EXPECT_EQ(second->Accepted(), 1);
    EXPECT_TRUE(first->WaitForAccepted(1, Deadline(5000ms)));  // the first add's probe
}

TEST_F(Add, ServerIsNeverProbedAndBecomesTheServerAddress) {
    auto scale = ScriptedScale::Listen(kHostA);  // would see a probe
    ASSERT_EQ(AddSocketInfo(Record(kHostA, scale->Port(), VEM_COMM_SERVER, 111)), 1);
    ASSERT_EQ(AddSocketInfo(Record(kHostB, 4001, VEM_COMM_SERVER, 222)), 1);
    EXPECT_EQ(GetSocketCount(), 2);
    EXPECT_FALSE(scale->WaitForAccepted(1, 300ms));

    // Type 5 reaches the server registered last, whatever the record names.
    EXPECT_EQ(TimeOutOf(kNobody, VEM_COMM_SERVER), 222);
    // Updating a registered server makes it the server address again.
    ASSERT_EQ(AddSocketInfo(Record(kHostA, scale->Port(), VEM_COMM_SERVER, 333)), 1);
    EXPECT_EQ(GetSocketCount(), 2);
    EXPECT_EQ(TimeOutOf(kNobody, VEM_COMM_SERVER), 333);
}

TEST_F(Add, OtherTypesAreRefused) {
    auto scale = ScriptedScale::Listen(kHostA);
    for (int type : {0, 2, 3, 4, 6, VEM_COMM_PEER, 8, 255}) {
        EXPECT_EQ(AddSocketInfo(Record(kHostA, scale->Port(), static_cast<uint8_t>(type))), 0) << type;
        EXPECT_EQ(GetSocketCount(), 0) << type;
    }
    EXPECT_FALSE(scale->WaitForAccepted(1, 300ms));
}

TEST_F(AddMulti, RegistersTheReachableRecords) {
    auto a = ScriptedScale::Listen(kHostA);
    ClosedPort b(kHostB);
    auto c = ScriptedScale::Listen(kHostC);
    std::array<SOCKET_INFO, 3> records = {Record(kHostA, a->Port(), VEM_COMM_CLIENT, 101),
                                          Record(kHostB, b.Port(), VEM_COMM_CLIENT, 102),
                                          Record(kHostC, c->Port(), VEM_COMM_CLIENT, 103)};
    records[2].btCommType = VEM_COMM_SERVER;  // the type is not looked at: it becomes a client
    std::array<uint16_t, 3> flags = {0, 0, 0};

    EXPECT_EQ(AddSocketInfo_Multi(3, records.data(), flags.data()), 2);
    EXPECT_EQ(flags, (std::array<uint16_t, 3>{1, 0, 1}));
    EXPECT_EQ(GetSocketCount(), 2);
    EXPECT_EQ(TimeOutOf(kHostA, VEM_COMM_CLIENT), 101);
    EXPECT_EQ(TimeOutOf(kHostB, VEM_COMM_CLIENT), 0);
    EXPECT_EQ(TimeOutOf(kHostC, VEM_COMM_CLIENT), 103);
    EXPECT_EQ(TimeOutOf(kHostC, VEM_COMM_SERVER), 0);

    EXPECT_EQ(AddSocketInfo_Multi(0, records.data(), flags.data()), 0);
    EXPECT_EQ(GetSocketCount(), 2);
}

TEST_F(AddMulti, RegisteredAddressIsUpdatedWhateverItsFlag) {
    auto a = ScriptedScale::Listen(kHostA);
    auto c = ScriptedScale::Listen(kHostC);
    ClosedPort refused(kHostA);
    ASSERT_EQ(AddSocketInfo(Record(kHostA, a->Port(), VEM_COMM_CLIENT, 100)), 1);

    // Nothing reachable: nothing is updated, not even the registered address.
    std::array<SOCKET_INFO, 1> alone = {Record(kHostA, refused.Port(), VEM_COMM_CLIENT, 200)};
    std::array<uint16_t, 1> alone_flags = {0};
    EXPECT_EQ(AddSocketInfo_Multi(1, alone.data(), alone_flags.data()), 0);
    EXPECT_EQ(TimeOutOf(kHostA, VEM_COMM_CLIENT), 100);

    // Something reachable: the registered address is updated and counts; its
    // flag still says that its scale did not answer.
    std::array<SOCKET_INFO, 2> records = {Record(kHostA, refused.Port(), VEM_COMM_CLIENT, 200),
                                          Record(kHostC, c->Port(), VEM_COMM_CLIENT, 300)};
    std::array<uint16_t, 2> flags = {0, 0};
    EXPECT_EQ(AddSocketInfo_Multi(2, records.data(), flags.data()), 2);
    EXPECT_EQ(flags, (std::array<uint16_t, 2>{0, 1}));
    EXPECT_EQ(GetSocketCount(), 2);
    EXPECT_EQ(TimeOutOf(kHostA, VEM_COMM_CLIENT), 200);
    EXPECT_EQ(TimeOutOf(kHostC, VEM_COMM_CLIENT), 300);
}

// The flags come back 1 or 0, 1 only for a record registered, whatever the
// host had set them to.
TEST_F(AddMulti, FlagsComeBackSayingWhatWasRegistered) {
    auto a = ScriptedScale::Listen(kHostA);
    ClosedPort b(kHostB);
    // The host's non-zero flag registers a record that did not answer.
    std::array<SOCKET_INFO, 2> records = {Record(kHostA, a->Port(), VEM_COMM_CLIENT),
                                          Record(kHostB, b.Port(), VEM_COMM_CLIENT)};
    std::array<uint16_t, 2> registered = {0, 7};
    EXPECT_EQ(AddSocketInfo_Multi(2, records.data(), registered.data()), 2);
    EXPECT_EQ(registered, (std::array<uint16_t, 2>{1, 1}));
    EXPECT_EQ(GetSocketCount(), 2);
    DeleteSocketInfo(Everything());

    // Nothing reachable: nothing is registered, and no flag the host set stays.
    ClosedPort c(kHostC);
    std::array<SOCKET_INFO, 2> closed = {Record(kHostB, b.Port(), VEM_COMM_CLIENT),
                                         Record(kHostC, c.Port(), VEM_COMM_CLIENT)};
    std::array<uint16_t, 2> flags = {1, 5};
    EXPECT_EQ(AddSocketInfo_Multi(2, closed.data(), flags.data()), 0);
    EXPECT_EQ(flags, (std::array<uint16_t, 2>{0, 0}));
    EXPECT_EQ(GetSocketCount(), 0);
}

// Leaves exactly `free` descriptors to open below a lowered soft limit: every
// lower number is taken, then `free` of them are given back.
bool LeaveFreeDescriptors(int free) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, static_cast<rlim_t>(DescriptorCount() + 16));
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) return false;
    std::vector<int> taken;
    for (int i = 0; i < 4096; ++i) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        taken.push_back(fd);
    }
    if (errno != EMFILE || static_cast<int>(taken.size()) < free) return false;
    for (int i = 0; i < free; ++i) close(taken[taken.size() - 1 - static_cast<std::size_t>(i)]);
    return true;
}

// UBSan, built in with the address sanitizer, checks each virtual call
// through a pipe it opens: in a process without a free descriptor every such
// call is reported.
#if defined(__SANITIZE_ADDRESS__)
#define VEM_CHECKS_NEED_DESCRIPTORS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEM_CHECKS_NEED_DESCRIPTORS 1
#endif
#endif

// In a process of its own (the lowered limit must not reach the suite): the
// probe runs out of descriptors part-way, and the host's flags do not stay.
TEST_F(AddMulti, DescriptorsRunningShortLeaveEveryFlagCleared) {
#if defined(VEM_CHECKS_NEED_DESCRIPTORS)
    GTEST_SKIP() << "the sanitizer's own checks need free descriptors";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto a = ScriptedScale::Listen(kHostA);
    auto b = ScriptedScale::Listen(kHostB);
    auto c = ScriptedScale::Listen(kHostC);
    std::array<SOCKET_INFO, 3> records = {Record(kHostA, a->Port(), VEM_COMM_CLIENT),
                                          Record(kHostB, b->Port(), VEM_COMM_CLIENT),
                                          Record(kHostC, c->Port(), VEM_COMM_CLIENT)};
    for (const int free : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << free << " descriptors free");
        const auto probe = [&] {
            if (!LeaveFreeDescriptors(free)) std::_Exit(3);
            std::array<uint16_t, 3> flags = {1, 1, 1};
            const int result = AddSocketInfo_Multi(3, records.data(), flags.data());
            std::fprintf(stderr, "result %d flags %d %d %d endpoints %d\n", result, flags[0], flags[1], flags[2],
                         GetSocketCount());
            std::_Exit(0);
        };
        EXPECT_EXIT(probe(), testing::ExitedWithCode(0), "result 0 flags 0 0 0 endpoints 0");
    }
}

TEST_F(Delete, AllIsExactAndRemovesEverything) {
    auto scale = ScriptedScale::Listen(kHostA);
    EXPECT_EQ(DeleteSocketInfo(Everything()), 0) << "nothing registered";
    ASSERT_EQ(AddSocketInfo(Record(kHostA, scale->Port(), VEM_COMM_CLIENT)), 1);
    ASSERT_EQ(AddSocketInfo(Record(kHostB, 4001, VEM_COMM_SERVER)), 1);

    for (const char* ordinary : {"all", "All", " ALL", "ALL "}) {
        SOCKET_INFO info = Everything();
        info.szIP = const_cast<char*>(ordinary);
        info.btCommType = VEM_COMM_CLIENT;
        EXPECT_EQ(DeleteSocketInfo(info), 0) << ordinary;
        EXPECT_EQ(GetSocketCount(), 2) << ordinary;
    }
    SOCKET_INFO all = Everything();
    all.btCommType = 6;  // the type does not matter
    EXPECT_EQ(DeleteSocketInfo(all), 1);
    EXPECT_EQ(GetSocketCount(), 0);
    EXPECT_EQ(TimeOutOf(kHostA, VEM_COMM_CLIENT), 0);
}

TEST_F(Delete, OthersAreFoundAgainAfterTheFirstOfThreeGoes) {
    auto a = ScriptedScale::Listen(kHostA);
    auto b = ScriptedScale::Listen(kHostB);
    auto c = ScriptedScale::Listen(kHostC);
    ASSERT_EQ(AddSocketInfo(Record(kHostA, a->Port(), VEM_COMM_CLIENT, 111)), 1);
    ASSERT_EQ(AddSocketInfo(Record(kHostB, b->Port(), VEM_COMM_CLIENT, 222)), 1);
    ASSERT_EQ(AddSocketInfo(Record(kHostC, c->Port(), VEM_COMM_CLIENT, 333)), 1);

    EXPECT_EQ(DeleteSocketInfo(Record(kHostA, 0, VEM_COMM_CLIENT)), 1);
    EXPECT_EQ(GetSocketCount(), 2);
    EXPECT_EQ(TimeOutOf(kHostA, VEM_COMM_CLIENT), 0);
    EXPECT_EQ(TimeOutOf(kHostB, VEM_COMM_CLIENT), 222);
    EXPECT_EQ(TimeOutOf(kHostC, VEM_COMM_CLIENT), 333);

    // Each address still reaches its own scale.
    EXPECT_EQ(Connect(Record(kHostB, 0, VEM_COMM_CLIENT)), 1);
    EXPECT_EQ(Connect(Record(kHostC, 0, VEM_COMM_CLIENT)), 1);
    EXPECT_EQ(SendData(MakeDataInfo(kHostB, VEM_COMM_CLIENT, "to-b")), 4);
    EXPECT_EQ(SendData(MakeDataInfo(kHostC, VEM_COMM_CLIENT, "to-c")), 4);
    EXPECT_TRUE(b->WaitForReceived(4, Deadline(5000ms)));
    EXPECT_TRUE(c->WaitForReceived(4, Deadline(5000ms)));
    EXPECT_EQ(b->Received(), "to-b");
    EXPECT_EQ(c->Received(), "to-c");
    EXPECT_EQ(DeleteSocketInfo(Record(kHostA, 0, VEM_COMM_CLIENT)), 0) << "already gone";
}

// Type 5 removes the server named by the server address, whatever the record says.
TEST_F(Delete, ServerGoesByTheServerAddressAndFreesItsPort) {
    const uint16_t port = StartServer(kHostA, 111);
    ASSERT_EQ(AddSocketInfo(Record(kHostB, 4001, VEM_COMM_SERVER, 222)), 1);
    ASSERT_EQ(AddSocketInfo(Record(kHostA, port, VEM_COMM_SERVER, 111)), 1);  // the server address again

    EXPECT_EQ(DeleteSocketInfo(Record(kNobody, 0, VEM_COMM_SERVER)), 1);
    EXPECT_EQ(GetSocketCount(), 1);
    EXPECT_EQ(TimeOutOf(kHostA, VEM_COMM_SERVER), 0) << "the server address names the removed server";
    EXPECT_EQ(DeleteSocketInfo(Record(kNobody, 0, VEM_COMM_SERVER)), 0);

    // The other server moved to index 0 and is found there.
    ASSERT_EQ(SetSocketInfo(kHostB, 0, Record(kHostB, 4001, VEM_COMM_SERVER, 223)), 1);
    EXPECT_EQ(TimeOutOf(kNobody, VEM_COMM_SERVER), 223);

    // The removed server's listener is gone: its port can be listened on again.
    host_.Clear();
    ASSERT_EQ(AddSocketInfo(Record(kHostA, port, VEM_COMM_SERVER)), 1);
    EXPECT_EQ(Connect(Record(kHostA, port, VEM_COMM_SERVER)), 1);
    EXPECT_TRUE(host_.WaitForState(VEM_STATE_ON_LISTEN, 1, Deadline(5000ms)));
    EXPECT_NE(ScriptedScale::ConnectTo(kHostA, port, kHostD), nullptr);
    EXPECT_TRUE(host_.WaitForState(VEM_STATE_ACCEPTED, 1, Deadline(5000ms)));
}

// Type 7 removes one peer, under the address of a server; the server stays
// and goes on accepting scales.
TEST_F(Delete, PeerGoesAndItsServerStays) {
    const uint16_t port = StartServer(kHostA);
    auto same = ConnectScale(kHostA, port, kHostA);
    auto other = ConnectScale(kHostA, port, kHostB);
    ASSERT_TRUE(same && other);

    EXPECT_EQ(DeleteSocketInfo(Record(kHostB, 0, VEM_COMM_PEER)), 0) << "no server under the peer's address";
    EXPECT_EQ(DeleteSocketInfo(Record(kHostA, 0, VEM_COMM_PEER)), 1);
    EXPECT_EQ(GetSocketCount(), 1);
    EXPECT_TRUE(same->WaitForEnded(1, Deadline(5000ms)));
    EXPECT_EQ(SendData(MakeDataInfo(kHostA, VEM_COMM_SERVER, "x")), 0);
    EXPECT_EQ(SendData(MakeDataInfo(kHostB, VEM_COMM_SERVER, "to-b")), 4);
    EXPECT_TRUE(other->WaitForReceived(4, Deadline(5000ms)));
    EXPECT_EQ(GetConnected(Record(kHostA, 0, VEM_COMM_SERVER)), 1);

    auto later = ConnectScale(kHostA, port, kHostC);
    ASSERT_TRUE(later);
    EXPECT_EQ(SendData(MakeDataInfo(kHostC, VEM_COMM_SERVER, "to-c")), 4);
    EXPECT_TRUE(later->WaitForReceived(4, Deadline(5000ms)));
}

TEST_F(Delete, UnknownAddressesAndOtherTypesRemoveNothing) {
    ASSERT_EQ(AddSocketInfo(Record(kHostA, 4001, VEM_COMM_SERVER)), 1);
    for (int type : {0, VEM_COMM_CLIENT, 2, 6, 255})
        EXPECT_EQ(DeleteSocketInfo(Record(kHostA, 0, static_cast<uint8_t>(type))), 0) << type;
    EXPECT_EQ(DeleteSocketInfo(Record(kNobody, 0, VEM_COMM_PEER)), 0);
    EXPECT_EQ(GetSocketCount(), 1);
}

}  // namespace
}  // namespace vemtest
