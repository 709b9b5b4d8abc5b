// The values Kestrane::Run returns and the process ends with. The system keeps
// only the low 8 bits of a process's exit status, so a parent sees 1001 as 233
// and 4001 to 4004 as 161 to 164; the log's "Exit code=" line shows the full
// value.
#pragma once

#include <cstdint>

namespace kst {

inline constexpr uint32_t kExitOk = 0;                    // the game exited, or a fatal service status
inline constexpr uint32_t kExitGameNotFound = 1001;       // the game was not seen within the time-out
inline constexpr uint32_t kExitInitFailed = 4001;         // the SDK could not be initialised
inline constexpr uint32_t kExitMissingPidOrPath = 4002;   // also ends a help or usage request
inline constexpr uint32_t kExitProcessListFailed = 4003;  // the process look-up failed
inline constexpr uint32_t kExitBadCommandLine = 4004;     // the parser refused the command line

// Statuses that let the loop go on (request-level failures of the RPC layer).
inline constexpr bool IsRetryableStatus(uint32_t status) { return status >= 3000 && status <= 3999; }

}  // namespace kst
