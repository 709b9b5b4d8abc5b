// The process-list look-up of the game-process watch.
#pragma once

#include <cstdint>
#include <string>

#include "platform/process.h"

namespace jvo {

struct RunningProcessResult {
    uint32_t status = 0;       // 0 the look-up worked; 1 the process list cannot be read; 2 bad arguments
    bool running = false;      // meaningful when status is 0
    uint32_t systemError = 0;  // the system's error code behind status 1
};

// Whether process `pid` is running the executable `path` (its full, resolved
// path; letters compared without regard to case). A pid below 1 or an empty
// path gives status 2 with system error 0. A process that does not exist, has
// ended, cannot be inspected or runs another executable is not running.
RunningProcessResult GetRunningProcess(int32_t pid, const std::string& path);

// The same look-up through a reader of that pid's image kept between polls: a
// poll then reads only the executable link, and a game that has ended is never
// confused with a later process given the same id.
RunningProcessResult GetRunningProcess(platform::ProcessImageReader& image, int32_t pid,
                                       const std::string& path);

}  // namespace jvo
