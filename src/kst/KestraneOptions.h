// The command line: six long options, their value parsers, and the verdict
// that ends a refused start with 4002 or 4004.
//
//   kst --pid 4242 --process_path /opt/game/bin/game --program_id ABCD
//       --program_version 7 --login_address login.example --login_port 1119
//
// An option is one or two dashes and its name, with its value as the next
// argument or after '='. `login_port` may be left out (0 means the default
// port when connecting).
#pragma once

#include <cstdint>
#include <string>

namespace kst {

struct KestraneOptions {
    int32_t pid = -1;
    std::string process_path;
    std::string program_id;
    uint32_t program_version = 0;
    std::string login_address;
    uint16_t login_port = 0;

    // 0 when the options are usable; 4004 when the parser refused the command
    // line (its message printed on the standard error); 4002 when pid or
    // process_path is missing, which is also how a help or usage request ends.
    uint32_t Parse(int argc, const char* const* argv);
};

// Value parsers in the shape the parser expects (target, occurrence, text).
// Numbers: the target is set to 0 first; an empty text gives 0; leading
// blanks, one sign and decimal digits up to the end of the text; out of range
// is refused, and for unsigned types "-" only with the value 0.
bool ParseInt32Option(void* target, uint64_t index, const char* text);
bool ParseUInt32Option(void* target, uint64_t index, const char* text);
bool ParseUInt16Option(void* target, uint64_t index, const char* text);
// Keeps the text's address in a `const char*` slot; always accepts.
bool ParseStringOption(void* target, uint64_t index, const char* text);

}  // namespace kst
