/*
 * Turns an argument vector into stored values by walking it against a tree of descriptors. A parse
 * validates the tree, clears earlier results, looks for a help request, then matches each argument
 * in the current array and stores its value; entering a command makes its nested array the current
 * one. Matching, storing and the final check for required entries share the value count reached
 * through each descriptor. Validation has to run first, because it also turns on the short-option
 * flag that help detection and matching read.
 */
#include "vn/vnArg.h"

#include <cstring>

#include "vn/vnArgOutput.h"

namespace {

using u64 = std::uint64_t;
using u32 = std::uint32_t;

// The constructor keeps the declared count even above 4, so loops over the names use this clamped
// count to stay inside the array.
inline u64 LongCount(const vnArg& a) {
    return a.longNameCount < vnArgMaxNames ? a.longNameCount : vnArgMaxNames;
}
inline u64 ShortCount(const vnArg& a) {
    return a.shortNameCount < vnArgMaxNames ? a.shortNameCount : vnArgMaxNames;
}

// Folds A to Z alone and independently of the locale, so the bytes of multi-byte UTF-8 characters
// compare unchanged.
inline char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `text` begins with `prefix`, ASCII letter case ignored when asked.
bool StartsWith(const char* text, const char* prefix, bool ignoreCase) {
    // The prefix drives the loop, so an empty prefix matches any text, and a text that ends early
    // fails before anything past its NUL is read.
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (*text == '\0') return false;
        if (ignoreCase ? FoldAscii(*text) != FoldAscii(*prefix) : *text != *prefix) return false;
    }
    return true;
}

bool EqualsWord(const char* text, const char* word, bool ignoreCase) {
    // Indexing at the word's length is valid only because the prefix test has already shown that
    // the text is at least that long.
    return StartsWith(text, word, ignoreCase) && text[std::strlen(word)] == '\0';
}

// Replaces null with "" so that stored descriptor texts can be read without a null test.
inline const char* Text(const char* s) { return s != nullptr ? s : ""; }

// Valid only for a command, whose variable field holds its nested array; for other kinds the same
// field is a value destination.
inline const vnArg* Nested(const vnArg& command) { return static_cast<const vnArg*>(command.variable); }
inline vnArg* Nested(vnArg& command) { return static_cast<vnArg*>(command.variable); }

vnArgResult Result(u32 code, const char* argument, const vnArg* arg) {
    return vnArgResult{code, 0, argument, arg};
}

// True when some descriptor of the array (or of any array nested below it),
// other than `except`, has the variable `variable`.
bool TreeHasVariable(const void* variable, const vnArg* args, u64 count, const vnArg* except) {
    for (u64 i = 0; i < count; ++i) {
        const vnArg& d = args[i];
        // A command's own variable, its nested array pointer, is compared as well, so one nested
        // array used by two commands counts as shared.
        if (&d != except && d.variable == variable) return true;
        if (d.isCommand && d.variable != nullptr &&
            TreeHasVariable(variable, Nested(d), d.maxCount, except)) {
            return true;
        }
    }
    return false;
}

// The first argument index of the walk.
inline int FirstArgument(u32 flags) { return (flags & vnArgFlag_NoProgramName) ? 0 : 1; }

// A null entry in the vector is treated as an empty argument.
inline const char* ArgAt(const char* const* argv, int i) { return argv[i] != nullptr ? argv[i] : ""; }

}  // namespace

// The was-given flag and the count start out pointing into this same object, so a bytewise copy
// would go on updating the original.
vnArg::vnArg()
    : longNameCount(0),
      shortNameCount(0),
      longNames{nullptr, nullptr, nullptr, nullptr},
      shortNames{},
      variable(nullptr),
      maxCount(0),
      typeName(""),
      isCommand(false),
      parser(nullptr),
      valueErrorFormat(""),
      required(false),
      description(""),
      valueName(""),
      isSetStorage(false),
      countStorage(0),
      isSet(&isSetStorage),
      count(&countStorage) {}

