#include "low/RegistryReader.h"

#include <cstddef>
#include <span>
#include <vector>

#include "base/Status.h"
#include "base/Text.h"
#include "build_settings/SsoEntropy.h"
#include "platform/data_protection.h"
#include "platform/errors.h"
#include "platform/registry.h"

namespace hyv {

uint32_t ReadRegistryValue(std::string_view key_path, std::string_view value_name, std::string& out,
                           bool is_protected) {
    out.clear();
    std::u16string wide_key;
    if (!Utf8ToUtf16(key_path, wide_key)) return ERROR_REGISTRY_MALFORMED_STRING;
    std::u16string wide_name;
    if (!Utf8ToUtf16(value_name, wide_name)) return ERROR_REGISTRY_MALFORMED_STRING;

    platform::RegistryKey* key = nullptr;
    if (platform::RegOpenCurrentUserKey(wide_key, &key) != platform::kWinSuccess) {
        return ERROR_REGISTRY_OPEN_KEY_ERROR;
    }
    // First the type and size with a zero-size buffer, then the bytes into a buffer of that size.
    uint32_t type = platform::kRegNone;
    uint8_t probe = 0;
    uint32_t size = 0;
    std::vector<uint8_t> data;
    uint32_t result = platform::RegQueryValue(key, wide_name, &type, &probe, &size);
    if (result == platform::kWinMoreData) {
        data.resize(size);
        result = platform::RegQueryValue(key, wide_name, &type, data.data(), &size);
        data.resize(result == platform::kWinSuccess ? size : 0);
    }
    const uint32_t closed = platform::RegCloseKey(key);
    if (result == platform::kWinFileNotFound) return ERROR_REGISTRY_NOT_FOUND;
    if (result != platform::kWinSuccess || closed != platform::kWinSuccess) return ERROR_REGISTRY_READ_ERROR;

    if (is_protected) {
        if (type != platform::kRegBinary) return ERROR_REGISTRY_TYPE_ERROR;
        std::vector<uint8_t> plain;
        if (!platform::UnprotectData(data, kSsoEntropy, &plain)) return ERROR_REGISTRY_DECRYPT_ERROR;
        out.assign(plain.begin(), plain.end());
        platform::WipeBytes(plain.data(), plain.size());
        return ERROR_OK;
    }

    if (type != platform::kRegSz || data.size() % 2 != 0) return ERROR_REGISTRY_TYPE_ERROR;
    std::u16string text(data.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    // Only a terminating NUL is dropped: a string stored without one keeps its last letter.
    if (!text.empty() && text.back() == u'\0') text.pop_back();
    // Ill-formed units come out as "?"; the text is returned all the same.
    Utf16ToUtf8(text, out);
    return ERROR_OK;
}

}  // namespace hyv
