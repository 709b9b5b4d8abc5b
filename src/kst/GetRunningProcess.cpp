#include "kst/GetRunningProcess.h"

#include "jvo/platform/win32/process_utils_win32.h"
#include "platform/errors.h"
#include "platform/process.h"

namespace jvo {

RunningProcessResult GetRunningProcess(int32_t pid, const std::string& path) {
    platform::ProcessImageReader image(static_cast<uint32_t>(pid));
    return GetRunningProcess(image, pid, path);
}

[[gnu::hot]] RunningProcessResult GetRunningProcess(platform::ProcessImageReader& image, int32_t pid,
                                       const std::string& path) {
    if (pid < 1 || path.empty()) return {2, false, 0};
    // One process is asked about directly instead of scanning the whole list,
    // which keeps a poll cheap ten times a second.
    if (IsProcessImage(image, path) == platform::kHrOk) return {0, true, 0};
    // Not found: tell a game that is gone from a process list that cannot be
    // read at all.
    const uint32_t listError = platform::CheckProcessList();
    if (listError != platform::kWinSuccess) return {1, false, listError};
    return {0, false, 0};
}

}  // namespace jvo
