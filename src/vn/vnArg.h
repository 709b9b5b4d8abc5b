// vnArg: the command-line parser.
//
// A caller declares its options, commands and operands as an array of vnArg
// descriptors, each pointing at the variable that receives its value, and hands
// the array, the UTF-8 argument vector and a set of parse flags to vnArgParse,
// which returns a vnArgResult naming the outcome, the argument text concerned
// and the descriptor concerned. vnArgPrintResult (vnArgOutput.h) prints it.
//
//   static bool ParsePort(void* variable, uint64_t index, const char* text);
//   uint16_t port = 0;
//   bool verbose = false;
//   vnArg args[] = {
//       vnArgOption({"port"}, "p", &port, ParsePort, "u16", "Argument must be of type '{}'.", true, "Port"),
//       vnArgFlag({"verbose"}, "v", &verbose, "Talk more"),
//   };
//   uint32_t flags = 0;
//   vnArgResult r = vnArgParse(argc, argv, args, flags);
//   if (r.code != vnArgCode_Success) vnArgPrintResult(r, flags);
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

// Converts `text`, stores it at element `index` of `variable` and returns true,
// or returns false when the text is not a valid value.
using vnArgValueParser = bool (*)(void* variable, std::uint64_t index, const char* text);

// A descriptor keeps at most this many long and this many short names.
inline constexpr std::uint64_t vnArgMaxNames = 4;

// One descriptor. Kinds, decided from the fields:
//   text entry  maxCount 0: takes no argument, only adds its description to the help;
//   command     isCommand: matched by an undashed argument equal to a long name;
//               `variable` is the nested vnArg array, `maxCount` its length;
//   option      not a command, at least one name: a flag when `parser` is null
//               (`variable` is a bool), else a value option;
//   operand     not a command, no names, maxCount >= 1: takes undashed arguments by position.
//
// `isSet` and `count` point at the descriptor's own storage unless the declarer
// redirects them, so a descriptor is neither copied nor moved: build arrays of
// them in place from the factory functions below.
struct vnArg {
    std::uint64_t longNameCount;           // entries used in longNames; validation rejects more than 4
    std::uint64_t shortNameCount;          // entries used in shortNames; validation rejects more than 4
    const char* longNames[vnArgMaxNames];  // without dashes
    char shortNames[vnArgMaxNames][2];     // one character and a NUL each
    void* variable;
    std::uint64_t maxCount;  // values taken; 0 makes a text entry
    const char* typeName;    // the value placeholder, and the "{}" of valueErrorFormat
    bool isCommand;
    vnArgValueParser parser;       // null makes an option a flag
    const char* valueErrorFormat;  // "{}" format appended to the invalid-value message; "" for none
    bool required;
    const char* description;  // help text
    const char* valueName;    // placeholder name of the value; "" shows typeName
    bool isSetStorage;
    std::uint64_t countStorage;
    bool* isSet;           // was-given flag to update
    std::uint64_t* count;  // count of stored values to update

    // An empty text entry.
    vnArg();
    // Every field. Long names are stored in the order given, short names are the
    // characters of `shortNames` (null for none); beyond 4 only the count is kept,
    // and validation reports it.
    vnArg(std::initializer_list<const char*> longNames, const char* shortNames, void* variable,
          std::uint64_t maxCount, const char* typeName, bool isCommand, vnArgValueParser parser,
          const char* valueErrorFormat, bool required, const char* description, const char* valueName);

    vnArg(const vnArg&) = delete;
    vnArg& operator=(const vnArg&) = delete;
};

// Declaring helpers. Each returns the descriptor by value into its final place.
vnArg vnArgText(const char* description);
vnArg vnArgFlag(std::initializer_list<const char*> longNames, const char* shortNames, bool* variable,
                const char* description);
vnArg vnArgOption(std::initializer_list<const char*> longNames, const char* shortNames, void* variable,
                  vnArgValueParser parser, const char* typeName, const char* valueErrorFormat, bool required,
                  const char* description, const char* valueName = "", std::uint64_t maxCount = 1);
vnArg vnArgCommand(std::initializer_list<const char*> longNames, vnArg* nested, std::uint64_t nestedCount,
                   const char* description);
template <std::size_t N>
vnArg vnArgCommand(std::initializer_list<const char*> longNames, vnArg (&nested)[N],
                   const char* description) {
    return vnArgCommand(longNames, nested, N, description);
}
vnArg vnArgOperand(void* variable, vnArgValueParser parser, const char* typeName,
                   const char* valueErrorFormat, bool required, const char* description,
                   const char* valueName = "", std::uint64_t maxCount = 1);