// Delegating to the default constructor first sets up the two self-pointers and clears the name
// slots that the lists do not fill.
vnArg::vnArg(std::initializer_list<const char*> longNamesList, const char* shortNamesText, void* variable_,
             std::uint64_t maxCount_, const char* typeName_, bool isCommand_, vnArgValueParser parser_,
             const char* valueErrorFormat_, bool required_, const char* description_, const char* valueName_)
    : vnArg() {
    // The full count is kept while the loop stores at most four names; five names leave 5 here,
    // which validation then reports.
    longNameCount = longNamesList.size();
    u64 i = 0;
    for (const char* name : longNamesList) {
        if (i == vnArgMaxNames) break;
        longNames[i++] = name;
    }
    const u64 shortLength = shortNamesText != nullptr ? std::strlen(shortNamesText) : 0;
    // Same rule as for long names: "abcde" gives a count of 5 and stores a to d.
    shortNameCount = shortLength;
    for (i = 0; i < shortLength && i < vnArgMaxNames; ++i) {
        shortNames[i][0] = shortNamesText[i];
        shortNames[i][1] = '\0';
    }
    variable = variable_;
    maxCount = maxCount_;
    typeName = Text(typeName_);
    isCommand = isCommand_;
    parser = parser_;
    valueErrorFormat = Text(valueErrorFormat_);
    required = required_;
    description = Text(description_);
    valueName = Text(valueName_);
}

// With no names and a maximum of 0 this takes no argument, so matching passes over it.
vnArg vnArgText(const char* description) {
    return vnArg({}, nullptr, nullptr, 0, "", false, nullptr, "", false, description, "");
}

vnArg vnArgFlag(std::initializer_list<const char*> longNames, const char* shortNames, bool* variable,
                const char* description) {
    // The null parser makes it a flag, and the maximum of 1 makes a second use on the line a
    // repeated-option error.
    return vnArg(longNames, shortNames, variable, 1, "", false, nullptr, "", false, description, "");
}

vnArg vnArgOption(std::initializer_list<const char*> longNames, const char* shortNames, void* variable,
                  vnArgValueParser parser, const char* typeName, const char* valueErrorFormat, bool required,
                  const char* description, const char* valueName, std::uint64_t maxCount) {
    // The parser must not be null here: the option would then count as a flag, and storing would
    // write a bool through the variable.
    return vnArg(longNames, shortNames, variable, maxCount, typeName, false, parser, valueErrorFormat,
                 required, description, valueName);
}

vnArg vnArgCommand(std::initializer_list<const char*> longNames, vnArg* nested, std::uint64_t nestedCount,
                   const char* description) {
    // The nested array travels in the variable field and its length in the maximum count. No short
    // names are passed, since validation refuses them on a command.
    return vnArg(longNames, nullptr, nested, nestedCount, "", true, nullptr, "", false, description, "");
}

vnArg vnArgOperand(void* variable, vnArgValueParser parser, const char* typeName,
                   const char* valueErrorFormat, bool required, const char* description,
                   const char* valueName, std::uint64_t maxCount) {
    // The maximum must be at least 1, because an unnamed entry with 0 is a text entry.
    return vnArg({}, nullptr, variable, maxCount, typeName, false, parser, valueErrorFormat, required,
                 description, valueName);
}

// The kind tests look at the declared counts, not at the name contents.
bool vnArgHasNames(const vnArg& arg) { return arg.longNameCount != 0 || arg.shortNameCount != 0; }
bool vnArgIsOption(const vnArg& arg) { return !arg.isCommand && vnArgHasNames(arg); }
bool vnArgIsOperand(const vnArg& arg) { return !arg.isCommand && !vnArgHasNames(arg) && arg.maxCount != 0; }
bool vnArgIsFlag(const vnArg& arg) { return vnArgIsOption(arg) && arg.parser == nullptr; }

std::uint32_t vnArgArraySummary(const vnArg* args, std::uint64_t count) {
    u32 summary = 0;
    for (u64 i = 0; i < count; ++i) {
        // Text entries fall through all three branches and add no bit. Nested arrays are not
        // entered, so the bits describe one level.
        const vnArg& d = args[i];
        if (d.isCommand) {
            summary |= vnArgSummary_Commands;
        } else if (vnArgHasNames(d)) {
            summary |= vnArgSummary_Options;
            if (d.required) summary |= vnArgSummary_RequiredOption;
        } else if (d.maxCount != 0) {
            summary |= vnArgSummary_Operands;
            summary |= d.required ? vnArgSummary_RequiredOperand : vnArgSummary_OptionalOperand;
        }
    }
    return summary;
}

bool vnArgCheckSharedVariable(const vnArg& arg, const vnArg* nested, std::uint64_t count) {
    // Descriptors without a variable (text entries, flags nobody reads) share nothing.
    if (arg.variable == nullptr) return true;
    // The tree search reports a hit, so its answer is inverted: true means nothing is shared.
    return !TreeHasVariable(arg.variable, nested, count, &arg);
}

