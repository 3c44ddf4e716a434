// The answer timer's sleep: to its deadline, cut short by a wake from another
// thread, and never lost when the wake comes before the sleep; its deadline
// moved by another thread; every sleep ended by a set of the system clock,
// with one descriptor for all sleepers.
#include <sys/timex.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock_wait.h"
#include "support/process_counts.h"
#include "support/test_time.h"
#include "support/wait.h"

namespace vemtest {
namespace {

using vem::platform::ClockWait;

long long MsOf(const std::function<void()>& step) {
    const auto start = Clock::now();
    step();
    return MsSince(start);
}

// A sleep may end early (any process that sets the system clock ends every
// sleep), so each part sleeps again until what it waits for has come, and
// counts how often it had to.
TEST(ClockWait, SleepsToItsDeadlineOrUntilWoken) {
    ClockWait sleep;
    // To the deadline, and not much past it.
    int passes = 0;
    const long long slept = MsOf([&] {
        const auto start = Clock::now();
        for (long long left = 150; left > 0; left = 150 - MsSince(start), ++passes) {
            sleep.Arm(static_cast<int>(left));
            sleep.Wait();
        }
    });
    EXPECT_GE(slept, 150);
    EXPECT_LT(slept, 150 + Deadline(1000ms).count());
    EXPECT_LE(passes, 3) << "the sleep ended early again and again";

    // A wake made after the deadline was set and before the sleep ends it at once.
    sleep.Arm(ClockWait::kForever);
    sleep.Wake();
    EXPECT_LT(MsOf([&] { sleep.Wait(); }), Deadline(1000ms).count());

    // A wake from another thread ends a sleep without a deadline.
    std::atomic<bool> woke{false};
    std::thread waker([&] {
        std::this_thread::sleep_for(100ms);
        woke = true;
        sleep.Wake();
    });
    passes = 0;
    const long long woken = MsOf([&] {
        do {
            sleep.Arm(ClockWait::kForever);
            if (!woke) sleep.Wait();
            ++passes;
        } while (!woke);
    });
    waker.join();
    EXPECT_GE(woken, 50);
    EXPECT_LT(woken, Deadline(2000ms).count());
    EXPECT_LE(passes, 3) << "the sleep ended early again and again";
}

// A sleeper on a thread of its own: armed, then asleep until its sleep ends.
class Sleeper {
public:
    explicit Sleeper(int ms)
        : thread_([this, ms] {
              sleep_.Arm(ms);
              armed_ = true;
              sleep_.Wait();
              ended_ = true;
          }) {
        WaitUntil([&] { return armed_.load(); }, Deadline(5000ms));
    }
    ~Sleeper() {
        sleep_.Wake();
        thread_.join();
    }
    bool Ended() const { return ended_; }
    void Wake() { sleep_.Wake(); }

private:
    ClockWait sleep_;
    std::atomic<bool> armed_{false};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// A set of the system clock one microsecond on: a step as the kernel sees
// it, too small for anything that reads the clock in milliseconds to notice.
bool StepSystemClock() {
    timex step{};
    step.modes = ADJ_SETOFFSET | ADJ_NANO;
    step.time.tv_usec = 1000;  // nanoseconds, with ADJ_NANO
    return clock_adjtime(CLOCK_REALTIME, &step) >= 0;
}

bool AllEnded(const std::vector<std::unique_ptr<Sleeper>>& sleepers) {
    for (const auto& sleeper : sleepers)
        if (!sleeper->Ended()) return false;
    return true;
}

// One sleeper watches the library's one timer for all of them: a set ends
// every sleep, also once the first watcher has left (its deadline passed, or
// it was woken), and the timer is closed when nobody sleeps. Run alone (its
// set ends the sleeps of every other test too).
TEST(ClockWait, ASetOfTheClockEndsEverySleepWithOneDescriptorForAll) {
    const int descriptors = DescriptorCount();
    auto first = std::make_unique<Sleeper>(100);  // the first to sleep leads, and leaves first
    std::vector<std::unique_ptr<Sleeper>> woken, sleepers;
    for (int i = 0; i < 2; ++i) woken.push_back(std::make_unique<Sleeper>(ClockWait::kForever));
    for (int i = 0; i < 2; ++i) sleepers.push_back(std::make_unique<Sleeper>(60000));
    EXPECT_EQ(DescriptorCount(), descriptors + 1);
    ASSERT_TRUE(WaitUntil([&] { return first->Ended(); }, Deadline(5000ms)));
    // The longest sleepers lead next: they leave too.
    for (const auto& sleeper : woken) sleeper->Wake();
    ASSERT_TRUE(WaitUntil([&] { return AllEnded(woken); }, Deadline(5000ms)));
    EXPECT_FALSE(sleepers[0]->Ended() || sleepers[1]->Ended());
    if (!StepSystemClock()) {
        ASSERT_EQ(errno, EPERM);
        GTEST_SKIP() << "setting the system clock takes a privilege this test has not got";
    }
    EXPECT_TRUE(WaitUntil([&] { return AllEnded(sleepers); }, Deadline(2000ms)));
    EXPECT_EQ(DescriptorCount(), descriptors);

    // Opened again by the next sleepers, and a second set ends their sleeps too.
    sleepers.clear();
    for (int i = 0; i < 3; ++i) sleepers.push_back(std::make_unique<Sleeper>(ClockWait::kForever));
    EXPECT_EQ(DescriptorCount(), descriptors + 1);
    ASSERT_TRUE(StepSystemClock());
    EXPECT_TRUE(WaitUntil([&] { return AllEnded(sleepers); }, Deadline(2000ms)));
}

// A send moves the sleeping answer timer's deadline from another thread: the
// sleep under way ends then, and where the timer can be moved (Linux) not
// before, so that a send costs the timer no wake.
TEST(ClockWait, AMovedDeadlineEndsTheSleepUnderWay) {
    ClockWait sleep;
    // Alone, it watches the library's timer itself; behind another sleeper
    // that leads, the leader's timer must learn of the moved deadline. And
    // a deadline moved later first, then earlier, is met at the earlier one.
    for (const bool behindALeader : {false, true}) {
        std::unique_ptr<Sleeper> leader;
        if (behindALeader) leader = std::make_unique<Sleeper>(ClockWait::kForever);
        sleep.Arm(ClockWait::kForever);
        std::thread mover([&] {
            std::this_thread::sleep_for(50ms);
            sleep.MoveDeadline(100);
            sleep.MoveDeadline(ClockWait::kForever);
            sleep.MoveDeadline(200);
        });
        const long long slept = MsOf([&] { sleep.Wait(); });
        mover.join();
        EXPECT_LT(slept, 250 + Deadline(1000ms).count()) << (behindALeader ? "behind a leader" : "alone");
#if defined(__linux__)
        EXPECT_GE(slept, 240) << (behindALeader ? "behind a leader" : "alone");
#endif
    }

    // A wake (a stop) stands against a move that comes after it, to a time
    // or to never: the sleep still ends at once.
    for (const int moved : {ClockWait::kForever, 5000}) {
        sleep.Arm(ClockWait::kForever);
        sleep.Wake();
        sleep.MoveDeadline(moved);
        EXPECT_LT(MsOf([&] { sleep.Wait(); }), Deadline(1000ms).count()) << "moved to " << moved;
    }
}

}  // namespace
}  // namespace vemtest
