/*
 * Turns a content handle into the two places its content can live, a download URL and a cache
 * file, and guards what is written to the cache. Both locations are built from the handle's hash
 * in hex and its usage code, and the URL also takes the region code. Saving runs in a fixed order:
 * derive the path, check the bytes against the hash, create the directories, write the file. No
 * state is kept between calls.
 */
#include "content/ContentHandle.h"

#include <cstring>

#include "base/FileSystem.h"
#include "base/Text.h"
#include "content/Sha256.h"

namespace hyv {

// The unsigned loop variable keeps `b >> 4` within 0 to 15: byte 0xA3 gives indexes 10 and 3, so
// "a3". A plain char could be negative and index before the table.
std::string ContentHandleHashToHex(const protocol::ContentHandle& handle) {
    const std::string& hash = handle.hash();
    if (hash.size() != kSha256DigestSize) return std::string();
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * kSha256DigestSize);
    for (unsigned char b : hash) {
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 0xF]);
    }
    return hex;
}

std::string ExpandUrlTemplate(const std::string& urlTemplate,
                              const std::map<std::string, std::string>& values) {
    // For "a/${usage}.bin", `pos` is 2 and `close` is 9, so the name is the 5 characters from
    // index 4, and 8 characters are replaced.
    std::string result = urlTemplate;
    size_t pos = result.find_first_of("${");
    while (pos != std::string::npos) {
        const size_t close = result.find('}', pos);
        // Without a closing brace nothing further can be a placeholder, so the rest stays as it
        // is.
        if (close == std::string::npos) break;
        // The name starts two characters after the "$" or "{"; "{}" and "$}" have an empty name.
        const size_t nameStart = pos + 2;
        const std::string name =
            close > nameStart ? result.substr(nameStart, close - nameStart) : std::string();
        size_t resume;
        auto it = values.find(name);
        if (it != values.end()) {
            result.replace(pos, close - pos + 1, it->second);
            // Resuming behind the inserted value keeps a "$" or "{" inside it from being expanded,
            // which also guarantees that the loop ends.
            resume = pos + it->second.size();
        } else {
            resume = close + 1;
        }
        pos = result.find_first_of("${", resume);
    }
    return result;
}

// A hash that is not 32 bytes makes "hash" an empty string, so its placeholder is replaced by
// nothing instead of being left standing.
std::string MakeContentHandleUrl(const protocol::ContentHandle& handle) {
    const std::map<std::string, std::string> values = {
        {"region", FourCCToString(handle.region())},
        {"usage", FourCCToString(handle.usage())},
        {"hash", ContentHandleHashToHex(handle)},
    };
    return ExpandUrlTemplate(handle.proto_url(), values);
}

bool IsCacheSafeUsage(uint32_t usage) {
    const std::string text = FourCCToString(usage);
    if (text.empty() || text.size() > 4) return false;
    // With "/" and "." excluded, the text can neither add a directory level nor a second extension
    // to the cache path.
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string MakeContentHandleCachePath(const protocol::ContentHandle& handle, const std::string& cacheRoot) {
    const std::string hex = ContentHandleHashToHex(handle);
    if (hex.empty() || !IsCacheSafeUsage(handle.usage())) return std::string();
    std::string path = cacheRoot;
    // A hash starting "3fa9" gives "3f/a9/3fa9...". `cacheRoot` is joined without a separator, so
    // it must already end with one.
    path.append(hex, 0, 2).append("/").append(hex, 2, 2).append("/").append(hex).append(".");
    path += FourCCToString(handle.usage());
    return path;
}

bool SaveContentHandleToCache(const protocol::ContentHandle& handle, const void* data, size_t size) {
    const std::string path = MakeContentHandleCachePath(handle, GetCacheFolder());
    // A content-addressed cache must never hold bytes that do not match their name. (A handle
    // without a cache path is left to the file helpers, which report the empty path.)
    if (!path.empty() && !VerifyContentHandleHash(handle, data, size)) return false;
    // Reached only after the hash check, so refused content leaves no new directories behind.
    if (!filesystem::MakeDirectories(path.c_str())) return false;
    return filesystem::SaveFile(path.c_str(), data, size);
}

bool VerifyContentHandleHash(const protocol::ContentHandle& handle, const void* data, size_t size) {
    const std::string& hash = handle.hash();
    // This test must come first, because memcmp below reads 32 bytes from `hash`.
    if (hash.size() != kSha256DigestSize) return false;
    uint8_t digest[kSha256DigestSize];
    Sha256(data, size, digest);
    // Not secret, so a plain comparison is enough.
    return std::memcmp(digest, hash.data(), kSha256DigestSize) == 0;
}

}  // namespace hyv
