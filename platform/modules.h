// Loading a system library and finding a symbol in it, with the operating-system version and the
// system folder that decide which library is meant. The only library this program loads is the
// security library; its initialisation entry resolves to the security package of this layer
// (platform/security_package.h), so callers run the same steps they would on the original system.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

inline constexpr uint32_t kPlatformWin32Windows = 1;
inline constexpr uint32_t kPlatformWin32Nt = 2;
inline constexpr uint32_t kMaxPath = 260;

struct OsVersionInfo {
    uint32_t size = 276;  // must be 276
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    uint32_t buildNumber = 0;
    uint32_t platformId = 0;
    char16_t servicePack[128] = {};
};

// False with the last error set when the record's size is not 276.
bool GetOsVersion(OsVersionInfo* info);

// Writes the system folder (NUL-terminated) and returns its length; when it does not fit, returns
// the size needed including the NUL and writes nothing; 0 on failure (last error set).
uint32_t GetSystemDirectory(char16_t* buffer, uint32_t size);

using ModuleHandle = void*;
// Null with the last error kWinModNotFound when no such library exists.
ModuleHandle LoadModule(const char16_t* path);
// Null with the last error kWinProcNotFound when the library has no such symbol.
void* FindSymbol(ModuleHandle module, const char* name);
bool FreeModule(ModuleHandle module);

inline constexpr uint32_t kWinModNotFound = 126;
inline constexpr uint32_t kWinProcNotFound = 127;

namespace testing {
// Overrides the reported version (platform id and major version); null restores the real one.
void SetOsVersion(const OsVersionInfo* info);
enum class ModuleCall {
    kGetOsVersion,
    kGetSystemDirectory,
    kLoadModule,
    kFindSymbol,
    kInitSecurityInterface
};
// The next `count` calls of the named step fail; kGetSystemDirectory may instead report a folder
// longer than kMaxPath (tooLong).
void FailNextModuleCall(ModuleCall call, int count = 1, bool tooLong = false);
// Number of modules currently loaded and not freed.
int LoadedModuleCount();
// The path of the last LoadModule call.
std::u16string LastLoadedModulePath();
}  // namespace testing

}  // namespace platform
