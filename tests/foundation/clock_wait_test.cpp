// The answer timer's sleep: to its deadline, cut short by a wake from another
// thread, and never lost when the wake comes before the sleep; its deadline
// moved by another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/clock_wait.h"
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

TEST(ClockWait, SleepsToItsDeadlineOrUntilWoken) {
    ClockWait sleep;
    // To the deadline, and not much past it.
    sleep.Arm(150);
    const long long slept = MsOf([&] { sleep.Wait(); });
    EXPECT_GE(slept, 140);
    EXPECT_LT(slept, 150 + Deadline(1000ms).count());

    // A wake made after the deadline was set and before the sleep ends it at once.
    sleep.Arm(ClockWait::kForever);
    sleep.Wake();
    EXPECT_LT(MsOf([&] { sleep.Wait(); }), Deadline(1000ms).count());

    // A wake from another thread ends a sleep without a deadline.
    sleep.Arm(ClockWait::kForever);
    std::thread waker([&] {
        std::this_thread::sleep_for(100ms);
        sleep.Wake();
    });
    const long long woken = MsOf([&] { sleep.Wait(); });
    waker.join();
    EXPECT_GE(woken, 50);
    EXPECT_LT(woken, Deadline(2000ms).count());
}

// A send moves the sleeping answer timer's deadline from another thread: the
// sleep under way ends then, and where the timer can be moved (Linux) not
// before, so that a send costs the timer no wake.
TEST(ClockWait, AMovedDeadlineEndsTheSleepUnderWay) {
    ClockWait sleep;
    sleep.Arm(ClockWait::kForever);
    std::thread mover([&] {
        std::this_thread::sleep_for(50ms);
        sleep.MoveDeadline(200);
    });
    const long long slept = MsOf([&] { sleep.Wait(); });
    mover.join();
    EXPECT_LT(slept, 250 + Deadline(1000ms).count());
#if defined(__linux__)
    EXPECT_GE(slept, 240);
#endif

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
