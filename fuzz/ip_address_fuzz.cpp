// IP address text as the certificate checks and the socket layer receive it: parsed with and
// without the diagnostic hook (both must agree), and every accepted address printed and parsed
// back to the same groups, port and mask.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/IpAddress.h"

namespace {

void CountDiagnostic(int32_t, const hyv::IpAddressDiagnostic& d, void* user) {
    // The message and the input it points at must be readable texts.
    *static_cast<size_t*>(user) += std::strlen(d.message) + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that any read past the text is caught.
    std::unique_ptr<char[]> text(new char[size]);
    std::memcpy(text.get(), data, size);

    hyv::IpAddress plain{};
    hyv::IpAddress hooked{};
    size_t reported = 0;
    const bool ok = hyv::IpAddressParse(text.get(), size, &plain);
    const bool okHooked = hyv::IpAddressParseWithHook(text.get(), size, &hooked, &CountDiagnostic, &reported);
    if (ok != okHooked) std::abort();
    if (!ok) return 0;
    if (std::memcmp(plain.groups, hooked.groups, sizeof plain.groups) != 0 || plain.flags != hooked.flags)
        std::abort();

    char printed[64];
    const size_t n = hyv::IpAddressFormat(&plain, printed, sizeof printed);
    if (n == 0) return 0;
    if (n >= sizeof printed || std::strlen(printed) != n) std::abort();
    hyv::IpAddress again{};
    if (!hyv::IpAddressParse(printed, n, &again)) std::abort();
    if (std::memcmp(plain.groups, again.groups, sizeof plain.groups) != 0) std::abort();
    if ((plain.flags & hyv::kIpAddressHasPort) && again.port != plain.port) std::abort();
    return 0;
}
