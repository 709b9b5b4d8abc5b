/*
 * Expands a format string into a bounded buffer. The main loop copies literal text and hands a
 * field to its argument's formatter, which reads the options through the shared parse state,
 * leaves the cursor on the closing '}', writes at the output position without moving it and
 * returns the full length; the loop then advances the output. Text that doesn't fit is dropped but
 * still counted, so a call with capacity 0 measures the result. From the first malformed field or
 * stray brace on, the format string is copied as it stands.
 */
#include "vn/vnFormat.h"

#include <cstring>

#include "vn/vnDigits.h"

namespace {

using u64 = std::uint64_t;

using vn_detail::DecimalDigitCount;

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// `total` plus `length`, held at the largest count instead of wrapping: huge
// nested widths must not make a long result look short.
inline void Count(vnFormatOutput& out, u64 length) {
    out.total = length > UINT64_MAX - out.total ? UINT64_MAX : out.total + length;
}

// Copies `length` characters of `text` at the output with a NUL and advances it
// by what was kept; `total` counts everything.
inline void Emit(vnFormatOutput& out, const char* text, u64 length) {
    // n stops at capacity - 1, so a nonzero capacity never drops to 0 and the NUL keeps its place.
    // "hello" into 4 bytes stores "hel", leaves capacity 1 and adds 5 to the total; later pieces
    // are then only counted.
    if (out.capacity != 0) {
        const u64 n = length < out.capacity - 1 ? length : out.capacity - 1;
        std::memcpy(out.out, text, n);
        out.out[n] = '\0';
        out.out += n;
        out.capacity -= n;
    }
    Count(out, length);
}

// Advances the output past a field of `length` characters that a formatter
// has already written at it.
inline void Advance(vnFormatOutput& out, u64 length) {
    // `length` can exceed what the formatter was able to store, so it is cut the same way as in
    // Emit.
    if (out.capacity > 1) {
        const u64 n = length < out.capacity - 1 ? length : out.capacity - 1;
        out.out += n;
        out.capacity -= n;
    }
    Count(out, length);
}

// Writes pieces at the output's position without advancing it, keeping at most
// capacity - 1 characters and a NUL.
class FieldWriter {
public:
    explicit FieldWriter(vnFormatOutput& out)
        : p_(out.out), room_(out.capacity != 0 ? out.capacity - 1 : 0), hasBuffer_(out.capacity != 0) {}
    // Nothing is stored when there is no room, so a measuring call with no buffer passes no null
    // pointer on.
    void Put(const char* s, u64 n) {
        const u64 k = n < room_ - written_ ? n : room_ - written_;
        if (k == 0) return;
        std::memcpy(p_ + written_, s, k);
        written_ += k;
    }
    void Repeat(char c, u64 n) {
        const u64 k = n < room_ - written_ ? n : room_ - written_;
        if (k == 0) return;
        std::memset(p_ + written_, static_cast<unsigned char>(c), k);
        written_ += k;
    }
    void Finish() {
        if (hasBuffer_) p_[written_] = '\0';
    }

private:
    char* p_;
    u64 room_;
    u64 written_ = 0;
    bool hasBuffer_;
};

// Reads the run of decimal digits at `c` (possibly none, giving 0). False on
// overflow.
bool ReadDigits(const char*& c, u64& value) {
    u64 v = 0;
    while (IsDigit(*c)) {
        const u64 d = static_cast<u64>(*c - '0');
        // Tested before multiplying, as v * 10 + d fits exactly when v is at most (2^64 - 1 - d) /
        // 10. After 1844674407370955161 a 5 still passes, giving 2^64 - 1, and a 6 is refused.
        if (v > (~u64{0} - d) / 10) return false;
        v = v * 10 + d;
        ++c;
    }
    value = v;
    return true;
}

// Reads a decimal number that may not start with '0' followed by another digit.
// False on a leading zero or on overflow.
bool ReadNumber(const char*& c, u64& value) {
    if (c[0] == '0' && IsDigit(c[1])) return false;
    return ReadDigits(c, value);
}

// Reads a nested argument reference '{}' or '{n}' at `c` (which is at the '{').
bool ReadNestedReference(vnFormatParseState& state, const char*& c, u64& index) {
    ++c;
    if (*c == '}') {
        // Shares the counter with the fields, and the enclosing field has already taken its index:
        // in "{:{}}" the value is argument 0 and the width argument 1.
        index = state.nextAutoIndex++;
    } else if (IsDigit(*c)) {
        if (!ReadNumber(c, index)) return false;
        if (*c != '}') return false;
    } else {
        return false;
    }
    ++c;
    // Only integer arguments can serve as width or precision; without the type table every
    // reference fails. The value itself is fetched later, by ResolveNestedValues.
    return index < state.argCount && state.argIsInteger != nullptr && state.argIsInteger[index] != 0;
}

// Replaces a literal width or precision by the value of its argument when that is at least 1.
void ResolveNestedValues(vnFormatSpec& spec, const vnFormatOutput& out) {
    // The parser checked the index against state.argCount, not against the number of entries,
    // hence this second bound. A value of 0 or below leaves the width as it was.
    if (spec.widthArg != kFormatNone && spec.widthArg < out.entryCount) {
        const std::int64_t v = out.entries[spec.widthArg].intValue;
        if (v >= 1) spec.width = static_cast<u64>(v);
    }
    if (spec.precisionArg != kFormatNone && spec.precisionArg < out.entryCount) {
        const std::int64_t v = out.entries[spec.precisionArg].intValue;
        if (v >= 1) spec.precision = static_cast<u64>(v);
    }
}

u64 FormatInteger(vnFormatSpec& spec, vnFormatOutput& out, u64 magnitude, bool negative) {
    ResolveNestedValues(spec, out);
    char type = spec.type;
    // Only printable ASCII goes out as a character: 65 gives "A", while 10, 200 and -65 fall back
    // to decimal digits.
    if (type == 'c' && (negative || magnitude > 0xFFFFFFFFull || magnitude < 32 || magnitude > 126))
        type = 'd';

    // Room for a sign and 64 binary digits.
    char buffer[72];
    char* const end = buffer + sizeof buffer;
    char* digits = end;
    char prefix[2];
    u64 prefixLength = 0;
    u64 length;

    switch (type) {
        case 'b':
        case 'B':
        case 'o':
        case 'x':
        case 'X': {
            const unsigned shift = (type == 'b' || type == 'B') ? 1 : type == 'o' ? 3 : 4;
            const char* alphabet =
                (type == 'B' || type == 'X') ? vn_detail::kUpperHexDigits : vn_detail::kLowerHexDigits;
            digits = vn_detail::WriteBase2kBackwards(magnitude, digits, shift, alphabet);
            // The prefix takes the case of the type letter, as in "0x" and "0X". Octal zero gets
            // none, since its digits are already "0".
            if (spec.alternate) {
                if (type != 'o') {
                    prefix[0] = '0';
                    prefix[1] = type;
                    prefixLength = 2;
                } else if (magnitude != 0) {
                    prefix[0] = '0';
                    prefixLength = 1;
                }
            }
            break;
        }
        case 'c': {
            if (out.capacity > 1) {
                out.out[0] = static_cast<char>(magnitude);
                out.out[1] = '\0';
            } else if (out.capacity == 1) {
                out.out[0] = '\0';
            }
            length = 1;
            return length < spec.width ? vnPadFormatField(spec, out, length) : length;
        }
        case 's': {
            const char* text = (magnitude != 0 || negative) ? "true" : "false";
            length = vnStrCopyBounded(out.out, out.capacity, text);
            return length < spec.width ? vnPadFormatField(spec, out, length) : length;
        }
        default:
            digits = vn_detail::WriteDecimalBackwards(magnitude, digits);
            break;
    }
    // vnWriteNumberField takes the minus off again and puts it before prefix and zeros: -255 under
    // "#08x" arrives there as "-ff" and comes out as "-0x000ff".
    if (negative) *--digits = '-';
    length = vnWriteNumberField(spec, out, digits, static_cast<u64>(end - digits), prefix, prefixLength);
    return length < spec.width ? vnPadFormatField(spec, out, length) : length;
}

u64 FormatIntegerArgument(vnFormatParseState* state, vnFormatOutput* out, u64 magnitude, bool negative) {
    vnFormatSpec spec;
    spec.allowed = vnFormatAllow_Sign | vnFormatAllow_Alternate | vnFormatAllow_ZeroPad;
    spec.allowedTypes = "bBcdoxX";
    spec.type = 'd';
    if (!vnParseFormatSpec(spec, *state)) return kFormatFieldInvalid;
    // Numbers line up on the right unless told otherwise; an explicit alignment
    // overrides zero padding, as a fill character would otherwise be ambiguous.
    if (spec.align == vnFormatAlign_None) {
        spec.align = vnFormatAlign_Right;
    } else {
        spec.zeroPad = false;
    }
    return FormatInteger(spec, *out, magnitude, negative);
}

}  // namespace

