// Termination requests from outside: SIGTERM and SIGINT ask for the same
// orderly stop as the game's exit (the main loop notices the request after its
// current pass, so the log is drained and the exit code is 0). SIGPIPE is
// ignored: a peer that closes its end must cost a failed write, not the
// process.
#pragma once

namespace kst {

// Installs the handlers for the whole process. The handler only records the
// signal number in an atomic variable.
void InstallSignalHandlers();

// The number of the termination signal received since the last call, or 0;
// clears it.
int TakeTerminationSignal();

// "termination signal SIGTERM" and the like: the source text of the stop.
const char* TerminationSourceText(int signalNumber);

}  // namespace kst
