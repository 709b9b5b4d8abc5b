/*
 * Finds per-user folders and environment variables under their Windows names, using XDG variables
 * and the home folder. Lookups pass through RawVariable, where a test lookup can replace the
 * process environment and an empty value counts as unset. Work is done in UTF-8, and the UTF-16
 * entry points convert at the edges.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"

namespace platform {
namespace {

// A plain, unsynchronised pointer that is not owned: set it while no other thread looks up
// variables, and keep its target alive.
const testing::EnvironmentLookup* g_lookup = nullptr;

std::optional<std::string> RawVariable(std::string_view name) {
    if (g_lookup != nullptr) {
        std::optional<std::string> value = (*g_lookup)(name);
        if (value && value->empty()) return std::nullopt;
        return value;
    }
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr || value[0] == '\0') return std::nullopt;
    return std::string(value);
}

std::optional<std::string> HomeFolder() {
    if (auto home = RawVariable("HOME")) return home;
    // With a test lookup installed, the real account must not leak into the result.
    if (g_lookup != nullptr) return std::nullopt;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit to suggest, hence the fixed size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    // pw_dir points into the local buffer, so it is copied before returning.
    return std::string(result->pw_dir);
}

// An XDG base directory: the variable when it holds an absolute path, else the home folder with
// the default below it.
std::optional<std::string> XdgFolder(std::string_view variable, std::string_view below_home) {
    // front() here and back() below need non-empty strings, which RawVariable and HomeFolder
    // ensure.
    if (auto value = RawVariable(variable); value && value->front() == '/') return value;
    auto home = HomeFolder();
    if (!home) return std::nullopt;
    std::string path = *home;
    // Avoids a doubled slash: "/home/u" gives "/home/u/.config" and "/" gives "/.config".
    if (path.back() != '/') path += '/';
    path.append(below_home);
    return path;
}

}  // namespace

std::int32_t GetKnownFolderPath(KnownFolder folder, std::u16string* path) {
    if (path == nullptr) return kHrFail;
    path->clear();
    std::optional<std::string> utf8;
    switch (folder) {
        case KnownFolder::kLocalAppData:
            utf8 = XdgFolder("XDG_DATA_HOME", ".local/share");
            break;
        case KnownFolder::kRoamingAppData:
            utf8 = XdgFolder("XDG_CONFIG_HOME", ".config");
            break;
    }
    // Also reached for a folder value the switch does not list.
    if (!utf8) return kHrFail;
    if (!TryUtf8ToUtf16(*utf8, *path)) {
        path->clear();
        return HResultFromWin32(kWinNoUnicodeTranslation);
    }
    return kHrOk;
}

// Failures of every kind come back as an empty string, without the reason.
std::string GetKnownFolderPathUtf8(KnownFolder folder) {
    std::u16string wide;
    if (GetKnownFolderPath(folder, &wide) != kHrOk) return std::string();
    std::string utf8;
    if (!TryUtf16ToUtf8(wide, utf8)) return std::string();
    return utf8;
}

std::optional<std::string> GetEnvironmentVariable(std::string_view name) {
    if (auto value = RawVariable(name)) return value;
    // A variable really set under this name wins; the cache folder is only the fallback.
    if (name == "ALLUSERSPROFILE") return XdgFolder("XDG_CACHE_HOME", ".cache");
    return std::nullopt;
}

std::optional<std::u16string> GetEnvironmentVariableW(std::u16string_view name) {
    std::string utf8_name;
    if (!TryUtf16ToUtf8(name, utf8_name)) return std::nullopt;
    auto value = GetEnvironmentVariable(utf8_name);
    if (!value) return std::nullopt;
    std::u16string wide;
    if (!TryUtf8ToUtf16(*value, wide)) return std::nullopt;
    return wide;
}

namespace testing {
void SetEnvironmentForTesting(const EnvironmentLookup* lookup) { g_lookup = lookup; }
}  // namespace testing

}  // namespace platform
