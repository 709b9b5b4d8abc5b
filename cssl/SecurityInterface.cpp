/*
 * Picks the security library by system version, loads it from the system folder and asks its entry
 * point for the function table. The module is stored before the table is known, so a failed
 * attempt can leave a loaded module behind, which the next attempt or the destructor frees.
 */
#include "cssl/SecurityInterface.h"

#include <string>

#include "cssl/Log.h"

namespace cssl {

SecurityInterface::~SecurityInterface() {
    if (module) platform::FreeModule(module);
}

SecurityInterface& GetSecurityInterface() {
    static SecurityInterface holder;  // thread-safe one-time initialisation
    return holder;
}

bool LoadSecurityInterface(SecurityInterface& holder, int32_t threshold) {
    LogHandler log(threshold);
    auto fail = [&](const char* text) {
        LogMessage(&log, 1, FormatSystemError(text));
        return false;
    };
    platform::OsVersionInfo version;
    version.size = 276;
    if (!platform::GetOsVersion(&version)) return fail("Get OS Version Failed");
    const char16_t* library = nullptr;
    if (version.platformId == platform::kPlatformWin32Nt) {
        library = version.majorVersion == 4 ? u"Security.dll" : u"Secur32.dll";
    } else if (version.platformId == platform::kPlatformWin32Windows) {
        library = u"Secur32.dll";
    } else {
        return fail("OS version not supported");
    }
    char16_t folder[platform::kMaxPath];
    uint32_t length = platform::GetSystemDirectory(folder, platform::kMaxPath);
    if (length == 0) return fail("GetSystemDirectory failed");
    // When the buffer is too small, the call returns the size it needs, so a length this large
    // means that folder holds no usable path.
    if (length >= platform::kMaxPath) return fail("GetSystemDirectory exceeded _MAX_PATH");
    // The full path, such as C:\Windows\System32\Secur32.dll, keeps the loader from searching
    // other folders for a library of that name.
    std::u16string path(folder, length);
    path += u"\\";
    path += library;
    if (holder.module) platform::FreeModule(holder.module);  // left from an earlier, failed attempt
    holder.module = platform::LoadModule(path.c_str());
    if (!holder.module) return fail("LoadLibrary Failed");
    using InitFunction = const platform::SecurityFunctionTable* (*)();
    // The A variant yields the table whose functions take char strings.
    auto init = reinterpret_cast<InitFunction>(platform::FindSymbol(holder.module, "InitSecurityInterfaceA"));
    if (!init) return fail("Cannot find security interface");
    holder.table = init();
    if (!holder.table) return fail("Initialization security interface failed");
    return true;
}

}  // namespace cssl
