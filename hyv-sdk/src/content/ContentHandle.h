// Content handles: their download URL, their file in the machine-wide content cache, and the
// SHA-256 check that ties content to its handle.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "hyv/low/pb/client/content_handle_types.pb.h"

namespace hyv {

// The 32 hash bytes as 64 lower-case hex digits; empty when the hash is not 32 bytes.
std::string ContentHandleHashToHex(const protocol::ContentHandle& handle);

// Replaces each "${name}" whose name is in `values` by its value (values are not expanded again);
// other placeholders stay as they are.
std::string ExpandUrlTemplate(const std::string& urlTemplate,
                              const std::map<std::string, std::string>& values);

// The handle's URL template with "region", "usage" and "hash" filled in.
std::string MakeContentHandleUrl(const protocol::ContentHandle& handle);

// True when the usage code's text may be part of a cache file name: one to four of
// A-Z, a-z, 0-9, "_" and "-". The code comes from the network, so nothing else reaches a path.
bool IsCacheSafeUsage(uint32_t usage);

// cacheRoot + "ab/cd/" + the 64 hash digits + "." + the usage text; empty (no cache file) when the
// hash is not 32 bytes or the usage text is not cache-safe.
std::string MakeContentHandleCachePath(const protocol::ContentHandle& handle, const std::string& cacheRoot);

// Stores content under the handle in the cache (GetCacheFolder), replacing an older file through a
// temporary file and a rename. Content whose SHA-256 does not match the handle is never stored.
bool SaveContentHandleToCache(const protocol::ContentHandle& handle, const void* data, size_t size);

// True exactly when the hash is 32 bytes and equals the SHA-256 of the data.
bool VerifyContentHandleHash(const protocol::ContentHandle& handle, const void* data, size_t size);

}  // namespace hyv
