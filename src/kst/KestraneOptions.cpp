/*
 * Turns the command line into option values, or into the exit code of a refused start. Parse
 * builds a table that pairs each option with a destination and one of the parser functions here,
 * and vnArgParse works from that table. Numbers go straight into the fields, while texts pass
 * through local pointers and are copied afterwards. The check for a missing pid or path runs only
 * once the parser has accepted the line.
 */
#include "kst/KestraneOptions.h"

#include <limits>

#include "jvo/log/Log.h"
#include "kst/ExitCodes.h"
#include "kst/LogChannels.h"
#include "vn/vnArg.h"
#include "vn/vnArgOutput.h"

namespace kst {
namespace {

constexpr const char kIntegerError[] = "Argument must be an integer of type '{}'.";
constexpr const char kTextError[] = "Argument must be of type '{}'.";

bool IsLeadingBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads the number into `magnitude`/`negative`; refuses a magnitude above the
// limit of its sign. The digits are never accumulated past the limit, so no
// text can wrap around into a value that looks acceptable.
bool ParseDecimal(const char* text, uint64_t positiveLimit, uint64_t negativeLimit, uint64_t* magnitude,
                  bool* negative) {
    *magnitude = 0;
    *negative = false;
    // A null or empty text counts as 0, whereas a text of blanks alone is refused below.
    if (text == nullptr || *text == '\0') return true;
    const char* p = text;
    while (IsLeadingBlank(*p)) ++p;
    if (*p == '\0') return false;
    if (*p == '+' || *p == '-') {
        *negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9') return false;
    const uint64_t limit = *negative ? negativeLimit : positiveLimit;
    uint64_t value = 0;
    // The limit is checked after each digit. For uint16_t, "65536" stands at 6553 after four
    // digits and exceeds 65535 with the fifth, so it is refused. The limits used here stay below
    // 2^32, so multiplying by ten cannot overflow 64 bits.
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > limit) return false;
    }
    if (*p != '\0') return false;
    *magnitude = value;
    return true;
}

// The target must really point to a T: the void pointer hides the type, and a parser paired with a
// narrower field would write past it. A refused text leaves 0 there, not the earlier value.
template <typename T>
bool ParseNumberOption(void* target, const char* text) {
    T* out = static_cast<T*>(target);
    *out = 0;
    constexpr uint64_t positiveLimit = static_cast<uint64_t>(std::numeric_limits<T>::max());
    constexpr uint64_t negativeLimit =
        std::numeric_limits<T>::is_signed ? positiveLimit + 1 : 0;  // "-0" is still 0
    uint64_t magnitude = 0;
    bool negative = false;
    if (!ParseDecimal(text, positiveLimit, negativeLimit, &magnitude, &negative)) return false;
    // The sign is applied in 64 bits because 2147483648, the magnitude of the lowest int32_t, does
    // not fit in that type.
    if (negative) {
        *out = static_cast<T>(-static_cast<int64_t>(magnitude));
    } else {
        *out = static_cast<T>(magnitude);
    }
    return true;
}

}  // namespace

bool ParseInt32Option(void* target, uint64_t, const char* text) {
    return ParseNumberOption<int32_t>(target, text);
}
bool ParseUInt32Option(void* target, uint64_t, const char* text) {
    return ParseNumberOption<uint32_t>(target, text);
}
bool ParseUInt16Option(void* target, uint64_t, const char* text) {
    return ParseNumberOption<uint16_t>(target, text);
}
bool ParseStringOption(void* target, uint64_t, const char* text) {
    *static_cast<const char**>(target) = text;
    return true;
}

uint32_t KestraneOptions::Parse(int argc, const char* const* argv) {
    const char* processPath = nullptr;
    const char* programId = nullptr;
    const char* loginAddress = nullptr;
    vnArg args[] = {
        vnArgOption({"pid"}, nullptr, &pid, ParseInt32Option, "{?}", kIntegerError, true, ""),
        vnArgOption({"process_path"}, nullptr, &processPath, ParseStringOption, "string", kTextError, true,
                    ""),
        vnArgOption({"program_id"}, nullptr, &programId, ParseStringOption, "string", kTextError, true, ""),
        vnArgOption({"program_version"}, nullptr, &program_version, ParseUInt32Option, "{?}", kIntegerError,
                    true, ""),
        vnArgOption({"login_address"}, nullptr, &loginAddress, ParseStringOption, "string", kTextError, true,
                    ""),
        vnArgOption({"login_port"}, nullptr, &login_port, ParseUInt16Option, "{?}", kIntegerError, false, ""),
    };
    uint32_t flags = 0;
    const vnArgResult result = vnArgParse(argc, argv, args, flags);
    if (result.code != vnArgCode_Success) {
        vnArgPrintResult(result, flags);
        return kExitBadCommandLine;
    }
    // A pointer is still null when its option was not given, and a std::string must not be
    // assigned from null. The field then keeps its default.
    if (processPath) process_path = processPath;
    if (programId) program_id = programId;
    if (loginAddress) login_address = loginAddress;
    // -1 is the default of the field, so a pid given as -1 counts as missing too, as does an empty
    // path.
    if (pid == -1 || process_path.empty()) {
        JVO_LOG(kCommandLineChannel, jvo::log::kError) << "Missing pid or process path";
        return kExitMissingPidOrPath;
    }
    return 0;
}

}  // namespace kst
