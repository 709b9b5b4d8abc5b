// The launch-options store as the program reads it. The input is the store file's whole text:
//   - parsed in memory: a store that parses must print (SerializeRegistryStore) to a text that
//     parses to a store that prints the same again;
//   - written as the user's store file (in a private folder made at start) and read through the
//     reader the program uses, for every value the store holds (as a plain and as a protected
//     value) and for the launch options' own names.
// The user's protection key exists (made once at start), so protected values reach the decryption.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/Status.h"
#include "low/RegistryReader.h"
#include "platform/data_protection.h"
#include "platform/registry.h"

namespace {

std::string g_storePath;
std::string g_folder;

void RemoveFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
}

void MakeFolders(const std::string& path) {
    for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at)
        mkdir(path.substr(0, at).c_str(), 0700);
}

void WriteStore(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(g_storePath.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    chmod(g_storePath.c_str(), 0600);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char folder[] = "/tmp/kst-fuzz-launch-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    g_folder = folder;
    std::atexit(RemoveFolder);
    setenv("HOME", folder, 1);
    setenv("XDG_CONFIG_HOME", (std::string(folder) + "/config").c_str(), 1);
    g_storePath = platform::RegistryStorePath();
    MakeFolders(g_storePath);
    // A value protected once makes the user's key, so later reads get to the decryption.
    const uint8_t secret[] = {1, 2, 3};
    std::vector<uint8_t> blob;
    if (!platform::ProtectData(secret, {}, &blob)) std::abort();
    // The store file as each input writes it must be one the reader accepts.
    const char store[] = "hyvreg 1\n[K]\nLOCALE 1 65006e00550053000000\n";
    WriteStore(reinterpret_cast<const uint8_t*>(store), sizeof store - 1);
    std::string out;
    if (hyv::ReadRegistryValue("K", "LOCALE", out, false) != hyv::ERROR_OK || out != "enUS") std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    platform::RegistryStore store;
    platform::RegistryParseError error;
    const bool parsed = platform::ParseRegistryStore(text, &store, &error);
    if (parsed) {
        const std::string printed = platform::SerializeRegistryStore(store);
        platform::RegistryStore again;
        if (!platform::ParseRegistryStore(printed, &again, &error)) std::abort();
        if (platform::SerializeRegistryStore(again) != printed) std::abort();
    } else if (!store.keys.empty() || error.message.empty()) {
        std::abort();  // a refusal leaves the store empty and says why
    }

    WriteStore(data, size);
    std::string out;
    const char kKey[] = "Software\\Orvelle\\Quenlar\\Launch Options\\ABCD";
    hyv::ReadRegistryValue(kKey, "LOCALE", out, false);
    hyv::ReadRegistryValue(kKey, "WEB_TOKEN", out, true);
    int reads = 0;
    for (const platform::RegistryKeyEntry& key : store.keys) {
        for (const platform::RegistryValue& value : key.values) {
            if (++reads > 8) break;
            for (bool isProtected : {false, true}) {
                const uint32_t r = hyv::ReadRegistryValue(key.path, value.name, out, isProtected);
                if (r != hyv::ERROR_OK && !out.empty()) std::abort();  // a failure leaves nothing
                if (r == hyv::ERROR_REGISTRY_NOT_FOUND || r == hyv::ERROR_REGISTRY_OPEN_KEY_ERROR)
                    std::abort();  // the value is in the store
            }
        }
    }
    return 0;
}
