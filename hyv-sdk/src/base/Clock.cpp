/*
 * Serves time from the standard clocks unless a process-wide pointer redirects GetClock to another
 * one.
 */
#include "base/Clock.h"

#include <chrono>

namespace hyv {

namespace {

class RealClock final : public IClock {
public:
    int64_t SteadyNanoseconds() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    int64_t WallTicks() override {
        // The division drops the remainder: 1,999 ns gives 19 ticks.
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() /
               100;
    }
};

// Read and written without a lock, so swap it only while no other thread calls GetClock.
IClock* g_installed = nullptr;

}  // namespace

IClock& SystemClock() {
    // Built on first use, so static initialisers elsewhere can call this.
    static RealClock clock;
    return clock;
}

IClock& GetClock() { return g_installed ? *g_installed : SystemClock(); }

void SetClockForTesting(IClock* clock) { g_installed = clock; }

}  // namespace hyv
