/*
 * Turns repeated look-ups of one process id and path into a running flag, a change event and exit
 * codes. Watch carries the schedule and the time-out, Update does a single look-up, and both share
 * running_, so the time-out depends on what the last successful look-up found.
 */
#include "kst/ProcessMonitor.h"

#include <algorithm>

#include "jvo/log/Log.h"
#include "kst/ExitCodes.h"
#include "kst/GetRunningProcess.h"
#include "kst/LogChannels.h"

namespace kst {

ProcessMonitor::ProcessMonitor(int32_t pid, const std::string& path, Clock& clock)
    : pid_(pid), processPath_(path), clock_(&clock), image_(static_cast<uint32_t>(pid)) {
    // The system reports executables with its own separator; a path written
    // with the other one still names the same file.
    std::replace(processPath_.begin(), processPath_.end(), '\\', '/');
}

[[gnu::hot]] uint32_t ProcessMonitor::Update() {
    const jvo::RunningProcessResult result = jvo::GetRunningProcess(image_, pid_, processPath_);
    if (result.status != 0) {
        JVO_LOG(kProcessMonitorChannel, jvo::log::kError)
            << "Failure in jvo GetRunningProcess err=" << result.status << " oserr=" << result.systemError;
        return kExitProcessListFailed;
    }
    // running_ starts false, so the first sighting of the game counts as a change, while a first
    // look-up that finds nothing fires no event.
    if (result.running != running_) {
        running_ = result.running;
        runningChanged.Fire(running_);
    }
    return 0;
}

uint32_t ProcessMonitor::Watch() { return Watch(clock_->NowTicks()); }

[[gnu::hot]] uint32_t ProcessMonitor::Watch(int64_t now) {
    if (!started_) {
        started_ = true;
        startTime_ = now;
    }
    // The comparison is strict: with the 60-second limit, a pass at exactly 60 seconds still goes
    // on to poll.
    if (!running_ && now - startTime_ > notFoundTimeoutSeconds_ * kTicksPerSecond) {
        JVO_LOG(kProcessMonitorChannel, jvo::log::kError)
            << "Time out detected after " << notFoundTimeoutSeconds_ << " seconds";
        return kExitGameNotFound;
    }
    if (!polled_ || now - lastPoll_ > kPollIntervalTicks) {
        const uint32_t status = Update();
        if (status != 0) return status;  // the next pass polls again
        polled_ = true;
        lastPoll_ = now;
    }
    return 0;
}

}  // namespace kst