// Stops at the first error found. Within one entry the order is name counts, shared variables,
// kind rules with any nested array, then the characters of the names, so an error inside a
// command's array is reported before a bad name of the command itself.
vnArgResult vnArgValidate(vnArg* args, std::uint64_t count, std::uint32_t& flags, std::uint32_t& summary) {
    summary = 0;
    const vnArg* lastCommand = nullptr;
    for (u64 i = 0; i < count; ++i) {
        vnArg& d = args[i];
        if (d.longNameCount > vnArgMaxNames)
            return Result(vnArgCode_ParamTooManyLongNames, d.longNames[0], &d);
        if (d.shortNameCount > vnArgMaxNames) {
            return Result(vnArgCode_ParamTooManyShortNames, d.shortNames[0], &d);
        }

        // Compares the entry with its siblings and with everything nested below them. Two sibling
        // commands may still use one variable inside their arrays, since the parse enters one of
        // them and does not come back up.
        if (d.maxCount != 0 && d.variable != nullptr) {
            for (u64 j = 0; j < count; ++j) {
                if (j == i) continue;
                const vnArg& other = args[j];
                if (other.variable == d.variable) return Result(vnArgCode_ParamSharedVariable, nullptr, &d);
                if (other.isCommand && other.variable != nullptr &&
                    !vnArgCheckSharedVariable(d, Nested(other), other.maxCount)) {
                    return Result(vnArgCode_ParamSharedVariable, nullptr, &d);
                }
            }
        }

        const u64 shortCount = ShortCount(d);
        if (d.isCommand) {
            // Commands and operands both take undashed arguments, so one array cannot hold both.
            // Whichever comes first, the result names a command: this one here, the last one seen
            // in the operand branch.
            if (summary & vnArgSummary_Operands) return Result(vnArgCode_ParamCommandAndOperand, nullptr, &d);
            summary |= vnArgSummary_Commands;
            lastCommand = &d;
            if (shortCount != 0) {
                return Result(vnArgCode_ParamCommandShortName, d.shortNames[shortCount - 1], &d);
            }
            if (d.variable != nullptr && d.maxCount != 0) {
                u32 nestedSummary = 0;
                // The nested array gets its own summary but shares the flags, so a short name at
                // any depth affects the whole command line.
                const vnArgResult r = vnArgValidate(Nested(d), d.maxCount, flags, nestedSummary);
                if (r.code != vnArgCode_Success) return r;
            }
        } else if (vnArgHasNames(d)) {
            summary |= vnArgSummary_Options;
            if (d.required) summary |= vnArgSummary_RequiredOption;
            // This changes how a single dash is read. Without it "-port" can match the long name
            // port; with it "-port" is looked up as a short name and fails, because more than one
            // character follows the dash.
            if (shortCount != 0) flags |= vnArgFlag_ShortOptions;
        } else if (d.maxCount != 0) {
            if (summary & vnArgSummary_Commands)
                return Result(vnArgCode_ParamCommandAndOperand, nullptr, lastCommand);
            summary |= vnArgSummary_Operands;
            // Operands fill in declared order, so a required one behind an optional one would get
            // its value only after the optional one was full.
            if (!d.required) {
                summary |= vnArgSummary_OptionalOperand;
            } else if (summary & vnArgSummary_OptionalOperand) {
                return Result(vnArgCode_ParamRequiredAfterOptional, nullptr, &d);
            } else {
                summary |= vnArgSummary_RequiredOperand;
            }
        }

        // An empty name would match with length 0, which means no match, and a leading dash would
        // be confused with the dashes stripped from the argument. Names are tested from last to
        // first, so the last bad one is reported.
        for (u64 k = LongCount(d); k-- > 0;) {
            const char* name = d.longNames[k];
            if (name == nullptr || name[0] == '\0' || name[0] == '-' ||
                std::strpbrk(name, " \t\r\n") != nullptr) {
                return Result(vnArgCode_ParamInvalidName, name, &d);
            }
        }
        for (u64 k = shortCount; k-- > 0;) {
            const char c = d.shortNames[k][0];
            // Bytes of 0x80 and above are refused whether char is signed or not: they are either
            // negative or greater than 0x7E.
            if (c < 0x20 || c > 0x7E || c == '-' || c == ' ')
                return Result(vnArgCode_ParamInvalidName, d.shortNames[k], &d);
        }
    }
    return Result(vnArgCode_Success, nullptr, nullptr);
}

