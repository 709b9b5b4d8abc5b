/*
 * Runs the program with termination handlers in place before Kestrane's constructor sets up
 * logging.
 */
#include "kst/AppMain.h"

#include "kst/Kestrane.h"
#include "kst/Signals.h"

namespace kst {

uint32_t AppMain(int argc, const char* const* argv) {
    platform::InstallTerminationHandlers();
    Kestrane application;
    return application.Run(argc, argv);
}

}  // namespace kst
