// The game-process watch: polls whether the game's process still runs its
// executable, reports every change of that state, and ends the run when the
// game is not seen within a minute of the first watch step.
#pragma once

#include <cstdint>
#include <string>

#include "jvo/EventCallback.h"
#include "kst/Clock.h"
#include "platform/process.h"

namespace kst {

class ProcessMonitor {
public:
    static constexpr int64_t kNotFoundTimeoutSeconds = 60;
    static constexpr int64_t kPollIntervalTicks = kTicksPerSecond / 10;

    // `path` is the game's executable as its full, resolved path; a '\' in it
    // is taken as a separator, like '/'.
    ProcessMonitor(int32_t pid, const std::string& path, Clock& clock = SteadyClock());
    ProcessMonitor(const ProcessMonitor&) = delete;
    ProcessMonitor& operator=(const ProcessMonitor&) = delete;

    // One poll: 0, or 4003 when the look-up failed. Fires runningChanged when
    // the state changed.
    uint32_t Update();

    // The watch step of one loop pass: 1001 once the game has not been seen for
    // more than the time-out since the first step; otherwise polls when more
    // than 0.1 s has passed since the last successful poll (the first step
    // always polls) and returns the poll's result.
    uint32_t Watch();
    // The same at `now`, a time just read from the monitor's clock.
    uint32_t Watch(int64_t now);

    bool IsRunning() const { return running_; }
    const std::string& ProcessPath() const { return processPath_; }

    jvo::EventCallback<void(bool)> runningChanged;

private:
    bool running_ = false;
    int32_t pid_;
    bool started_ = false;
    int64_t startTime_ = 0;  // steady ticks of the first watch step
    bool polled_ = false;
    int64_t lastPoll_ = 0;  // steady ticks of the last successful poll
    int64_t notFoundTimeoutSeconds_ = kNotFoundTimeoutSeconds;
    std::string processPath_;
    Clock* clock_;
    platform::ProcessImageReader image_;  // the game's process, kept open between polls
};

}  // namespace kst
