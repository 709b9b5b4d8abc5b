// Termination requests from outside: SIGTERM and SIGINT ask for the same
// orderly stop as the game's exit (the main loop notices the request after its
// current pass, so the log is drained and the exit code is 0).
#pragma once

#include <string>

#include "platform/signals.h"

namespace kst {

// "termination signal SIGTERM" and the like: the source text of the stop.
std::string TerminationSourceText(int signalNumber);

}  // namespace kst
