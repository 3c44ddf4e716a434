// Sending with the answer time-out: re-sends of the kept copy and "Retry Over".
#include <algorithm>
#include <atomic>

#include "client_fixture.h"
#include "platform/clock.h"
#include "support/test_time.h"

namespace vemtest {
namespace {

using RetryTest = ClientTest;

// Wide: the machine may be loaded, and the suite also runs under sanitizers;
// yet always under the 1000 ms between two reports, so that none passes for
// the next one.
constexpr long long kEarly = 30;  // the clock's granularity, no more
const long long kLate = Deadline(700ms, 900ms).count();

void ExpectNear(const std::vector<long long>& times, const std::vector<long long>& expected) {
    ASSERT_EQ(times.size(), expected.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_GE(times[i], expected[i] - kEarly) << "report " << i;
        EXPECT_LE(times[i], expected[i] + kLate) << "report " << i;
    }
}

bool NoMoreStates(const HostRecorder& host, Ms quiet) {
    const std::size_t count = host.States().size();
    return !host.WaitFor(
        [&](const std::vector<Report>& reports) {
            return static_cast<std::size_t>(std::count_if(reports.begin(), reports.end(), [](const Report& r) {
                       return r.kind == Report::Kind::State;
                   })) > count;
        },
        quiet);
}

TEST_F(RetryTest, SilentScaleGetsEachRetryThenRetryOverOnce) {
    Connected(Record(1000, 3));
    const auto start = Clock::now();
    EXPECT_EQ(Send("WEIGH"), 5);
    ASSERT_TRUE(host.WaitForState(VEM_STATE_RETRY_OVER, 1, Deadline(7000ms)));
    EXPECT_TRUE(NoMoreStates(host, 1200ms));

    ExpectNear(StateTimes(VEM_STATE_SEND_DATA, start), {0});
    ExpectNear(StateTimes(VEM_STATE_RETRY, start), {1000, 2000, 3000});
    ExpectNear(StateTimes(VEM_STATE_RETRY_OVER, start), {4000});
    EXPECT_EQ(scale->Received(), "WEIGHWEIGHWEIGHWEIGH");
    // "Retry" and "Retry Over" come on the timer thread, "SendData" on the sender's.
    EXPECT_EQ(host.States(VEM_STATE_SEND_DATA)[0].thread, std::this_thread::get_id());
    EXPECT_NE(host.States(VEM_STATE_RETRY)[0].thread, std::this_thread::get_id());
}

TEST_F(RetryTest, RetryOverRepeatsUntilTheHostAnswersNonZero) {
    std::atomic<int> overs{0};
    host.OnState([&](const Report& r) { return r.code == VEM_STATE_RETRY_OVER && ++overs < 6 ? 0 : 1; });
    Connected(Record(200, 1));
    const auto start = Clock::now();
    Send("X");
    ASSERT_TRUE(host.WaitForState(VEM_STATE_RETRY_OVER, 6, Deadline(3000ms)));
    EXPECT_TRUE(NoMoreStates(host, 500ms));
    const auto times = StateTimes(VEM_STATE_RETRY_OVER, start);
    ASSERT_EQ(times.size(), 6u);
    EXPECT_GE(times[0], 400 - kEarly);
    // Made again on every pass of about a millisecond, not after another time-out.
    EXPECT_LT(times[5] - times[0], Deadline(150ms, 900ms).count());
    EXPECT_EQ(scale->Received(), "XX");
}

TEST_F(RetryTest, AnswerAfterFirstResendStopsEverything) {
    Connected(Record(300, 3));
    Send("ASK");
    ASSERT_TRUE(scale->WaitForReceived(6, Deadline(2000ms)));  // the data and its first re-send
    // Its report comes after the bytes: the answer follows it.
    ASSERT_TRUE(host.WaitForState(VEM_STATE_RETRY, 1, Deadline(2000ms)));
    ASSERT_TRUE(scale->Send("ANSWER"));
    ASSERT_TRUE(host.WaitForReceived(6, Deadline(2000ms)));
    EXPECT_TRUE(NoMoreStates(host, 1200ms));
    EXPECT_EQ(host.CountStates(VEM_STATE_RETRY), 1);
    EXPECT_EQ(host.CountStates(VEM_STATE_RETRY_OVER), 0);
    EXPECT_EQ(scale->Received(), "ASKASK");
}

// An answer that comes while the sender is still inside the "SendData" report
// (or before it) answers that send: the wait is armed before the bytes go out.
TEST_F(RetryTest, AnswerBeforeTheSendDataReportReturnsCounts) {
    scale->SetBehaviour(Behaviour::Answer, "ACK");
    Connected(Record(300, 1));
    host.OnState([](const Report& r) {
        if (r.code == VEM_STATE_SEND_DATA) std::this_thread::sleep_for(100ms);
        return 1;
    });
    EXPECT_EQ(Send("W01"), 3);
    ASSERT_TRUE(host.WaitForReceived(3, Deadline(2000ms)));
    EXPECT_TRUE(NoMoreStates(host, 1000ms));
    EXPECT_EQ(host.CountStates(VEM_STATE_RETRY), 0);
    EXPECT_EQ(scale->Received(), "W01");
}

TEST_F(RetryTest, CommandsThatAwaitNoAnswerEndTheWaitSilently) {
    Connected(Record(200, 2));
    for (uint8_t command : {VEM_COMMAND_NO_ANSWER_E, VEM_COMMAND_NO_ANSWER_H}) {
        SCOPED_TRACE(static_cast<int>(command));
        const std::size_t before = scale->ReceivedSize();
        Send("PRINT", command);
        ASSERT_TRUE(scale->WaitForReceived(before + 5, Deadline(2000ms)));
        EXPECT_TRUE(NoMoreStates(host, 900ms));
    }
    EXPECT_EQ(host.CountStates(VEM_STATE_RETRY), 0);
    EXPECT_EQ(host.CountStates(VEM_STATE_RETRY_OVER), 0);
    EXPECT_EQ(scale->Received(), "PRINTPRINT");
}

// 'L' sends dwLength bytes whatever wLength says, and keeps all of them.
TEST_F(RetryTest, LongCommandSendsAndKeepsDwLengthBytes) {
    Connected(Record(300, 1));
    std::string block(100000, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 251);
    DATA_INFO data = MakeDataInfo(kLoopback, VEM_COMM_CLIENT, block, VEM_COMMAND_LONG);
    data.wLength = 5;
    data.dwLength = static_cast<uint32_t>(block.size());
    EXPECT_EQ(endpoint->JProcSendData(data), 100000);
    ASSERT_TRUE(host.WaitForState(VEM_STATE_RETRY_OVER, 1, Deadline(3000ms)));
    ASSERT_TRUE(scale->WaitForReceived(2 * block.size(), Deadline(2000ms)));
    EXPECT_EQ(scale->Received(), block + block);
}

// The re-send is the last data's own bytes, whichever the size: blocks in
// turn small and large, each the kept copy of the one before replaced.
TEST_F(RetryTest, ResendIsTheLastDataWhateverItsSize) {
    Connected(Record(200, 1));
    std::size_t expected = 0;
    int overs = 0;
    for (const std::size_t size : {std::size_t{300}, std::size_t{16}, std::size_t{256}, std::size_t{257}, std::size_t{3},
                                   std::size_t{255}}) {
        std::string block(size, '\0');
        for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<char>('a' + (i + size) % 26);
        DATA_INFO data = MakeDataInfo(kLoopback, VEM_COMM_CLIENT, block, VEM_COMMAND_LONG);
        data.dwLength = static_cast<uint32_t>(size);
        EXPECT_EQ(endpoint->JProcSendData(data), static_cast<int>(size));
        ASSERT_TRUE(host.WaitForState(VEM_STATE_RETRY_OVER, ++overs, Deadline(3000ms))) << size;
        expected += 2 * size;
        ASSERT_TRUE(scale->WaitForReceived(expected, Deadline(2000ms))) << size;
        EXPECT_EQ(scale->Received().substr(expected - 2 * size), block + block) << size;
    }
}

// Empty data is sent (0 bytes), kept, reported and awaited like any other.
TEST_F(RetryTest, EmptyDataIsAwaitedAndResent) {
    Connected(Record(200, 1));
    DATA_INFO data{};
    data.szIP = const_cast<char*>(kLoopback);
    data.btCommType = VEM_COMM_CLIENT;
    EXPECT_EQ(endpoint->JProcSendData(data), 0);
    ASSERT_TRUE(host.WaitForState(VEM_STATE_RETRY_OVER, 1, Deadline(3000ms)));
    EXPECT_EQ(host.CountStates(VEM_STATE_SEND_DATA), 1);
    EXPECT_EQ(host.CountStates(VEM_STATE_RETRY), 1) << "a re-send of 0 bytes did not fail";
    EXPECT_EQ(scale->ReceivedSize(), 0u);
}

// The running timer read its time-out when it started; a new one serves the next connection.
TEST_F(RetryTest, NewTimeOutServesFromTheNextConnection) {
    auto& client = Connected(Record(300, 1));
    EXPECT_EQ(client.SetTimeOut(1500), 1);
    EXPECT_EQ(client.GetTimeOut(), 1500);
    auto start = Clock::now();
    Send("T");
    ASSERT_TRUE(host.WaitForState(VEM_STATE_RETRY, 1, Deadline(3000ms)));
    ExpectNear(StateTimes(VEM_STATE_RETRY, start), {300});

    EXPECT_EQ(client.JProcConnect(), 1);
    host.Clear();
    start = Clock::now();
    Send("T");
    ASSERT_TRUE(host.WaitForState(VEM_STATE_RETRY, 1, Deadline(4000ms)));
    ExpectNear(StateTimes(VEM_STATE_RETRY, start), {1500});
}

// A send at 59:59.5 past the hour with a 5 s time-out: the elapsed time goes
// negative at the turn of the hour, and counts as the whole time-out.
TEST_F(RetryTest, TurnOfTheHourEndsTheWait) {
    Connected(Record(5000, 1));
    vem::platform::ShiftUtcClockForTesting(0);
    vem::platform::ShiftUtcClockForTesting(3599500 - vem::platform::UtcMillisecondsWithinHour());
    const auto start = Clock::now();
    Send("HOUR");
    ASSERT_TRUE(host.WaitForState(VEM_STATE_RETRY, 1, Deadline(3000ms)));
    ExpectNear(StateTimes(VEM_STATE_RETRY, start), {500});
    vem::platform::ShiftUtcClockForTesting(0);
}

// The wait survives a reconnect: the new timer thread re-sends once the time-out
// has passed since the last send, counting re-sends from 0, also after "Retry Over".
TEST_F(RetryTest, ReconnectWhileAwaitingResendsTheKeptCopy) {
    auto& client = Connected(Record(1000, 1));
    const auto start = Clock::now();
    Send("KEPT");
    EXPECT_EQ(client.JProcDisconnect(0), 0);
    EXPECT_EQ(client.JProcConnect(), 1);
    ASSERT_TRUE(host.WaitForState(VEM_STATE_RETRY_OVER, 1, Deadline(4000ms)));
    ExpectNear(StateTimes(VEM_STATE_RETRY, start), {1000});
    ExpectNear(StateTimes(VEM_STATE_RETRY_OVER, start), {2000});

    const auto again = Clock::now();
    EXPECT_EQ(client.JProcDisconnect(0), 0);
    EXPECT_EQ(client.JProcConnect(), 1);
    ASSERT_TRUE(host.WaitForState(VEM_STATE_RETRY_OVER, 2, Deadline(4000ms)));
    const auto retries = StateTimes(VEM_STATE_RETRY, again);
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_LT(retries[1], 400 + kLate) << "due at once after the reconnect";
    EXPECT_EQ(host.CountStates(VEM_STATE_RETRY), 2);
    EXPECT_EQ(scale->Accepted(), 3);
    EXPECT_EQ(scale->Received(), "KEPTKEPTKEPT");
}

TEST_F(RetryTest, DatagramEndpointNeverResends) {
    auto udp = ScriptedScale::Listen(kLoopback, 0, true);
    ASSERT_TRUE(udp);
    SOCKET_INFO info = MakeSocketInfo(kLoopback, udp->Port(), VEM_COMM_CLIENT, VEM_SOCKET_DATAGRAM);
    info.wTimeOut = 200;
    info.wRetryCount = 2;
    auto& client = Make(info);
    ASSERT_EQ(client.JProcConnect(), 1);
    const auto start = Clock::now();
    EXPECT_EQ(Send("DGRAM"), 5);
    ASSERT_TRUE(host.WaitForState(VEM_STATE_RETRY_OVER, 1, Deadline(3000ms)));
    ExpectNear(StateTimes(VEM_STATE_RETRY_OVER, start), {600});
    EXPECT_EQ(host.CountStates(VEM_STATE_RETRY), 0);
    EXPECT_EQ(udp->Received(), "DGRAM");
    Delete();
}

// New data replaces the kept copy while re-sends run every millisecond: every
// re-sent block is one whole earlier block, never a mix of two.
TEST_F(RetryTest, ResendNeverSeesAHalfReplacedCopy) {
    Connected(Record(1, 65535));
    std::string sent;
    for (int i = 0; i < 200; ++i) {
        const char mark = static_cast<char>('a' + i % 26);
        std::string block(1, '[');
        block.append(static_cast<std::size_t>(1 + (i * 37) % 300), mark).push_back(']');
        sent += block;
        Send(block);
    }
    ASSERT_TRUE(scale->WaitForReceived(sent.size(), Deadline(3000ms)));
    endpoint->JProcDisconnect(0);
    ASSERT_TRUE(scale->WaitForEnded(1, Deadline(3000ms)));  // everything sent has been read
    const std::string got = scale->Received();
    ASSERT_GE(got.size(), sent.size());
    std::size_t at = 0;
    int blocks = 0;
    while (at < got.size()) {
        ASSERT_EQ(got[at], '[') << "at " << at;
        const std::size_t close = got.find(']', at);
        ASSERT_NE(close, std::string::npos);
        const std::string block = got.substr(at, close - at + 1);
        EXPECT_NE(sent.find(block), std::string::npos) << "a block that was never sent: " << block.size();
        at = close + 1;
        ++blocks;
    }
    EXPECT_GE(blocks, 200);
}

}  // namespace
}  // namespace vemtest
