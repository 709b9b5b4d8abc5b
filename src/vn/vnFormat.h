// The "{}" formatter: copies a format text into a bounded character buffer and
// replaces each field ('{', an optional argument index and format spec, '}')
// by the text of one argument, rendered by the formatter the argument brings.
//
// It never allocates and never fails loudly: a field it cannot handle ends the
// replacement and the rest of the format text, from that field's '{', is copied
// unchanged. A full buffer cuts the text silently; `total` still counts it all.
#pragma once

#include <cstdint>
#include <type_traits>

struct vnFormatParseState;
struct vnFormatOutput;

// Renders one argument at `out->out` (bounded by `out->capacity`, NUL-terminated
// when anything fits) without advancing the output, and returns the full length
// of the field, or kFormatFieldInvalid when the field cannot be formatted. It
// reads its format spec from `state->cursor` and leaves the cursor at the
// field's closing '}'.
using vnFormatFunction = std::uint64_t (*)(vnFormatParseState* state, vnFormatOutput* out, const void* value);

inline constexpr std::uint64_t kFormatFieldInvalid = ~std::uint64_t{0};
inline constexpr std::uint64_t kFormatNone = ~std::uint64_t{0};

// One argument.
struct vnFormatArgEntry {
    const void* value;        // what the formatter receives; for a text a pointer to the text pointer
    std::int64_t intValue;    // the value when it serves as a width or precision; -1 when not a number
    vnFormatFunction format;  // renders the argument
};

// The reading side.
struct vnFormatParseState {
    const std::uint8_t* argIsInteger;  // per argument: non-zero when it may serve as a width or precision
    std::uint64_t argCount;
    const char* format;           // start of the format text
    const char* cursor;           // current position in the format text
    std::uint64_t nextAutoIndex;  // next automatic argument index
};

// The writing side.
struct vnFormatOutput {
    const vnFormatArgEntry* entries;
    std::uint64_t entryCount;
    char* out;               // where the next character goes
    std::uint64_t capacity;  // bytes still available at `out`, the NUL's included
    std::uint64_t total;     // length of the complete result, as if nothing had been cut
};

enum : std::uint8_t {
    vnFormatAlign_None = 0,
    vnFormatAlign_Left = 1,
    vnFormatAlign_Center = 2,
    vnFormatAlign_Right = 3,
};

enum : std::uint8_t {
    vnFormatSign_Unset = 0,
    vnFormatSign_Minus = 1,
    vnFormatSign_Plus = 2,
    vnFormatSign_Space = 3,
};

// What a formatter accepts in its format spec (vnFormatSpec::allowed).
enum : std::uint8_t {
    vnFormatAllow_Sign = 0x1,
    vnFormatAllow_Alternate = 0x2,
    vnFormatAllow_ZeroPad = 0x4,
    vnFormatAllow_Precision = 0x8,
};

// One parsed field spec.
struct vnFormatSpec {
    char fill = ' ';
    std::uint8_t align = vnFormatAlign_None;
    std::uint64_t width = 0;
    std::uint64_t widthArg = kFormatNone;
    std::uint64_t precision = kFormatNone;
    std::uint64_t precisionArg = kFormatNone;
    std::uint8_t allowed = 0;
    const char* allowedTypes = "";
    std::uint8_t sign = vnFormatSign_Unset;
    bool alternate = false;
    bool zeroPad = false;
    char type = 0;
};

// Formats `state` (its cursor at the start of the format) into `out` and returns
// `out.total`. The buffer ends with a NUL when the initial capacity was at least 1.
std::uint64_t vnFormatArgs(vnFormatParseState& state, vnFormatOutput& out);

// Reads '[[fill]align][sign][#][0][width][.precision][L][type]' from the cursor
// (just after the field's ':' or at its '}') into `spec`, which holds the
// formatter's defaults and its `allowed`/`allowedTypes`. True when valid; the
// cursor is then at the closing '}'.
bool vnParseFormatSpec(vnFormatSpec& spec, vnFormatParseState& state);
bool vnParseFormatWidth(vnFormatSpec& spec, vnFormatParseState& state);
bool vnParseFormatPrecision(vnFormatSpec& spec, vnFormatParseState& state);

