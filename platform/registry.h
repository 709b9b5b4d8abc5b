// The current user's registry: typed values under keys, read with the rules of the Windows
// registry calls, and written by tools (the launch-options writer and tests).
//
// On this system the registry is one store per user, a text file that a person can read:
//   $XDG_CONFIG_HOME/hyv/registry/HKCU.reg   (else $HOME/.config/hyv/registry/HKCU.reg)
// The folder is made 0700 and the file 0600. Both are opened without following a link, and the
// store is refused (kWinAccessDenied) when the folder or the file is not the user's own or its
// group or others may write it. No store at all reads as an empty registry.
//
// Key paths are relative to the user's root, with '\' between their parts; key paths and value
// names match ASCII case-insensitively, as on Windows. Every value keeps its Windows type number
// and its exact bytes, so that a wrong type, an odd size or a string without its terminating NUL
// can be stored and is seen as such by a reader.
//
// The file's form:
//   hyvreg 1
//   # a comment
//   [Software\Orvelle\Quenlar\Launch Options\ABCD]
//   LOCALE 1 65006e00550053000000
//   WEB_TOKEN 3 48445031...
// The first line names the format. A key line holds the key path in brackets; each value line
// under it holds the value's name, its type in decimal and its bytes in hexadecimal ("-" for
// none). Bytes of a name outside printable ASCII, '%' itself and the characters that would end
// the field ('[', ']', '#', '@', blank) are written as '%' and two hexadecimal digits; the
// unnamed (default) value is written "@". Names decode to UTF-8 without NUL bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Windows value types.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegDwordBigEndian = 5;
inline constexpr std::uint32_t kRegLink = 6;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

// A store file longer than this is refused (kWinFileTooLarge), and no write makes one.
inline constexpr std::size_t kMaxRegistryStoreSize = 16u << 20;

// ---- The store in memory and its text form ----------------------------------------------------

struct RegistryValue {
    std::string name;  // UTF-8, empty for the default value
    std::uint32_t type = kRegNone;
    std::vector<std::uint8_t> data;
};

struct RegistryKeyEntry {
    std::string path;  // UTF-8, parts joined by '\'
    std::vector<RegistryValue> values;
};

struct RegistryStore {
    std::vector<RegistryKeyEntry> keys;  // in file order
};

struct RegistryParseError {
    std::size_t line = 0;  // 1-based
    std::string message;
};

// Parses a store file's whole text. False for anything that is not exactly the form above
// (unknown first line, a value before any key, bad escapes or hexadecimal digits, a type that is
// not a 32-bit decimal number, a name that is not UTF-8 or holds a NUL, an empty part in a key
// path, a key or a value given twice, stray characters); *error then says where and why and
// *out is left empty. Works on any bytes; a fuzzer can drive it directly.
bool ParseRegistryStore(std::string_view text, RegistryStore* out, RegistryParseError* error);

// The text form of a store; ParseRegistryStore reads it back unchanged.
std::string SerializeRegistryStore(const RegistryStore& store);

// True when two key paths or value names are equal with ASCII letters compared without case.
bool RegistryNamesEqual(std::string_view a, std::string_view b);

// True when `path` is the key `ancestor` or a key below it (letters compared without case).
bool RegistryKeyIsAtOrBelow(std::string_view path, std::string_view ancestor);

// The fields of a value line, for tools that take them on their command line: a type in decimal
// (up to 4294967295, no leading zero), bytes as pairs of hexadecimal digits of either case or "-"
// for none.
bool ParseRegistryType(std::string_view text, std::uint32_t* type);
bool ParseRegistryBytes(std::string_view text, std::vector<std::uint8_t>* bytes);

// True when `path` can name a key: well-formed UTF-8 without NUL, not empty, no empty part
// (so no leading, trailing or doubled '\'), each part at most 255 bytes.
bool IsValidRegistryKeyPath(std::string_view path);

// The store's folder and file; empty when no home folder can be found.
std::string RegistryStoreFolder();
std::string RegistryStorePath();

// ---- Reading, as the Windows calls answer ------------------------------------------------------

class RegistryKey;

// Opens a key below the user's root for reading. The key's values are taken from the store as it
// is at this moment. kWinSuccess with *key set; kWinFileNotFound when there is no such key (a key
// exists when it is stored or has a stored key below it; a trailing '\' is ignored);
// kWinAccessDenied when the store is refused; kWinRegistryCorrupt when the file is malformed;
// kWinFileTooLarge; another Windows error number when the store cannot be read.
std::uint32_t RegOpenCurrentUserKey(std::u16string_view sub_key, RegistryKey** key);

// Reads one value of an open key, as the Windows query call does: the value's type goes to *type
// when `type` is not null. With `data` null, its size goes to *size and the answer is
// kWinSuccess. Otherwise *size is the buffer's size in bytes: when the value fits, its bytes are
// copied, *size is set to their number and the answer is kWinSuccess; when it does not,
// nothing is copied, *size is set to the size needed and the answer is kWinMoreData.
// kWinFileNotFound when the key has no such value; kWinInvalidHandle for a null key;
// kWinInvalidParameter for a buffer without a size.
std::uint32_t RegQueryValue(RegistryKey* key, std::u16string_view value_name, std::uint32_t* type,
                            std::uint8_t* data, std::uint32_t* size);

// Closes an open key. kWinInvalidHandle for a null key.
std::uint32_t RegCloseKey(RegistryKey* key);

// ---- Writing (tools and tests) -----------------------------------------------------------------
//
// Every write takes the store's lock (so writers in several processes take turns), reads the
// store as it is, changes only what it names, and replaces the file atomically (a new 0600 file,
// flushed to disk, renamed over the old one). A malformed or refused store is never overwritten:
// the write fails and nothing changes. Names are UTF-8; kWinInvalidParameter for a key path that
// IsValidRegistryKeyPath refuses, a value name that is not UTF-8 or holds a NUL, or a change
// that would make the store longer than kMaxRegistryStoreSize.

// Sets a value, creating its key when needed.
std::uint32_t RegSetValue(std::string_view key_path, std::string_view value_name, std::uint32_t type,
                          std::span<const std::uint8_t> data);
// Deletes one value; kWinFileNotFound when the key or the value does not exist.
std::uint32_t RegDeleteValue(std::string_view key_path, std::string_view value_name);
// Deletes a key with every key below it; kWinFileNotFound when there is none of them.
std::uint32_t RegDeleteTree(std::string_view key_path);

// The whole store, read with the checks of RegOpenCurrentUserKey (for listing). For a malformed
// file the answer is kWinRegistryCorrupt and *error, when given, says where.
std::uint32_t RegLoadStore(RegistryStore* out, RegistryParseError* error = nullptr);

// ---- Test seam ---------------------------------------------------------------------------------

// While a hook is installed, every call above (but the text-form ones) first asks it, with the
// call and the key path or value name it was given (UTF-16). An answer is returned as the call's
// result without touching the store; no answer lets the call go ahead. A close that is answered
// still releases the key. Install and remove it while no other thread uses the module.
enum class RegistryCall { OpenKey, QueryValue, CloseKey, SetValue, DeleteValue, DeleteTree, LoadStore };
using RegistryHook = std::function<std::optional<std::uint32_t>(RegistryCall call, std::u16string_view name)>;
namespace testing {
void SetRegistryHookForTesting(const RegistryHook* hook);
}  // namespace testing

}  // namespace platform
