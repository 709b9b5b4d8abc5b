// The application's polled timer: nothing runs it but the main loop, which
// calls Poll once per pass, so its resolution is one pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "kst/Clock.h"

namespace kst {

class Timer {
public:
    explicit Timer(Clock& clock = SteadyClock()) : clock_(&clock) {}
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Sets the interval, restarts the period from now and arms the timer.
    void Arm(int64_t intervalMilliseconds, bool repeating);
    void Disarm() { armed.store(false); }
    bool IsArmed() const { return armed.load(); }

    // The timer rule: an armed timer fires when more than its interval has
    // passed since it was armed or last fired (exactly the interval is not
    // enough). Firing restarts the period, disarms a one-shot timer and then
    // calls the callback; a one-shot callback may arm its timer again, and that
    // new period stands. Returns whether it fired.
    bool Poll();
    // The same at `now`, a time the caller has just read from this timer's clock.
    bool Poll(int64_t now);

    std::function<void()> callback;  // may be empty
    int64_t intervalMs = 0;
    int64_t lastFired = 0;  // steady-clock ticks of arming or of the last firing
    bool repeat = false;
    std::atomic<bool> armed{false};

private:
    Clock* clock_;
};

}  // namespace kst
