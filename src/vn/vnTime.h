// Points in time as signed 64-bit nanosecond counts since 1970-01-01 00:00 UTC,
// typed by the clock they come from.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

struct vnSystemClockTag {};

template <typename ClockTag>
struct vnTime {
    int64_t nanoseconds = 0;

    constexpr vnTime() = default;
    constexpr explicit vnTime(int64_t ns) : nanoseconds(ns) {}

    static constexpr vnTime FromSeconds(int64_t seconds) { return vnTime(seconds * 1000000000); }
    // Windows-style ticks: 100-ns units since 1970.
    static constexpr vnTime FromTicks(int64_t ticks) { return vnTime(ticks * 100); }
    constexpr int64_t Seconds() const { return nanoseconds / 1000000000; }
    constexpr int64_t Ticks() const { return nanoseconds / 100; }

    friend constexpr auto operator<=>(vnTime, vnTime) = default;
};

using vnSystemTime = vnTime<vnSystemClockTag>;

// The system clock's current time.
inline vnSystemTime vnGetSystemTime() {
    using namespace std::chrono;
    return vnSystemTime(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
}