// Makes a second parse with the same descriptors possible; old counts would otherwise turn its
// first values into repeats. Variables of value options are left alone, so defaults set by the
// caller survive, while a flag's bool becomes false whatever it held.
void vnArgReset(vnArg* args, std::uint64_t count) {
    for (u64 i = 0; i < count; ++i) {
        vnArg& d = args[i];
        if (d.count != nullptr) *d.count = 0;
        if (d.isSet != nullptr) *d.isSet = false;
        if (vnArgIsFlag(d) && d.maxCount >= 1 && d.variable != nullptr)
            *static_cast<bool*>(d.variable) = false;
        if (d.isCommand && d.variable != nullptr) vnArgReset(Nested(d), d.maxCount);
    }
}

std::uint64_t vnArgMatchName(const vnArg& arg, const char* text, bool wantShort, std::uint32_t flags) {
    // The name must be the whole text or be followed by the '=' of a value.
    const bool equalsAllowed = (flags & vnArgFlag_NoEqualsValue) == 0;
    // For the name port, "port" and "port=80" end properly at length 4, but "ports" does not.
    auto endsAt = [&](u64 length) { return text[length] == '\0' || (equalsAllowed && text[length] == '='); };
    if (wantShort) {
        // The empty text is ruled out first, because the end test reads the character after the
        // name.
        if (text[0] == '\0' || !endsAt(1)) return 0;
        const bool fold = (flags & vnArgFlag_IgnoreCaseShort) != 0;
        for (u64 i = 0; i < ShortCount(arg); ++i) {
            const char c = arg.shortNames[i][0];
            if (fold ? FoldAscii(c) == FoldAscii(text[0]) : c == text[0]) return 1;
        }
        return 0;
    }
    const bool fold = (flags & vnArgFlag_IgnoreCaseLong) != 0;
    for (u64 i = 0; i < LongCount(arg); ++i) {
        const char* name = arg.longNames[i];
        if (name == nullptr || name[0] == '\0') return 0;
        if (StartsWith(text, name, fold)) {
            const u64 length = std::strlen(name);
            // A name that is only a prefix does not end the search: with the names out and output,
            // "output" fails the end test at 3 and goes on to match with 6.
            if (endsAt(length)) return length;
        }
    }
    return 0;
}

// Picks the descriptor for one argument of the current array. Two dashes select long names, one
// dash selects short or long names depending on the flags, and no dash selects commands or
// operands. The counts decide between entries with equal names and between operands, so the answer
// changes as values are stored.
vnArg* vnArgFind(vnArg* args, std::uint64_t count, std::uint32_t flags, const char* argument,
                 const char** value) {
    *value = nullptr;
    bool dashed = false;
    bool wantShort = false;
    const char* rest = argument;
    // Both dashes are tested first, since the single-dash test would match them too. A bare "-" or
    // "--" leaves an empty name that matches nothing, so neither acts as an operand or an
    // end-of-options mark.
    if (argument[0] == '-' && argument[1] == '-') {
        dashed = true;
        rest = argument + 2;
    } else if (argument[0] == '-') {
        dashed = true;
        rest = argument + 1;
        wantShort = (flags & vnArgFlag_ShortOptions) != 0;
    }

    vnArg* positional = nullptr;
    vnArg* full = nullptr;
    const char* fullValue = nullptr;
    for (u64 i = 0; i < count; ++i) {
        vnArg& d = args[i];
        if (d.isCommand) {
            if (dashed) continue;
        } else if (vnArgHasNames(d)) {
            if (!dashed) continue;
        } else {
            // Remembers the first operand with room left, so one with a maximum of 2 takes two
            // arguments before the next operand gets any.
            if (positional == nullptr && d.maxCount >= 1 && *d.count < d.maxCount) positional = &d;
            continue;
        }
        const u64 length = vnArgMatchName(d, rest, wantShort, flags);
        if (length == 0) continue;
        const char* valueText = nullptr;
        // A command takes no value: "build=1" passes the name match for build but is dropped below
        // because text is left over.
        if (!d.isCommand && (flags & vnArgFlag_NoEqualsValue) == 0 && rest[length] == '=') {
            valueText = rest + length + 1;
        } else if (rest[length] != '\0') {
            continue;
        }
        if (d.isCommand) return &d;
        if (*d.count < d.maxCount) {
            *value = valueText;
            return &d;
        }
        // Full: another descriptor with the same name may still take the value.
        full = &d;
        fullValue = valueText;
    }
    // Returning the full descriptor instead of null lets the store step report a repeat or too
    // many values rather than an unknown option.
    if (full != nullptr) {
        *value = fullValue;
        return full;
    }
    // An unmatched dashed argument is not offered to operands, so "-5" is an invalid option unless
    // an option bears that name.
    if (dashed) return nullptr;
    return positional;
}

