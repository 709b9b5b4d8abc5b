// What the command-line parser writes: the message of every result code, the
// help and usage texts with their layout and wrapping, and the output object
// that sends help to the standard output and messages to the standard error
// and the debugger.
#pragma once

#include <cstdint>

#include "vn/vnArg.h"

// The parser's output. Help and usage go through Print, result messages
// through PrintError.
class vnArgOutput {
public:
    // Writes `text` to the standard output unchanged.
    virtual void Print(const char* text);
    // Writes `text` to the standard error, then to the debugger (vnOutputDebugStringUtf8).
    virtual void PrintError(const char* text);

    std::uint64_t lineWidth = 80;
};

// The process-wide output object (line width 80 unless changed).
vnArgOutput& vnArgGetOutput();

// Test seam: routes every text of the parser through `output` (null restores the
// process-wide object); returns the previous override, or null.
vnArgOutput* vnArgSetOutput(vnArgOutput* output);

// Prints the message of `result` (also "Success\n" for code 0) through PrintError;
// `flags` are the parse flags as they stood after the parse.
void vnArgPrintResult(const vnArgResult& result, std::uint32_t flags);

// Prints the help (true) or usage (false) text of an array through Print.
void vnArgPrintHelp(bool help, const char* programName, const char* const* commandWords,
                    std::uint64_t wordCount, const vnArg* args, std::uint64_t count, std::uint32_t flags,
                    std::uint32_t summary);

// Sends a UTF-8 text to the debugger output as UTF-16, in pieces of at most
// 1023 bytes that never split a multi-byte sequence.
void vnOutputDebugStringUtf8(const char* text);

// Forms of vnArgFormatOptionNames.
enum vnArgNameMode : std::uint32_t {
    vnArgNameMode_Help = 0,
    vnArgNameMode_Usage = 1,
    vnArgNameMode_Message = 2,
};

// Building blocks. Each writes into a caller's buffer, cut to capacity - 1
// characters and a NUL, and returns the number of characters stored.

// The quoted description of a descriptor (names, or "<value>" for an operand).
std::uint64_t vnArgDescribe(char* buffer, std::uint64_t capacity, const vnArg* arg, std::uint32_t flags);
// An option's names in help, usage or message form, last stored name first.
// `anyShort` (help form): some option of the array has a short name.
std::uint64_t vnArgFormatOptionNames(char* buffer, std::uint64_t capacity, const vnArg& arg,
                                     std::uint32_t mode, std::uint32_t flags, bool anyShort);
// A command's long names, joined by ", " (help form) or "|".
std::uint64_t vnArgFormatCommandNames(char* buffer, std::uint64_t capacity, const vnArg& arg,
                                      std::uint32_t mode);
// `text` (or "{null}"), then "\"\n".
std::uint64_t vnArgWriteQuotedEnd(char* buffer, std::uint64_t capacity, const char* text);
// " by argument \"text\"", or "." for a null text.
std::uint64_t vnArgFormatByArgument(char* buffer, std::uint64_t capacity, const char* text);

// The state of one help or usage print.
struct vnArgHelpContext {
    bool help;  // help (true) or usage (false)
    vnArgOutput* output;
    const char* programName;
    const char* commandWords[8];
    std::uint64_t wordCount;
    std::uint32_t flags;
    std::uint32_t summary;
    bool anyShort;
    std::uint64_t lineWidth;  // clamped to 20..120
    const vnArg* const* sorted;
    std::uint64_t count;
};

void vnArgPrintUsage(vnArgHelpContext& context);
void vnArgPrintHelpUsageLine(vnArgHelpContext& context);
void vnArgPrintSections(vnArgHelpContext& context);
void vnArgPrintHelpEntry(vnArgHelpContext& context, const char* label, std::uint64_t longest,
                         const char* description);
void vnArgPrintWrapped(vnArgHelpContext& context, const char* text, std::uint64_t indent,
                       std::uint64_t extra);
// Writes " " and `text` through Print.
void vnArgPrintSpaced(vnArgHelpContext& context, const char* text);
