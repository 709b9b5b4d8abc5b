#pragma once

// Reads one launch option that the game's launcher left in the current user's registry.

#include <cstdint>
#include <string>
#include <string_view>

namespace hyv {

// Reads the value `value_name` of the key `key_path` (relative to the user's root, '\' between its
// parts; both UTF-8). A plain value must be a string (REG_SZ) of whole UTF-16 units; its text,
// without a terminating NUL, goes to `out` as UTF-8. A protected value must be binary
// (REG_BINARY) and is unprotected with the build's additional entropy; its bytes go to `out` as
// they are. `out` is emptied first and holds the value only when the answer is ERROR_OK.
// Answers: ERROR_REGISTRY_MALFORMED_STRING (a name that is not UTF-8), _OPEN_KEY_ERROR (no such
// key, or the store cannot be opened), _NOT_FOUND (no such value), _READ_ERROR, _TYPE_ERROR,
// _DECRYPT_ERROR. Writes no log records.
uint32_t ReadRegistryValue(std::string_view key_path, std::string_view value_name, std::string& out,
                           bool is_protected);

}  // namespace hyv
