#include "kst/Clock.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace kst {
namespace {

class SystemSteadyClock final : public Clock {
public:
    [[gnu::hot]] int64_t NowTicks() override {
        using namespace std::chrono;
        return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100;
    }

    [[gnu::hot]] void SleepUntil(int64_t ticks) override {
        // One sleep to the deadline itself on the clock NowTicks reads (the steady clock is
        // CLOCK_MONOTONIC), so no clock is read around it; a signal that wakes it early
        // sleeps again to the same deadline.
        if (ticks > 0) {
            const timespec at{static_cast<time_t>(ticks / kTicksPerSecond),
                              static_cast<long>(ticks % kTicksPerSecond) * 100};
            int rc;
            while ((rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr)) == EINTR) {
            }
            if (rc == 0) return;
        }
        // Only the clock decides when the absolute sleep is not available.
        for (int64_t now = NowTicks(); now < ticks; now = NowTicks()) {
            std::this_thread::sleep_for(std::chrono::nanoseconds((ticks - now) * 100));
        }
    }
};

}  // namespace

Clock& SteadyClock() {
    static SystemSteadyClock clock;
    return clock;
}

}  // namespace kst
