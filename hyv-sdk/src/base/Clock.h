#pragma once

// The SDK's time source. Everything the SDK measures (request deadlines, keep-alive spacing,
// metering refills) reads this one clock, so a test can step time instead of waiting for it. The
// process uses the system clocks unless a test installs its own.

#include <cstdint>

namespace hyv {

inline constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

class IClock {
public:
    virtual ~IClock() = default;
    // Nanoseconds on a clock that never steps backwards (the origin is arbitrary).
    virtual int64_t SteadyNanoseconds() = 0;
    // Wall-clock time in 100-ns ticks since 1970-01-01 UTC.
    virtual int64_t WallTicks() = 0;
};

// The clock of the process: the one a test installed, else the system clocks.
IClock& GetClock();

// Installs a clock the caller keeps owning (null goes back to the system clocks). Only for tests.
void SetClockForTesting(IClock* clock);

// The system clocks, whatever is installed.
IClock& SystemClock();

}  // namespace hyv
