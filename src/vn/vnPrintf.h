// The printf engine: reads a printf-style format with the Microsoft length
// modifiers and writes the result into a character sink, one conversion at a
// time. It never allocates.
//
// Differences from the C library worth knowing at the call site:
//   - 'l' (and 'w') are 32 bits; pass 64-bit values with "ll", "I64", "z",
//     "j" or "t".
//   - 'h' and 'hh' narrow o, u, x and X but not d and i.
//   - Floating-point values print from their shortest round-trip digits
//     (at most 17 significant digits, then zeros), rounded half away from
//     zero; NaN and infinity print as "nan", "nan(snan)", "nan(ind)", "inf".
//   - "%p" is 16 zero-filled hex digits; '#' gives "0x" even for zero; "%c"
//     ignores the width; "%S", "%ls" and "%C" above 255 print a placeholder.
//   - "%n" and positional arguments ("%1$d") are refused: the call returns 87.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "vn/vnOutput.h"

// Flags of a conversion.
inline constexpr std::uint8_t vnPrintfFlag_Left = 0x01;       // '-'
inline constexpr std::uint8_t vnPrintfFlag_Plus = 0x02;       // '+'
inline constexpr std::uint8_t vnPrintfFlag_Zero = 0x04;       // '0'
inline constexpr std::uint8_t vnPrintfFlag_Space = 0x08;      // ' '
inline constexpr std::uint8_t vnPrintfFlag_Alternate = 0x10;  // '#'

// Length modifiers.
inline constexpr std::uint32_t vnPrintfLength_None = 0;
inline constexpr std::uint32_t vnPrintfLength_h = 1;
inline constexpr std::uint32_t vnPrintfLength_l = 2;  // also 'w'
inline constexpr std::uint32_t vnPrintfLength_ll = 3;
inline constexpr std::uint32_t vnPrintfLength_L = 4;
inline constexpr std::uint32_t vnPrintfLength_I = 6;
inline constexpr std::uint32_t vnPrintfLength_I32 = 7;
inline constexpr std::uint32_t vnPrintfLength_I64 = 8;
inline constexpr std::uint32_t vnPrintfLength_q = 9;
inline constexpr std::uint32_t vnPrintfLength_hh = 10;
inline constexpr std::uint32_t vnPrintfLength_z = 11;
inline constexpr std::uint32_t vnPrintfLength_j = 12;
inline constexpr std::uint32_t vnPrintfLength_t = 13;

// How a conversion's argument is read.
inline constexpr std::uint32_t vnPrintfArg_Int8 = 1;  // hh (and c): 32-bit signed, 8-bit value for o u x X
inline constexpr std::uint32_t vnPrintfArg_WideChar = 2;     // C: 32-bit signed
inline constexpr std::uint32_t vnPrintfArg_Int16 = 3;        // h: 32-bit signed, 16-bit value
inline constexpr std::uint32_t vnPrintfArg_Int = 4;          // no modifier: 32-bit signed
inline constexpr std::uint32_t vnPrintfArg_Long = 5;         // l, w: 32-bit signed
inline constexpr std::uint32_t vnPrintfArg_LongLong = 6;     // ll, q: 64-bit
inline constexpr std::uint32_t vnPrintfArg_Int32 = 7;        // I32: 32-bit signed
inline constexpr std::uint32_t vnPrintfArg_Int64 = 8;        // I64: 64-bit
inline constexpr std::uint32_t vnPrintfArg_IntMax = 9;       // j: 64-bit
inline constexpr std::uint32_t vnPrintfArg_Double = 10;      // a A e E f F g G
inline constexpr std::uint32_t vnPrintfArg_String = 11;      // s: pointer
inline constexpr std::uint32_t vnPrintfArg_WideString = 12;  // S: pointer
inline constexpr std::uint32_t vnPrintfArg_Pointer = 13;     // p: 64-bit
inline constexpr std::uint32_t vnPrintfArg_PtrDiff = 14;     // t: 64-bit
inline constexpr std::uint32_t vnPrintfArg_Size = 15;        // I, z: 64-bit

inline constexpr std::uint32_t vnPrintfInvalidFormat = 87;

// One conversion. width and precision: -1 none, -2 taken from the arguments.
struct vnPrintfSpec {
    std::int32_t width;
    std::int32_t precision;
    char conversion;
    std::uint32_t argKind;
    std::uint32_t lengthModifier;
    std::uint8_t flags;
};

// Formats `format` with the arguments in `args` into `out`. Returns 0 when the
// whole format was processed, 87 when it is invalid (what came before the
// error stays written). A null or empty format writes nothing and returns 0.
// `reserved` has no effect; pass 0. `args` is read as the format says; a
// mismatch between format and arguments is the caller's fault.
std::uint32_t vnVPrintf(const char* format, va_list args, std::uint32_t reserved, vnBaseOutput<char>& out);

// vnVPrintf with the arguments given in place.
std::uint32_t vnPrintf(vnBaseOutput<char>& out, const char* format, ...);

// Writes one conversion whose argument is `argument`: integers in their 64
// bits (32-bit kinds sign-extended), a double as its bit pattern, a pointer
// as its address. A width or precision of -2 is treated as none.
void vnPrintfConvert(const vnPrintfSpec& spec, std::uint64_t argument, vnBaseOutput<char>& out);
