#pragma once

// Status codes of the SDK and the online service, their names, and the result record that carries a
// code with a message through completion callbacks.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace hyv {

// One named constant per status code, e.g. hyv::ERROR_RPC_REQUEST_TIMED_OUT == 3006.
#define HYV_STATUS(code, name) inline constexpr uint32_t name = code##u;
#include "base/StatusCodes.inc"
#undef HYV_STATUS

// The text for a code that is not in the table. It holds lower-case letters and blanks, which no
// name does, so a reader can always tell it from a name.
inline constexpr const char kStatusHasNoName[] = "Status has no name.";

// The outcome of an asynchronous step: a status code (0 is success) and an optional detail text
// (UTF-8, empty when the producer gives none).
struct StatusResult {
    uint32_t code = ERROR_OK;
    std::string message;
};

struct StatusName {
    uint32_t code;
    const char* name;
};

// The name of a status code as static text ("ERROR_OK" for 0), or "Status has no name." for a code
// that has none. Exact match only; pure and safe from any thread.
const char* GetStatusName(uint32_t code);

// The whole name table, sorted by code (for tests and diagnostics).
std::span<const StatusName> GetStatusNames();

}  // namespace hyv