// Returns the full source length, so a result of `capacity` or more means the copy was cut. A null
// source counts as empty, and the test of n keeps the null pointer from memcpy.
std::uint64_t vnStrCopyBounded(char* destination, std::uint64_t capacity, const char* source) {
    const u64 length = source != nullptr ? std::strlen(source) : 0;
    if (capacity != 0) {
        const u64 n = length < capacity - 1 ? length : capacity - 1;
        if (n != 0) std::memcpy(destination, source, n);
        destination[n] = '\0';
    }
    return length;
}

// The digit writer works back from an end pointer, so the digits are counted first. The capacity
// isn't consulted and no NUL is written: the buffer needs room for every digit, up to 20.
std::uint64_t vnFormatDecimal(char* buffer, std::uint64_t /*capacity*/, std::uint64_t value) {
    const u64 count = DecimalDigitCount(value);
    vn_detail::WriteDecimalBackwards(value, buffer + count);
    return count;
}

std::uint64_t vnFormatDecimalBounded(char* buffer, std::uint64_t capacity, std::uint64_t value) {
    // No 64-bit value has more than 20 digits, so from 20 bytes on they can go straight in. At
    // exactly 20, a 20-digit value gives up its last digit to the NUL, and 20 is still returned.
    if (capacity >= 20) {
        const u64 count = vnFormatDecimal(buffer, capacity, value);
        buffer[count < capacity ? count : capacity - 1] = '\0';
        return count;
    }
    char scratch[20];
    const u64 count = vnFormatDecimal(scratch, sizeof scratch, value);
    if (capacity != 0) {
        const u64 n = count < capacity - 1 ? count : capacity - 1;
        std::memcpy(buffer, scratch, n);
        buffer[n] = '\0';
    }
    return count;
}

