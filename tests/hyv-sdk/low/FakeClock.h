#pragma once

// A clock the test steps by hand, installed as the SDK's clock for the fixture's life.

#include <cstdint>

#include "base/Clock.h"

namespace hyvtest {

class FakeClock final : public hyv::IClock {
public:
    // Steady time starts away from 0, so that no code can mistake a real time for "unset".
    explicit FakeClock(int64_t steady = 1'000 * hyv::kNanosecondsPerSecond,
                       int64_t wallTicks = 17'000'000'000'000'000)
        : steady_(steady), wall_(wallTicks) {
        hyv::SetClockForTesting(this);
    }
    ~FakeClock() override { hyv::SetClockForTesting(nullptr); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    int64_t SteadyNanoseconds() override { return steady_; }
    int64_t WallTicks() override { return wall_; }

    // Both clocks move on together.
    void Advance(int64_t nanoseconds) {
        steady_ += nanoseconds;
        wall_ += nanoseconds / 100;
    }
    void AdvanceMs(int64_t ms) { Advance(ms * 1'000'000); }

private:
    int64_t steady_;
    int64_t wall_;
};

}  // namespace hyvtest
