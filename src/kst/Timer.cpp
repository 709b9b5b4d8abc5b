#include "kst/Timer.h"

namespace kst {

void Timer::Arm(int64_t intervalMilliseconds, bool repeating) {
    intervalMs = intervalMilliseconds;
    lastFired = clock_->NowTicks();
    repeat = repeating;
    armed.store(true);
}

bool Timer::Poll() {
    if (!armed.load()) return false;
    return Poll(clock_->NowTicks());
}

[[gnu::hot]] bool Timer::Poll(int64_t now) {
    if (!armed.load()) return false;
    if (now - lastFired <= intervalMs * kTicksPerMillisecond) return false;
    lastFired = now;
    // Disarmed before the callback, not after: a callback that needs the timer
    // again (a reconnect that fails at once and asks for the next attempt)
    // must not have its new schedule cancelled when it returns.
    if (!repeat) armed.store(false);
    if (callback) {
        // The callback may replace itself or its timer's settings while it runs.
        const std::function<void()> run = callback;
        run();
    }
    return true;
}

}  // namespace kst
