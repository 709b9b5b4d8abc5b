// Known folders and environment look-ups.
//
// On this system the folders the program asks for come from the XDG base directories:
//   local application data   $XDG_DATA_HOME, else $HOME/.local/share
//   roaming application data $XDG_CONFIG_HOME, else $HOME/.config
//   ALLUSERSPROFILE          the variable when set, else the user's cache folder
//                            ($XDG_CACHE_HOME, else $HOME/.cache)
// An XDG variable that is empty or not an absolute path is ignored, as the XDG rules ask; an
// unset or empty HOME falls back to the user's entry in the password database.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class KnownFolder {
    kLocalAppData,
    kRoamingAppData,
};

// The folder's path as wide text, like the shell's known-folder call: kHrOk, or a failure
// HRESULT (kHrFail when no home folder can be found, or HResultFromWin32(kWinNoUnicodeTranslation)
// when the path is not valid UTF-8) with `path` emptied. The folder need not exist.
std::int32_t GetKnownFolderPath(KnownFolder folder, std::u16string* path);
// The same as UTF-8; empty when the folder cannot be found.
std::string GetKnownFolderPathUtf8(KnownFolder folder);

// An environment variable's value as UTF-8 bytes, or nothing when it is not set (an empty value
// counts as not set). Variables the original system always defines get their stand-in here:
// ALLUSERSPROFILE gives the user's cache folder when the variable itself is not set.
std::optional<std::string> GetEnvironmentVariable(std::string_view name);
// The same as wide text, like the wide environment call: the value, or nothing when the variable
// is not set or its value is not valid UTF-8.
std::optional<std::u16string> GetEnvironmentVariableW(std::u16string_view name);

// Test seam: while installed, every look-up of a raw variable (HOME, XDG_*, ALLUSERSPROFILE, ...)
// asks `lookup` instead of the process environment, and the password database is not consulted.
// Install and remove it while no other thread uses the module.
namespace testing {
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
void SetEnvironmentForTesting(const EnvironmentLookup* lookup);
}  // namespace testing

}  // namespace platform
