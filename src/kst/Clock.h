// The time source of the main loop, its timers and the game-process watch.
//
// Every interval the application measures (timer periods, the pacing of the
// loop, the not-found time-out of the game) is taken on the steady clock, so a
// step of the wall clock (a time-zone change, a synchronisation at boot, a user
// setting the date) neither fires nor delays anything. Times are counted in
// 100-ns ticks, the unit of the rest of the program's time values.
#pragma once

#include <cstdint>

namespace kst {

inline constexpr int64_t kTicksPerMillisecond = 10000;
inline constexpr int64_t kTicksPerSecond = 10000000;

class Clock {
public:
    virtual ~Clock() = default;
    // The current time in 100-ns ticks on a clock that never steps backwards.
    virtual int64_t NowTicks() = 0;
    // Returns once NowTicks() has reached `ticks` (at once when it already has).
    virtual void SleepUntil(int64_t ticks) = 0;
};

// The process-wide clock over the system's steady clock.
Clock& SteadyClock();

}  // namespace kst