bool vnParseFormatWidth(vnFormatSpec& spec, vnFormatParseState& state) {
    const char* c = state.cursor;
    if (*c == '{') {
        u64 index;
        if (!ReadNestedReference(state, c, index)) return false;
        spec.widthArg = index;
    } else if (IsDigit(*c)) {
        // vnParseFormatSpec has already taken one '0' as the zero-padding flag, so "08" arrives
        // here as "8", and "008" arrives as "08" and is refused.
        if (*c == '0') return false;
        if (!ReadNumber(c, spec.width)) return false;
    }
    state.cursor = c;
    return true;
}

bool vnParseFormatPrecision(vnFormatSpec& spec, vnFormatParseState& state) {
    const char* c = state.cursor;
    if (*c != '.') return true;
    ++c;
    // A precision that the argument doesn't allow is still checked and then dropped: "{:.3d}" of
    // an integer prints like "{:d}". A nested "{}" uses up an automatic index even then.
    const bool allowed = (spec.allowed & vnFormatAllow_Precision) != 0;
    if (*c == '{') {
        u64 index;
        if (!ReadNestedReference(state, c, index)) return false;
        if (allowed) spec.precisionArg = index;
    } else if (IsDigit(*c)) {
        u64 value = 0;
        if (!ReadDigits(c, value)) return false;  // leading zeros are allowed here
        if (allowed) spec.precision = value;
    } else {
        return false;
    }
    state.cursor = c;
    return true;
}

