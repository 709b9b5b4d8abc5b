#pragma once

// IPv4 and IPv6 address text with optional brackets, port, CIDR mask and zone suffix, parsed into
// eight 16-bit groups and printed back. The TLS certificate checks compare host names and
// certificate IP entries through it as 128-bit values.

#include <cstddef>
#include <cstdint>
#include <string>

namespace hyv {

struct IpAddress {
    uint16_t groups[8];  // most significant group first, each a plain number
    uint16_t port;
    uint32_t mask;   // CIDR prefix length
    uint32_t flags;  // IpAddressFlag bits
};

enum IpAddressFlag : uint32_t {
    kIpAddressHasPort = 1,
    kIpAddressHasMask = 2,
    kIpAddressEmbeddedIpv4 = 4,  // groups 6 and 7 were written in dotted form inside IPv6 text
    kIpAddressPlainIpv4 = 8,     // a dotted IPv4 address, held in groups 0 and 1
};

// The longest text the parser scans.
inline constexpr std::size_t kIpAddressMaxTextLength = 66;

// What the diagnostic hook receives for each problem the parser finds.
struct IpAddressDiagnostic {
    const char* message;
    const char* input;
    uint32_t position;  // index of the character being scanned, or the length at the end
};
using IpAddressDiagnosticHook = void (*)(int32_t code, const IpAddressDiagnostic& diagnostic, void* user);

// Parses at most `length` characters of `text`, stopping early at a NUL. On failure `*out` is only
// partly filled and must not be used. Problems are not reported.
bool IpAddressParse(const char* text, std::size_t length, IpAddress* out);

// The same parse, reporting each problem to `hook` (which may be null) before it gives up.
bool IpAddressParseWithHook(const char* text, std::size_t length, IpAddress* out,
                            IpAddressDiagnosticHook hook, void* user);

// Prints the address into `buffer` and returns the number of characters written (without the NUL),
// or 0 on failure, in which case the buffer holds an empty text. A plain IPv4 address is cut to fit;
// IPv6 text that does not fit fails.
std::size_t IpAddressFormat(const IpAddress* address, char* buffer, std::size_t size);

// The printed form, or empty text when it cannot be printed.
std::string IpAddressToText(const IpAddress& address);

}  // namespace hyv
