// A user of its own for tests of the per-user stores (registry, data protection): a fresh home
// folder that the platform layer's environment look-ups answer with while it lives.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "jvo/TempDir.h"
#include "platform/folders.h"

namespace kst_test {

class UserHome {
public:
    UserHome() { Use(); }
    ~UserHome() { platform::testing::SetEnvironmentForTesting(nullptr); }
    UserHome(const UserHome&) = delete;
    UserHome& operator=(const UserHome&) = delete;

    // Makes this home the current one (after another UserHome took over).
    void Use() { platform::testing::SetEnvironmentForTesting(&lookup_); }

    const std::string& Path() const { return dir_.Path(); }
    std::string RegistryFolder() const { return dir_.Path() + "/.config/hyv/registry"; }
    std::string StoreFile() const { return RegistryFolder() + "/HKCU.reg"; }
    std::string KeyFolder() const { return dir_.Path() + "/.config/hyv/protect"; }
    std::string KeyFile() const { return KeyFolder() + "/user.key"; }
    // HOME for a program started by the test (XDG_CONFIG_HOME must then be unset).
    std::string HomeVariable() const { return "HOME=" + dir_.Path(); }

    // Writes the store file as given, making its folders, with the file's mode.
    void WriteStore(const std::string& text, mode_t mode = 0600) const {
        std::filesystem::create_directories(RegistryFolder());
        chmod((dir_.Path() + "/.config").c_str(), 0700);
        chmod((dir_.Path() + "/.config/hyv").c_str(), 0700);
        chmod(RegistryFolder().c_str(), 0700);
        WriteFile(StoreFile(), text);
        chmod(StoreFile().c_str(), mode);
    }

private:
    TempDir dir_;
    platform::testing::EnvironmentLookup lookup_ =
        [this](std::string_view name) -> std::optional<std::string> {
        if (name == "HOME") return dir_.Path();
        return std::nullopt;
    };
};

}  // namespace kst_test
