// Library loading. The security library is provided by this layer; any other library is loaded
// with the dynamic loader.
#include "platform/modules.h"

#include <dlfcn.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/errors.h"
#include "platform/security_package.h"
#include "platform/text.h"

namespace platform {

namespace {

// The security library as seen by its callers: a handle that is not a dynamic-loader handle.
struct SecurityLibrary {
    // Carries no information; the object serves through its address alone.
    int dummy = 0;
} g_securityLibrary;

struct State {
    std::mutex mutex;
    // Failures still to be forced, indexed by ModuleCall, whose values must therefore stay below
    // 5.
    int counts[5] = {};
    bool tooLong = false;
    bool versionOverridden = false;
    OsVersionInfo version;
    std::u16string lastPath;
} g_state;

std::atomic<int> g_loaded{0};

// Uses up one forced failure: after a count of 2, two calls fail and the third goes through. It
// takes g_state.mutex, so the caller must not hold it.
bool Injected(testing::ModuleCall call, bool* tooLong = nullptr) {
    std::lock_guard<std::mutex> lock(g_state.mutex);
    int& n = g_state.counts[static_cast<int>(call)];
    if (n > 0) {
        --n;
        if (tooLong) *tooLong = g_state.tooLong;
        return true;
    }
    return false;
}

// FindSymbol hands out this wrapper, so a forced failure takes effect when the entry is called,
// not when it is looked up.
const SecurityFunctionTable* InitSecurityInterfaceEntry() {
    if (Injected(testing::ModuleCall::kInitSecurityInterface)) return nullptr;
    return InitSecurityInterface();
}

// Ignores folder and letter case, so "C:\Windows\Secur32.DLL" matches. A non-ASCII character
// becomes '?', which keeps tolower within its range and cannot match.
bool IsSecurityLibrary(std::u16string_view path) {
    size_t slash = path.find_last_of(u"/\\");
    std::u16string_view name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
    std::string lower;
    for (char16_t ch : name) lower.push_back(ch < 128 ? static_cast<char>(std::tolower(ch)) : '?');
    return lower == "secur32.dll" || lower == "security.dll";
}

constexpr char16_t kSystemFolder[] = u"/usr/lib";

}  // namespace

bool GetOsVersion(OsVersionInfo* info) {
    // Arguments are checked first, so a bad call does not use up a forced failure.
    if (!info || info->size != 276 || Injected(testing::ModuleCall::kGetOsVersion)) {
        SetLastError(kWinInvalidParameter);
        return false;
    }
    std::lock_guard<std::mutex> lock(g_state.mutex);
    if (g_state.versionOverridden) {
        // Copied field by field to leave the caller's size member alone.
        info->platformId = g_state.version.platformId;
        info->majorVersion = g_state.version.majorVersion;
        info->minorVersion = g_state.version.minorVersion;
        info->buildNumber = g_state.version.buildNumber;
        return true;
    }
    // A current NT-class system.
    info->platformId = kPlatformWin32Nt;
    info->majorVersion = 10;
    info->minorVersion = 0;
    struct utsname u;
    unsigned build = 0;
    // Takes the third number of the kernel release: "5.15.167-generic" gives 167. A release in
    // another form leaves 0.
    if (uname(&u) == 0) std::sscanf(u.release, "%*u.%*u.%u", &build);
    info->buildNumber = build;
    return true;
}

uint32_t GetSystemDirectory(char16_t* buffer, uint32_t size) {
    bool tooLong = false;
    if (Injected(testing::ModuleCall::kGetSystemDirectory, &tooLong)) {
        // Claims a length beyond kMaxPath without writing to the buffer.
        if (tooLong) return kMaxPath + 1;
        SetLastError(kWinInvalidParameter);
        return 0;
    }
    uint32_t length = static_cast<uint32_t>(std::char_traits<char16_t>::length(kSystemFolder));
    // Too small a buffer yields the size needed with the terminator, success the length without
    // it: for these 8 characters, size 8 returns 9 and size 9 returns 8.
    if (!buffer || size <= length) return length + 1;
    std::memcpy(buffer, kSystemFolder, sizeof(char16_t) * (length + 1));
    return length;
}

ModuleHandle LoadModule(const char16_t* path) {
    if (!path || !*path) {
        SetLastError(kWinInvalidParameter);
        return nullptr;
    }
    {
        // Recorded before any attempt, so failed loads show up too. The block releases the mutex
        // before Injected takes it again.
        std::lock_guard<std::mutex> lock(g_state.mutex);
        g_state.lastPath = path;
    }
    if (Injected(testing::ModuleCall::kLoadModule)) {
        SetLastError(kWinModNotFound);
        return nullptr;
    }
    if (IsSecurityLibrary(path)) {
        g_loaded.fetch_add(1);
        return &g_securityLibrary;
    }
    std::string utf8 = Utf16ToUtf8(path);
    for (char& ch : utf8)
        if (ch == '\\') ch = '/';
    // RTLD_NOW resolves undefined functions at once, so a library lacking one fails here and not
    // at a later call.
    void* handle = dlopen(utf8.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        SetLastError(kWinModNotFound);
        return nullptr;
    }
    g_loaded.fetch_add(1);
    return handle;
}

void* FindSymbol(ModuleHandle module, const char* name) {
    if (!module || !name) {
        SetLastError(kWinInvalidParameter);
        return nullptr;
    }
    if (Injected(testing::ModuleCall::kFindSymbol)) {
        SetLastError(kWinProcNotFound);
        return nullptr;
    }
    if (module == &g_securityLibrary) {
        // The built-in library exports this one name, and its handle must not reach dlsym.
        if (std::strcmp(name, "InitSecurityInterfaceA") == 0)
            return reinterpret_cast<void*>(&InitSecurityInterfaceEntry);
        SetLastError(kWinProcNotFound);
        return nullptr;
    }
    void* symbol = dlsym(module, name);
    if (!symbol) SetLastError(kWinProcNotFound);
    return symbol;
}

bool FreeModule(ModuleHandle module) {
    if (!module) {
        SetLastError(kWinInvalidHandle);
        return false;
    }
    // Balances one successful LoadModule, and is counted even when dlclose then fails.
    g_loaded.fetch_sub(1);
    // This handle did not come from dlopen, so dlclose must not see it.
    if (module == &g_securityLibrary) return true;
    return dlclose(module) == 0;
}

namespace testing {
void SetOsVersion(const OsVersionInfo* info) {
    std::lock_guard<std::mutex> lock(g_state.mutex);
    // Null ends the override and brings back the system's own version.
    g_state.versionOverridden = info != nullptr;
    if (info) g_state.version = *info;
}
void FailNextModuleCall(ModuleCall call, int count, bool tooLong) {
    std::lock_guard<std::mutex> lock(g_state.mutex);
    // Replaces what is left of an earlier count; 0 cancels it. The tooLong flag is shared by all
    // calls.
    g_state.counts[static_cast<int>(call)] = count;
    g_state.tooLong = tooLong;
}
int LoadedModuleCount() { return g_loaded.load(); }
std::u16string LastLoadedModulePath() {
    std::lock_guard<std::mutex> lock(g_state.mutex);
    return g_state.lastPath;
}
}  // namespace testing

}  // namespace platform
