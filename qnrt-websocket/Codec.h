#pragma once

// SHA-1 (FIPS 180-4) and base64 (RFC 4648, standard alphabet with "=" padding), the two routines
// the opening handshake needs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qnrt::websocket {

std::array<uint8_t, 20> Sha1(const uint8_t* data, size_t length);
std::string Base64Encode(const uint8_t* data, size_t length);
// Strict: only the standard alphabet, length a multiple of 4, padding only at the end and zero
// bits after the last full byte. False for anything else.
bool Base64Decode(std::string_view text, std::vector<uint8_t>* out);

}  // namespace qnrt::websocket
