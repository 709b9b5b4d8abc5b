// Unpredictable bytes from the operating system's cryptographic generator
// (websocket handshake keys and frame masks).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Fills `size` bytes; false when the generator cannot be read.
bool FillRandom(uint8_t* out, size_t size);

}  // namespace platform