// The formatter of a text argument: `value` points at a `const char*`.
std::uint64_t vnFormatStringArg(vnFormatParseState* state, vnFormatOutput* out, const void* value);

// The formatters of integer arguments: `value` points at a std::int64_t or a
// std::uint64_t. Types b B c d o x X; sign, '#' and '0' accepted; right-aligned
// unless an alignment is given.
std::uint64_t vnFormatSignedArg(vnFormatParseState* state, vnFormatOutput* out, const void* value);
std::uint64_t vnFormatUnsignedArg(vnFormatParseState* state, vnFormatOutput* out, const void* value);

// Renders `value` under an already parsed `spec` at the output; returns the field length.
std::uint64_t vnFormatIntegerArg(vnFormatSpec& spec, vnFormatOutput& out, std::uint64_t value);

// Pads the `length` characters of content already written at the output to the
// spec's width; returns the field length.
std::uint64_t vnPadFormatField(const vnFormatSpec& spec, vnFormatOutput& out, std::uint64_t length);

// Writes sign, prefix, zero fill and digits at the output; returns their length.
std::uint64_t vnWriteNumberField(const vnFormatSpec& spec, vnFormatOutput& out, const char* digits,
                                 std::uint64_t digitCount, const char* prefix, std::uint64_t prefixLength);

// Writes the decimal digits of `value` (no NUL) into `buffer`, whose capacity
// must be at least 20; returns their number.
std::uint64_t vnFormatDecimal(char* buffer, std::uint64_t capacity, std::uint64_t value);

// Writes the decimal text of `value` cut to capacity - 1 characters and a NUL;
// returns the full digit count.
std::uint64_t vnFormatDecimalBounded(char* buffer, std::uint64_t capacity, std::uint64_t value);

// Copies at most capacity - 1 characters of `source` and a NUL (nothing when the
// capacity is 0); returns the full length of `source`.
std::uint64_t vnStrCopyBounded(char* destination, std::uint64_t capacity, const char* source);

// Convenience layer: formats texts (`const char*`) and integers into a bounded
// buffer without building the records by hand. Returns the full length.
//   char line[128];
//   vnFormatTo(line, sizeof line, "{} of {:>8}", name, count);
namespace vn_format_detail {

template <std::uint64_t N>
struct ArgPack {
    union Slot {
        std::int64_t s;
        std::uint64_t u;
        const char* text;
    };
    vnFormatArgEntry entries[N ? N : 1];
    std::uint8_t isInteger[N ? N : 1];
    Slot slots[N ? N : 1];

    template <typename T>
    void Add(std::uint64_t i, const T& value) {
        using D = std::decay_t<T>;
        static_assert(!std::is_same_v<D, bool> && !std::is_same_v<D, char>,
                      "bool and char arguments are not supported");
        if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
            slots[i].s = static_cast<std::int64_t>(value);
            entries[i] = {&slots[i].s, slots[i].s, vnFormatSignedArg};
            isInteger[i] = 1;
        } else if constexpr (std::is_integral_v<D>) {
            slots[i].u = static_cast<std::uint64_t>(value);
            const std::int64_t asInt = slots[i].u > static_cast<std::uint64_t>(INT64_MAX)
                                           ? INT64_MAX
                                           : static_cast<std::int64_t>(slots[i].u);
            entries[i] = {&slots[i].u, asInt, vnFormatUnsignedArg};
            isInteger[i] = 1;
        } else {
            static_assert(std::is_convertible_v<const T&, const char*>,
                          "argument must be a text or an integer");
            slots[i].text = value;
            entries[i] = {&slots[i].text, -1, vnFormatStringArg};
            isInteger[i] = 0;
        }
    }
};

}  // namespace vn_format_detail

template <typename... Args>
std::uint64_t vnFormatTo(char* buffer, std::uint64_t capacity, const char* format, const Args&... args) {
    constexpr std::uint64_t n = sizeof...(Args);
    vn_format_detail::ArgPack<n> pack;
    std::uint64_t i = 0;
    (pack.Add(i++, args), ...);
    (void)i;
    vnFormatParseState state{pack.isInteger, n, format, format, 0};
    vnFormatOutput out{pack.entries, n, buffer, capacity, 0};
    return vnFormatArgs(state, out);
}