// The count serves both as the limit and as the element index given to the parser. It grows only
// after the parser accepts, so a refused value leaves the count and the was-given flag as they
// were.
std::uint32_t vnArgStoreValue(vnArg& arg, const char* value) {
    if (*arg.count < arg.maxCount) {
        if (arg.parser == nullptr) {
            if (arg.variable != nullptr) *static_cast<bool*>(arg.variable) = true;
        } else if (!arg.parser(arg.variable, *arg.count, value)) {
            return vnArgCode_InvalidValue;
        }
        *arg.isSet = true;
        ++*arg.count;
        return vnArgCode_Success;
    }
    // A second value for a maximum of 1 is a repeated option; a third for a maximum of 2 is too
    // many values. Unnamed entries report an extra operand instead.
    const u32 r = arg.maxCount < 2 ? vnArgCode_RepeatedOption : vnArgCode_TooManyValues;
    if (arg.isCommand || vnArgHasNames(arg)) return r;
    return arg.maxCount != 0 ? vnArgCode_ExtraOperand : r;
}

// Looks for a help word in the first argument only: "--help build" prints the help of build, while
// "build --help" is left to the normal parse.
std::uint32_t vnArgDetectHelp(int argc, const char* const* argv, vnArg* args, std::uint64_t count,
                              std::uint32_t flags, std::uint32_t summary) {
    const int first = FirstArgument(flags);
    // An empty command line is no help request and goes on to the check for required entries.
    if (argv == nullptr || argc <= first) return 0;
    const char* word = ArgAt(argv, first);
    const bool fold = (flags & vnArgFlag_IgnoreCaseLong) != 0;
    u32 request = 0;
    if (std::strcmp(word, "-?") == 0) {
        request = 1;
    } else if (EqualsWord(word, "--help", fold)) {
        request = 1;
    } else if (EqualsWord(word, "--usage", fold)) {
        request = 2;
    } else if ((summary & vnArgSummary_Commands) && EqualsWord(word, "help", fold)) {
        // The bare word counts only where commands exist; elsewhere it may be an operand. It is
        // tested before matching, so it takes precedence over a declared command of that name.
        request = 1;
    } else if ((flags & vnArgFlag_ShortOptions) == 0 && EqualsWord(word, "-help", fold)) {
        // The single-dash words are dropped once short options are on, as one dash then introduces
        // a one-character name.
        request = 1;
    } else if ((flags & vnArgFlag_ShortOptions) == 0 && EqualsWord(word, "-usage", fold)) {
        request = 2;
    }
    if (request == 0) return 0;

    const char* program = "program";
    if ((flags & vnArgFlag_NoProgramName) == 0 && argc >= 1 && ArgAt(argv, 0)[0] != '\0') {
        program = ArgAt(argv, 0);
        // Keeps what follows the last slash or backslash, so "/opt/bin/tool" becomes "tool".
        for (const char* p = program; *p != '\0'; ++p) {
            if (*p == '/' || *p == '\\') program = p + 1;
        }
    }

    constexpr u64 kMaxCommandWords = 8;
    const char* words[kMaxCommandWords];
    u64 wordCount = 0;
    vnArg* current = args;
    u64 currentCount = count;
    u32 currentSummary = summary;
    // Follows the words after the help word down the command tree and stops at the first that is
    // not a command, so help is printed for the deepest array reached. At most eight words are
    // followed, the size of the array above.
    for (int i = first + 1; i < argc && wordCount < kMaxCommandWords; ++i) {
        const char* value = nullptr;
        vnArg* found = vnArgFind(current, currentCount, flags, ArgAt(argv, i), &value);
        if (found == nullptr || !found->isCommand) break;
        words[wordCount++] = ArgAt(argv, i);
        current = Nested(*found);
        // A command without a nested array gives a count of 0, which keeps the null pointer from
        // being read.
        currentCount = found->variable != nullptr ? found->maxCount : 0;
        currentSummary = vnArgArraySummary(current, currentCount);
        if ((currentSummary & vnArgSummary_Commands) == 0) break;
    }

    vnArgPrintHelp(request == 1, program, words, wordCount, current, currentCount, flags, currentSummary);
    return request;
}

