// File status and directory creation on UTF-8 paths. Results are Windows error
// numbers, 0 on success; nothing here throws.
#pragma once

#include <cstdint>

#include "vn/vnTime.h"

inline constexpr uint32_t vnFileStatusFlag_Directory = 0x1;
inline constexpr uint32_t vnFileStatusFlag_Hidden = 0x2;
inline constexpr uint32_t vnFileStatusFlag_ReadOnly = 0x4;

struct vnFileStatus {
    uint32_t flags;  // vnFileStatusFlag_* bits
    uint64_t size;   // bytes; 0 for a directory
    vnTime<vnSystemClockTag> created;
    vnTime<vnSystemClockTag> accessed;
    vnTime<vnSystemClockTag> modified;
};

// Reads the kind, size and times of a file or folder; `status` is only filled
// on success.
uint32_t vnGetFileStatus(const char* path, vnFileStatus* status);

// Creates the folder `path` together with every missing parent. An existing
// folder is success; something else of that name gives 183 (already exists).
// A root ("/", "C:\") or the server part of a "//server/share" path is never
// created.
uint32_t vnCreateDirectories(const char* path);

// A Windows file time (100-ns ticks since 1601) as nanoseconds since 1970,
// computed modulo 2^64 as the Windows conversion does.
inline vnTime<vnSystemClockTag> vnTimeFromFileTime(uint64_t ticks) {
    return vnTime<vnSystemClockTag>(static_cast<int64_t>(ticks * 100u + 0x5E6684F4B3960000ull));
}
