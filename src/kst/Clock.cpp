#include "kst/Clock.h"

#include <chrono>
#include <thread>

namespace kst {
namespace {

class SystemSteadyClock final : public Clock {
public:
    int64_t NowTicks() override {
        using namespace std::chrono;
        return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100;
    }

    void SleepUntil(int64_t ticks) override {
        // A sleep may end early (a signal) or late; only the clock decides.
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
