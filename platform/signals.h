// Termination requests from outside the process. SIGTERM and SIGINT are
// recorded for the main loop to act on; SIGPIPE is ignored, so that a peer
// that closes its end costs a failed write, not the process.
#pragma once

namespace platform {

// Installs the handlers for the whole process. The handler only records the
// signal number in a lock-free atomic variable.
void InstallTerminationHandlers();

// The number of the termination signal received since the last call, or 0;
// clears it.
int TakeTerminationSignal();

// "SIGTERM", "SIGINT", or null for any other number.
const char* TerminationSignalName(int signalNumber);

}  // namespace platform
