// The timer rule on an injected clock.
#include "kst/Timer.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

using kst::kTicksPerMillisecond;

TEST(Timer, NewTimerIsUnarmedAndNeverFires) {
    kst_test::FakeClock clock;
    kst::Timer timer(clock);
    int fired = 0;
    timer.callback = [&] { ++fired; };
    EXPECT_FALSE(timer.IsArmed());
    EXPECT_EQ(timer.intervalMs, 0);
    EXPECT_EQ(timer.lastFired, 0);
    clock.now += 1000000 * kTicksPerMillisecond;
    EXPECT_FALSE(timer.Poll());
    EXPECT_EQ(fired, 0);
}

TEST(Timer, OneShotFiresOnlyAfterMoreThanItsInterval) {
    kst_test::FakeClock clock;
    kst::Timer timer(clock);
    int fired = 0;
    timer.callback = [&] { ++fired; };
    timer.Arm(5000, false);
    EXPECT_EQ(timer.lastFired, clock.now);
    clock.now += 5000 * kTicksPerMillisecond;  // exactly the interval: not yet
    EXPECT_FALSE(timer.Poll());
    clock.now += 1;
    EXPECT_TRUE(timer.Poll());
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer.IsArmed());
    clock.now += 100000 * kTicksPerMillisecond;
    EXPECT_FALSE(timer.Poll());
    EXPECT_EQ(fired, 1);
}

TEST(Timer, RepeatingTimerCountsEachPeriodFromItsLastFiring) {
    kst_test::FakeClock clock;
    kst::Timer timer(clock);
    std::vector<int64_t> firings;
    timer.callback = [&] { firings.push_back(clock.now); };
    const int64_t start = clock.now;
    timer.Arm(100, true);
    // Polled every 30 ms: fires at the first poll past each 100 ms period,
    // and the next period starts there.
    for (int i = 0; i < 20; ++i) {
        clock.now += 30 * kTicksPerMillisecond;
        timer.Poll();
    }
    const int64_t ms = kTicksPerMillisecond;
    EXPECT_EQ(firings, (std::vector<int64_t>{start + 120 * ms, start + 240 * ms, start + 360 * ms,
                                             start + 480 * ms, start + 600 * ms}));
    EXPECT_TRUE(timer.IsArmed());
}

// A one-shot callback that arms its timer again keeps the new schedule: a
// reconnect attempt that fails at once inside the callback still gets its
// next attempt.
TEST(Timer, OneShotReArmedFromItsCallbackStaysArmed) {
    kst_test::FakeClock clock;
    kst::Timer timer(clock);
    int fired = 0;
    timer.callback = [&] {
        ++fired;
        EXPECT_FALSE(timer.IsArmed());
        if (fired == 1) timer.Arm(10000, false);
    };
    timer.Arm(5000, false);
    clock.now += 5001 * kTicksPerMillisecond;
    EXPECT_TRUE(timer.Poll());
    EXPECT_TRUE(timer.IsArmed());
    EXPECT_EQ(timer.intervalMs, 10000);
    clock.now += 10000 * kTicksPerMillisecond;
    EXPECT_FALSE(timer.Poll());
    clock.now += 1;
    EXPECT_TRUE(timer.Poll());
    EXPECT_EQ(fired, 2);
    EXPECT_FALSE(timer.IsArmed());
}

TEST(Timer, EmptyCallbackStillFires) {
    kst_test::FakeClock clock;
    kst::Timer timer(clock);
    timer.Arm(1, false);
    clock.now += kTicksPerMillisecond + 1;
    EXPECT_TRUE(timer.Poll());
    EXPECT_FALSE(timer.IsArmed());
}

}  // namespace

namespace {

// The system clock's sleep ends at its deadline or later, never before, and a
// deadline already passed returns at once.
TEST(SteadyClock, SleepsToAnAbsoluteDeadline) {
    kst::Clock& clock = kst::SteadyClock();
    const int64_t deadline = clock.NowTicks() + 20 * kst::kTicksPerMillisecond;
    clock.SleepUntil(deadline);
    EXPECT_GE(clock.NowTicks(), deadline);
    const int64_t before = clock.NowTicks();
    clock.SleepUntil(before - kst::kTicksPerSecond);
    EXPECT_LT(clock.NowTicks() - before, kst::kTicksPerSecond);
}

}  // namespace