vnArgResult vnArgParse(int argc, const char* const* argv, vnArg* args, std::uint64_t count,
                       std::uint32_t& flags) {
    u32 summary = 0;
    vnArgResult result = vnArgValidate(args, count, flags, summary);
    if (result.code != vnArgCode_Success) return result;

    // Runs after validation, so a rejected descriptor array leaves the caller's variables and
    // counts untouched.
    vnArgReset(args, count);

    if ((flags & vnArgFlag_NoHelp) == 0) {
        const u32 request = vnArgDetectHelp(argc, argv, args, count, flags, summary);
        if (request != 0) {
            // Help also returns success, with no values stored and no required entries checked, so
            // a caller must look at the result flags before it goes on.
            return vnArgResult{vnArgCode_Success, request == 1 ? vnArgResultFlag_Help : vnArgResultFlag_Usage,
                               nullptr, nullptr};
        }
    }

    vnArg* current = args;
    u64 currentCount = count;
    u32 currentSummary = summary;
    // A value option seen without an attached value waits here until the next argument.
    vnArg* pending = nullptr;
    const char* pendingText = nullptr;
    const vnArg* command = nullptr;
    const char* commandText = nullptr;

    for (int i = FirstArgument(flags); argv != nullptr && i < argc; ++i) {
        const char* text = ArgAt(argv, i);
        // Comes before any matching, so in "--offset -5" the second argument is stored and not
        // looked up as an option.
        if (pending != nullptr) {
            // Whatever it looks like, this is the pending option's value.
            const u32 code = vnArgStoreValue(*pending, text);
            if (code != vnArgCode_Success) return Result(code, text, pending);
            pending = nullptr;
            continue;
        }

        const char* value = nullptr;
        vnArg* d = vnArgFind(current, currentCount, flags, text, &value);
        if (d == nullptr) {
            // The leading dash separates an unknown option from a stray word. A stray word is an
            // unknown command if the current array has commands, otherwise one operand too many.
            if (text[0] == '-') return Result(vnArgCode_InvalidOption, text, nullptr);
            return Result(
                (currentSummary & vnArgSummary_Commands) ? vnArgCode_InvalidCommand : vnArgCode_ExtraOperand,
                text, nullptr);
        }

        // From here on only the nested array is searched: an option of the outer array has to
        // stand before the command word.
        if (d->isCommand) {
            command = d;
            commandText = text;
            current = Nested(*d);
            currentCount = d->variable != nullptr ? d->maxCount : 0;
            currentSummary = vnArgArraySummary(current, currentCount);
        } else if (!vnArgHasNames(*d)) {
            const u32 code = vnArgStoreValue(*d, text);
            if (code != vnArgCode_Success) return Result(code, text, d);
        } else if (d->parser == nullptr) {
            // The test is for null, not for empty text, so both "--verbose=1" and "--verbose=" are
            // refused for a flag.
            if (value != nullptr) return Result(vnArgCode_UnexpectedValue, text, d);
            const u32 code = vnArgStoreValue(*d, nullptr);
            if (code != vnArgCode_Success) return Result(code, nullptr, d);
        } else if (value != nullptr) {
            // An empty attached value, as in "--port=", still goes to the parser, which decides
            // whether it is valid.
            const u32 code = vnArgStoreValue(*d, value);
            if (code != vnArgCode_Success) return Result(code, value, d);
        } else if (flags & vnArgFlag_AttachedValuesOnly) {
            return Result(vnArgCode_MissingAttachedValue, text, d);
        } else {
            pending = d;
            pendingText = text;
        }
    }
    // The line ended while an option was still waiting; the result carries the option's own text,
    // since there is no value to show.
    if (pending != nullptr) return Result(vnArgCode_MissingValue, pendingText, pending);

    // Checks the array the walk ended in, not the arrays above an entered command.
    for (u64 i = 0; i < currentCount; ++i) {
        const vnArg& d = current[i];
        // Required means filled to the maximum: with a maximum of 3, two stored values still count
        // as missing.
        if (!d.required || d.isCommand || *d.count >= d.maxCount) continue;
        return Result(vnArgHasNames(d) ? vnArgCode_MissingRequiredOption : vnArgCode_MissingRequiredOperand,
                      nullptr, &d);
    }
    return Result(vnArgCode_Success, commandText, command);
}
