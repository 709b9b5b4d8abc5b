#include "base/Status.h"

#include <algorithm>
#include <array>

namespace hyv {
namespace {

constexpr StatusName kNames[] = {
#define HYV_STATUS(code, name) {code##u, #name},
#include "base/StatusCodes.inc"
#undef HYV_STATUS
};

// The lookup below is a binary search, so the list must stay strictly ascending; this also rules
// out a code listed twice.
constexpr bool IsStrictlyAscending() {
    for (std::size_t i = 1; i < std::size(kNames); ++i) {
        if (kNames[i - 1].code >= kNames[i].code) return false;
    }
    return true;
}
static_assert(IsStrictlyAscending(), "status codes must be listed once each, in ascending order");
static_assert(std::size(kNames) == 464);

}  // namespace

const char* GetStatusName(uint32_t code) {
    const auto* end = std::end(kNames);
    const auto* it = std::lower_bound(std::begin(kNames), end, code,
                                      [](const StatusName& e, uint32_t c) { return e.code < c; });
    return (it != end && it->code == code) ? it->name : kStatusHasNoName;
}

std::span<const StatusName> GetStatusNames() { return kNames; }

}  // namespace hyv
