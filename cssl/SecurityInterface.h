#pragma once

// The process-wide table of the security package, loaded from the system's security library.

#include <cstdint>

#include "platform/modules.h"
#include "platform/security_package.h"

namespace cssl {

struct SecurityInterface {
    platform::ModuleHandle module = nullptr;
    const platform::SecurityFunctionTable* table = nullptr;
    ~SecurityInterface();
};

// The holder, made on first use; the library is freed at process exit when it was loaded.
SecurityInterface& GetSecurityInterface();

// Loads the library that suits the system and fills the table. Messages use `threshold`.
bool LoadSecurityInterface(SecurityInterface& holder, int32_t threshold);

}  // namespace cssl
