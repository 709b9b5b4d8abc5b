// The application's log channels, named after the class or part that logs.
// Every channel lets debug and above through (threshold 1).
#pragma once

#include "jvo/log/Log.h"

namespace kst {

inline constexpr jvo::log::Channel kKestraneChannel{"Kestrane", 0, 1};
inline constexpr jvo::log::Channel kCommandLineChannel{"CommandLine", 0, 1};
inline constexpr jvo::log::Channel kProcessMonitorChannel{"ProcessMonitor", 0, 1};
inline constexpr jvo::log::Channel kQuenlarInterfaceChannel{"QuenlarInterface", 0, 1};
inline constexpr jvo::log::Channel kLoginHelperChannel{"LoginHelper", 0, 1};
inline constexpr jvo::log::Channel kSessionHandlerChannel{"SessionHandler", 0, 1};
inline constexpr jvo::log::Channel kPresenceHandlerChannel{"PresenceHandler", 0, 1};

// The channel that carries the SDK's own records into the application's log.
const jvo::log::Channel& HyvChannel();

}  // namespace kst
