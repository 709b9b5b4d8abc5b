#pragma once

// The options a TLS factory is initialised with.

#include <cstdint>

#include "vn/vnTime.h"

namespace cssl {

enum class Solution : uint32_t {
    kDefault = 0,  // SChannel
    kOpenSSL = 1,  // not available in this engine
    kSChannel = 2,
};

// Returns the current time; lets certificate checks run at a time other than the system's.
using ClockFunction = vnSystemTime (*)();

struct SSLOptions {
    uint32_t solution = 0;
    const char* trustPem = nullptr;  // NUL-terminated PEM text of one or more certificates, or null
    bool useSystemStore = false;
    ClockFunction clock = nullptr;  // null: the system's current time
};

}  // namespace cssl
