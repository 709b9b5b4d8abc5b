// The program's entry: arguments arrive as UTF-8 on this system.
#pragma once

#include <cstdint>

namespace kst {

// Installs the signal handlers, runs one application object and returns its
// exit code (kst/ExitCodes.h).
uint32_t AppMain(int argc, const char* const* argv);

}  // namespace kst