// Result codes; 1 to 7 are errors of the declared array, 8 to 18 of the command line.
enum vnArgCode : std::uint32_t {
    vnArgCode_Success = 0,
    vnArgCode_ParamInvalidName = 1,
    vnArgCode_ParamCommandShortName = 2,
    vnArgCode_ParamSharedVariable = 3,
    vnArgCode_ParamCommandAndOperand = 4,
    vnArgCode_ParamRequiredAfterOptional = 5,
    vnArgCode_ParamTooManyLongNames = 6,
    vnArgCode_ParamTooManyShortNames = 7,
    vnArgCode_InvalidOption = 8,
    vnArgCode_InvalidCommand = 9,
    vnArgCode_ExtraOperand = 10,
    vnArgCode_TooManyValues = 11,
    vnArgCode_RepeatedOption = 12,
    vnArgCode_UnexpectedValue = 13,
    vnArgCode_InvalidValue = 14,
    vnArgCode_MissingValue = 15,
    vnArgCode_MissingAttachedValue = 16,
    vnArgCode_MissingRequiredOption = 17,
    vnArgCode_MissingRequiredOperand = 18,
};

// Parse flags.
enum vnArgFlag : std::uint32_t {
    vnArgFlag_IgnoreCaseShort = 0x01,
    vnArgFlag_IgnoreCaseLong = 0x02,      // long names, command names and the help words
    vnArgFlag_ShortOptions = 0x04,        // one dash names a one-character short option; set by validation
    vnArgFlag_NoEqualsValue = 0x08,       // values only as the next argument
    vnArgFlag_AttachedValuesOnly = 0x10,  // values only after '=' in the same argument
    vnArgFlag_NoProgramName = 0x20,       // argv[0] is already an argument
    vnArgFlag_NoHelp = 0x40,              // no help or usage detection
    // 0x80 is left to callers (not read by the parser).
    vnArgFlag_ShowEquals = 0x100,  // show '=' between names and value placeholder
};

// vnArgResult::flags.
enum vnArgResultFlag : std::uint32_t {
    vnArgResultFlag_Help = 0x1,
    vnArgResultFlag_Usage = 0x2,
};

// vnArgArraySummary bits of one descriptor array.
enum vnArgSummary : std::uint32_t {
    vnArgSummary_Options = 0x01,
    vnArgSummary_Commands = 0x02,
    vnArgSummary_Operands = 0x04,
    vnArgSummary_RequiredOption = 0x08,
    vnArgSummary_OptionalOperand = 0x10,
    vnArgSummary_RequiredOperand = 0x20,
};

// The outcome of a parse or a validation. On success `argument` and `arg` name
// the innermost command entered (both null when none).
struct vnArgResult {
    std::uint32_t code;
    std::uint32_t flags;   // vnArgResultFlag_*
    const char* argument;  // the argument text concerned, or null
    const vnArg* arg;      // the descriptor concerned, or null
};

// Kind tests.
bool vnArgHasNames(const vnArg& arg);
bool vnArgIsOption(const vnArg& arg);   // not a command, named
bool vnArgIsOperand(const vnArg& arg);  // not a command, unnamed, maxCount >= 1
bool vnArgIsFlag(const vnArg& arg);     // an option without a value parser

// The summary of one array (nested arrays have their own).
std::uint32_t vnArgArraySummary(const vnArg* args, std::uint64_t count);

// The whole parse. Values are stored as they are parsed; nothing is rolled back
// on error. `flags` may gain vnArgFlag_ShortOptions.
vnArgResult vnArgParse(int argc, const char* const* argv, vnArg* args, std::uint64_t count,
                       std::uint32_t& flags);
template <std::size_t N>
vnArgResult vnArgParse(int argc, const char* const* argv, vnArg (&args)[N], std::uint32_t& flags) {
    return vnArgParse(argc, argv, args, N, flags);
}

// Checks one array and, recursively, its commands' arrays.
vnArgResult vnArgValidate(vnArg* args, std::uint64_t count, std::uint32_t& flags, std::uint32_t& summary);

// Clears value counts, was-given flags and flag bools of the whole tree.
void vnArgReset(vnArg* args, std::uint64_t count);

// 0 when the command line is no help request; 1 help, 2 usage, already printed.
std::uint32_t vnArgDetectHelp(int argc, const char* const* argv, vnArg* args, std::uint64_t count,
                              std::uint32_t flags, std::uint32_t summary);

// The descriptor that `argument` addresses, or null; `value` gets the text after '=' or null.
vnArg* vnArgFind(vnArg* args, std::uint64_t count, std::uint32_t flags, const char* argument,
                 const char** value);

// Length of the name of `arg` that `text` (the argument after its dashes) begins
// with, 0 when none. A name only counts when the text ends after it or, unless
// vnArgFlag_NoEqualsValue is set, continues with '='.
std::uint64_t vnArgMatchName(const vnArg& arg, const char* text, bool wantShort, std::uint32_t flags);

// Stores one value (null for a flag); 0 or a result code.
std::uint32_t vnArgStoreValue(vnArg& arg, const char* value);

// False when a descriptor of `nested` (or of an array nested below it), other
// than `arg` itself, has the same non-null variable as `arg`.
bool vnArgCheckSharedVariable(const vnArg& arg, const vnArg* nested, std::uint64_t count);