bool vnParseFormatSpec(vnFormatSpec& spec, vnFormatParseState& state) {
    const char* c = state.cursor;
    if (*c == '}') return true;

    auto alignOf = [](char ch) -> std::uint8_t {
        switch (ch) {
            case '<':
                return vnFormatAlign_Left;
            case '^':
                return vnFormatAlign_Center;
            case '>':
                return vnFormatAlign_Right;
            default:
                return vnFormatAlign_None;
        }
    };
    // The second character is tested first so that an alignment sign can itself be the fill: "<<5"
    // means fill '<', left, width 5, while "<5" sets no fill. A '}' can't be a fill, as it has
    // ended the spec above.
    if (*c != '\0' && alignOf(c[1]) != vnFormatAlign_None) {
        if (*c == '{') return false;
        spec.fill = *c;
        spec.align = alignOf(c[1]);
        c += 2;
    } else if (alignOf(*c) != vnFormatAlign_None) {
        spec.align = alignOf(*c);
        ++c;
    }

    // Flags that the argument doesn't allow are stepped over, not rejected, so "{:+}" of a text
    // prints like "{}".
    if (*c == ' ' || *c == '+' || *c == '-') {
        if (spec.allowed & vnFormatAllow_Sign) {
            spec.sign = *c == '-' ? vnFormatSign_Minus : *c == '+' ? vnFormatSign_Plus : vnFormatSign_Space;
        }
        ++c;
    }
    if (*c == '#') {
        if (spec.allowed & vnFormatAllow_Alternate) spec.alternate = true;
        ++c;
    }
    if (*c == '0') {
        if (spec.allowed & vnFormatAllow_ZeroPad) spec.zeroPad = true;
        ++c;
    }

    state.cursor = c;
    if (!vnParseFormatWidth(spec, state)) return false;
    if (!vnParseFormatPrecision(spec, state)) return false;
    c = state.cursor;

    if (*c == 'L') ++c;
    // strchr would also match the terminating NUL, hence the test before it. A listed letter that
    // the argument doesn't take is skipped and the type keeps its default; an unlisted one fails
    // the field.
    if (*c != '\0' && std::strchr("ABEFGXabcdefgopsx", *c) != nullptr) {
        if (std::strchr(spec.allowedTypes, *c) != nullptr) spec.type = *c;
        ++c;
        if (*c != '}') return false;
    } else if (*c != '}') {
        return false;
    }
    state.cursor = c;
    return true;
}

// Expects the field's text to stand at out.out already, cut to capacity - 1, and shifts it to make
// room for the fill. Returns the padded length even when the buffer holds less.
std::uint64_t vnPadFormatField(const vnFormatSpec& spec, vnFormatOutput& out, std::uint64_t length) {
    if (length >= spec.width) return length;
    if (out.capacity == 0) return spec.width;

    const u64 pad = spec.width - length;
    u64 left;
    u64 right;
    switch (spec.align) {
        case vnFormatAlign_Center:
            left = pad / 2;
            // An odd space goes to the right: 5 splits into 2 and 3.
            right = pad - left;
            break;
        case vnFormatAlign_Right:
            left = pad;
            right = 0;
            break;
        default:
            left = 0;
            right = pad;
            break;
    }

    // Cuts the padded field at its end. "abcd" centred in 8 with capacity 6 has limit 5, left 2
    // and right 2; 2 + 4 exceeds 5, so 3 characters stay and the buffer holds two fills and "abc".
    // Testing `left` first keeps limit - left from wrapping in the later branches.
    const u64 limit = out.capacity - 1;
    u64 keep = length;
    if (left > limit) {
        left = limit;
        keep = 0;
        right = 0;
    } else if (left + length > limit) {
        keep = limit - left;
        right = 0;
    } else if (left + length + right > limit) {
        right = limit - left - length;
    }

    char* p = out.out;
    // Must run before the fill, which would overwrite the text; the two ranges can overlap, hence
    // memmove.
    if (keep != 0 && left != 0) std::memmove(p + left, p, keep);
    std::memset(p, static_cast<unsigned char>(spec.fill), left);
    std::memset(p + left + keep, static_cast<unsigned char>(spec.fill), right);
    p[left + keep + right] = '\0';
    return spec.width;
}

std::uint64_t vnWriteNumberField(const vnFormatSpec& spec, vnFormatOutput& out, const char* digits,
                                 std::uint64_t digitCount, const char* prefix, std::uint64_t prefixLength) {
    const char* sign = "";
    u64 signLength = 0;
    if (digitCount != 0 && digits[0] == '-') {
        sign = "-";
        signLength = 1;
        ++digits;
        --digitCount;
    } else if (spec.sign == vnFormatSign_Plus) {
        sign = "+";
        signLength = 1;
    } else if (spec.sign == vnFormatSign_Space) {
        sign = " ";
        signLength = 1;
    }
    // An unset sign mode writes nothing, like '-': a plain "{}" of 42 is "42".

    const u64 used = signLength + prefixLength + digitCount;
    // The zeros take up the whole remaining width, so the padding step in FormatInteger then finds
    // nothing to add.
    const u64 zeros = spec.zeroPad && spec.width > used ? spec.width - used : 0;

    FieldWriter w(out);
    w.Put(sign, signLength);
    w.Put(prefix, prefixLength);
    w.Repeat('0', zeros);
    w.Put(digits, digitCount);
    w.Finish();
    return used + zeros;
}

std::uint64_t vnFormatIntegerArg(vnFormatSpec& spec, vnFormatOutput& out, std::uint64_t value) {
    return FormatInteger(spec, out, value, false);
}

std::uint64_t vnFormatSignedArg(vnFormatParseState* state, vnFormatOutput* out, const void* value) {
    const std::int64_t v = *static_cast<const std::int64_t*>(value);
    // Negated as unsigned because the smallest value has no positive counterpart in a signed
    // 64-bit integer: -2^63 becomes 2^63.
    const u64 magnitude = v < 0 ? u64{0} - static_cast<u64>(v) : static_cast<u64>(v);
    return FormatIntegerArgument(state, out, magnitude, v < 0);
}

std::uint64_t vnFormatUnsignedArg(vnFormatParseState* state, vnFormatOutput* out, const void* value) {
    return FormatIntegerArgument(state, out, *static_cast<const std::uint64_t*>(value), false);
}

std::uint64_t vnFormatStringArg(vnFormatParseState* state, vnFormatOutput* out, const void* value) {
    vnFormatSpec spec;
    spec.allowed = vnFormatAllow_Precision;
    spec.allowedTypes = "s";
    spec.type = 's';
    if (!vnParseFormatSpec(spec, *state)) return kFormatFieldInvalid;

    // 's' is the only type of a text: no sign, '#' or '0'; left-aligned by default.
    spec.type = 's';
    spec.alternate = false;
    spec.zeroPad = false;
    spec.sign = vnFormatSign_Minus;
    if (spec.align == vnFormatAlign_None) spec.align = vnFormatAlign_Left;

    const char* text = *static_cast<const char* const*>(value);
    // A null text prints as a hexadecimal zero, "0x0", keeping the width, fill and alignment of
    // the field.
    if (text == nullptr) {
        spec.alternate = true;
        spec.type = 'x';
        return vnFormatIntegerArg(spec, *out, 0);
    }

    ResolveNestedValues(spec, *out);
    u64 length;
    if (spec.precision == kFormatNone) {
        length = std::strlen(text);
    } else {
        // The search ends at the precision, so a text of at least that many bytes needs no NUL.
        // With "abcdef", 3 gives "abc" and 9 gives all 6.
        const void* nul = std::memchr(text, '\0', spec.precision);
        length = nul != nullptr ? static_cast<u64>(static_cast<const char*>(nul) - text) : spec.precision;
    }
    if (out->capacity != 0) {
        const u64 n = length < out->capacity - 1 ? length : out->capacity - 1;
        std::memcpy(out->out, text, n);
        out->out[n] = '\0';
    }
    return vnPadFormatField(spec, *out, length);
}

std::uint64_t vnFormatArgs(vnFormatParseState& state, vnFormatOutput& out) {
    if (out.capacity != 0) out.out[0] = '\0';
    const u64 argCount = state.argCount < out.entryCount ? state.argCount : out.entryCount;

    const char* segment = state.cursor;
    const char* p = segment;
    for (;;) {
        while (*p != '\0' && *p != '{' && *p != '}') ++p;
        if (*p == '\0') break;
        if (p[1] == *p) {  // "{{" or "}}"
            // The piece includes the first brace and the second is skipped: "a{{b" emits "a{" and
            // goes on at "b".
            Emit(out, segment, static_cast<u64>(p + 1 - segment));
            p += 2;
            segment = p;
            continue;
        }
        if (*p == '}' || p[1] == '\0') break;

        // A field: the literal text before it goes out first.
        Emit(out, segment, static_cast<u64>(p - segment));
        // From here on a break leaves `segment` at the field's '{', so the field and all that
        // follows go out as literal text below: "x={:q} y" prints unchanged.
        segment = p;
        const char* c = p + 1;
        u64 index;
        if (*c == '}' || *c == ':') {
            index = state.nextAutoIndex++;
        } else if (IsDigit(*c)) {
            if (!ReadNumber(c, index)) break;
            if (*c != '}' && *c != ':') break;
        } else {
            break;
        }
        if (index >= argCount) break;
        if (*c == ':') ++c;

        state.cursor = c;
        const vnFormatArgEntry& entry = out.entries[index];
        const u64 length = entry.format(&state, &out, entry.value);
        if (length == kFormatFieldInvalid || *state.cursor != '}') {
            // The formatter may have written at the output; it is overwritten below.
            break;
        }
        Advance(out, length);
        p = state.cursor + 1;
        segment = p;
    }
    state.cursor = segment;
    if (*segment != '\0') Emit(out, segment, std::strlen(segment));
    return out.total;
}
