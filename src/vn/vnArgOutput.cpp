/*
 * Turns parse results and argument descriptors into the text that users see, and passes that text
 * to a vnArgOutput object. A help or usage print starts in vnArgPrintHelp, which fills one
 * vnArgHelpContext, sorts the descriptors and hands both to the usage and section printers; a
 * result message goes straight through vnArgPrintResult. Names and labels are first formatted into
 * stack buffers by BoundedText, which cuts what does not fit, and a Composer then gathers pointers
 * to such pieces and writes them together. The only mutable state shared by all prints is the
 * output override and the process-wide output object, whose line width is read at the start of
 * each help or usage print.
 */
#include "vn/vnArgOutput.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/debug_output.h"
#include "platform/text.h"
#include "vn/vnFormat.h"

namespace {

using u64 = std::uint64_t;
using u32 = std::uint32_t;

constexpr u64 kComposeCapacity = 4097;    // 4096 characters and a NUL
constexpr u64 kDescribeCapacity = 256;    // a descriptor's quoted description
constexpr u64 kNameListCapacity = 1024;   // option and command name lists
constexpr u64 kValueErrorCapacity = 512;  // the formatted value-error text
constexpr u64 kDebugPieceBytes = 1023;    // bytes per debugger string
constexpr u64 kMaxCommandWords = 8;

// Null means that the process-wide object is used. The pointer is not owned: an installed object
// has to stay alive until another one replaces it and running prints have ended.
std::atomic<vnArgOutput*> g_outputOverride{nullptr};

// The acquire load pairs with the exchange in vnArgSetOutput, so a thread that sees a new pointer
// also sees the object behind it fully set up. vnArgPrintResult and vnArgPrintHelp each call this
// once and keep the reference, so an override changed halfway does not split one text over two
// outputs.
vnArgOutput& Out() {
    vnArgOutput* o = g_outputOverride.load(std::memory_order_acquire);
    return o != nullptr ? *o : vnArgGetOutput();
}

inline u64 Min(u64 a, u64 b) { return a < b ? a : b; }
inline const char* Text(const char* s) { return s != nullptr ? s : ""; }
// The count is clamped so that loops over the names stay below vnArgMaxNames even when a
// descriptor carries a larger count, the case that the "more than" messages of vnArgPrintResult
// report.
inline u64 LongCount(const vnArg& a) { return Min(a.longNameCount, vnArgMaxNames); }
inline u64 ShortCount(const vnArg& a) { return Min(a.shortNameCount, vnArgMaxNames); }
// A missing or empty value name falls back to the type name, and a null type name to an empty
// text.
inline const char* ValueName(const vnArg& a) {
    return (a.valueName != nullptr && a.valueName[0] != '\0') ? a.valueName : Text(a.typeName);
}

// Appends to a caller's buffer, keeping capacity - 1 characters and a NUL.
class BoundedText {
public:
    BoundedText(char* buffer, u64 capacity) : buffer_(buffer), capacity_(capacity) {
        // With capacity 0 there is no room even for the NUL, so the buffer is not touched here or
        // in Add.
        if (capacity_ != 0) buffer_[0] = '\0';
    }
    BoundedText& Add(const char* s, u64 n) {
        if (capacity_ == 0) return *this;
        // length_ stays at or below capacity_ - 1, so this unsigned subtraction cannot wrap. With
        // capacity 8 and 5 characters stored, adding 4 copies 2 and drops the rest; later
        // additions then copy nothing.
        const u64 k = Min(n, capacity_ - 1 - length_);
        std::memcpy(buffer_ + length_, s, k);
        length_ += k;
        buffer_[length_] = '\0';
        return *this;
    }
    BoundedText& Add(const char* s) { return Add(Text(s), std::strlen(Text(s))); }
    u64 Length() const { return length_; }

private:
    char* buffer_;
    u64 capacity_;
    u64 length_ = 0;
};

// Composes one message or line from pieces and writes it with one call when it
// fits in 4096 characters, else piece by piece: the stream receives the same text.
class Composer {
public:
    Composer(vnArgOutput& output, bool error) : output_(output), error_(error) {}
    // Only the pointer is kept, not the characters. Every text added must stay alive and unchanged
    // until Send has run, which is why callers declare their buffers before the composer or send
    // within the buffer's own block.
    Composer& Add(const char* s, u64 n) {
        if (n == 0) return *this;
        // A full table is written out to make room, so a 25th piece causes a separate write of the
        // first 24, even when the whole text is short.
        if (count_ == kMaxPieces) Send();
        pieces_[count_++] = Piece{s, n};
        total_ += n;
        return *this;
    }
    Composer& Add(const char* s) { return Add(Text(s), std::strlen(Text(s))); }
    Composer& Blanks(u64 n) {
        while (n != 0) {
            // The pieces point into the static blank string, so they remain valid until Send; a
            // wider gap is simply built from several pieces.
            const u64 k = Min(n, sizeof kBlanks - 1);
            Add(kBlanks, k);
            n -= k;
        }
        return *this;
    }
    void Send() {
        char buffer[kComposeCapacity];
        if (total_ <= kComposeCapacity - 1) {
            u64 at = 0;
            for (u64 i = 0; i < count_; ++i) {
                std::memcpy(buffer + at, pieces_[i].text, pieces_[i].length);
                at += pieces_[i].length;
            }
            buffer[at] = '\0';
            // A composer without text makes no output call at all.
            if (at != 0) Emit(buffer);
        } else {
            for (u64 i = 0; i < count_; ++i) {
                const char* p = pieces_[i].text;
                u64 left = pieces_[i].length;
                // The pieces are not merged here. A piece of 5000 bytes goes out as 4096 and then
                // 904, each slice ended by its own NUL because the output takes C strings.
                while (left != 0) {
                    const u64 k = Min(left, kComposeCapacity - 1);
                    std::memcpy(buffer, p, k);
                    buffer[k] = '\0';
                    Emit(buffer);
                    p += k;
                    left -= k;
                }
            }
        }
        // Clearing the table allows the same composer to start another text, which the
        // vnArgCode_InvalidValue case relies on.
        count_ = 0;
        total_ = 0;
    }

private:
    static constexpr u64 kMaxPieces = 24;
    static constexpr char kBlanks[] = "                                                                ";
    struct Piece {
        const char* text;
        u64 length;
    };
    void Emit(const char* text) {
        if (error_) {
            output_.PrintError(text);
        } else {
            output_.Print(text);
        }
    }

    vnArgOutput& output_;
    bool error_;
    Piece pieces_[kMaxPieces];
    u64 count_ = 0;
    u64 total_ = 0;
};

// Help sort: text entries, options, commands, operands; then by key.
int Rank(const vnArg& a) {
    // The order of these tests matters: an entry with maxCount 0 counts as text even if it has
    // names, and commands store long names too, so they are picked out before the name test.
    if (a.maxCount == 0) return 0;
    if (a.isCommand) return 2;
    if (vnArgHasNames(a)) return 1;
    return 3;
}

// The key is the last stored short name, else the last stored long name. The formatters walk the
// names backwards, so an option or command is sorted by the name that its label shows first.
// Operands have no names and yield null, which keeps them in declaration order.
const char* SortKey(const vnArg& a) {
    if (ShortCount(a) != 0) return a.shortNames[ShortCount(a) - 1];
    if (LongCount(a) != 0) return a.longNames[LongCount(a) - 1];
    return nullptr;
}

// Keys compare with 'A'-'Z' folded, bytes as signed 8-bit values.
int CompareKeys(const char* a, const char* b) {
    for (;; ++a, ++b) {
        // The end of a key compares as 0, so "help" comes before "help2". Bytes from 0x80 up are
        // negative here and sort before every ASCII character and before the end of the key.
        signed char ca = static_cast<signed char>(*a);
        signed char cb = static_cast<signed char>(*b);
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<signed char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<signed char>(cb - 'A' + 'a');
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
}

// Insertion sort with the pairwise rule "rank, then key; without a key on either
// side, declaration order". That rule is not a strict weak order (keyless
// entries tie with everything), which std::sort does not allow; inserting each
// descriptor after every earlier one that it does not precede is well defined
// and keeps declaration order among ties.
std::vector<const vnArg*> SortForHelp(const vnArg* args, u64 count) {
    std::vector<const vnArg*> sorted;
    sorted.reserve(count);
    for (u64 i = 0; i < count; ++i) {
        // The result holds pointers into the caller's array, which must outlive it.
        const vnArg* x = &args[i];
        const int rank = Rank(*x);
        const char* key = SortKey(*x);
        u64 j = sorted.size();
        // Walks back from the end and stops at the first entry that x does not precede. For option
        // z, an operand and option a, in that order, a passes the operand by rank and z by key,
        // giving a, z, operand.
        while (j > 0) {
            const vnArg* prev = sorted[j - 1];
            const int prevRank = Rank(*prev);
            bool before;
            if (rank != prevRank) {
                before = rank < prevRank;
            } else {
                const char* prevKey = SortKey(*prev);
                before = key != nullptr && prevKey != nullptr && CompareKeys(key, prevKey) < 0;
            }
            if (!before) break;
            --j;
        }
        sorted.insert(sorted.begin() + static_cast<std::ptrdiff_t>(j), x);
    }
    return sorted;
}

u64 OperandLabel(char* buffer, u64 capacity, const vnArg& a) {
    BoundedText t(buffer, capacity);
    t.Add("<").Add(ValueName(a)).Add(">");
    return t.Length();
}

}  // namespace

void vnArgOutput::Print(const char* text) {
    // Unlike puts, fputs adds no newline, so callers supply their own. Flushing after each text
    // keeps standard output and standard error in order when both go to one terminal.
    std::fputs(Text(text), stdout);
    std::fflush(stdout);
}

void vnArgOutput::PrintError(const char* text) {
    std::fputs(Text(text), stderr);
    std::fflush(stderr);
    vnOutputDebugStringUtf8(Text(text));
}

vnArgOutput& vnArgGetOutput() {
    // Created at the first call, with thread-safe initialization by the language. It is returned
    // by reference so that a caller can change lineWidth for later prints.
    static vnArgOutput output;
    return output;
}

vnArgOutput* vnArgSetOutput(vnArgOutput* output) {
    // Passing the returned pointer back in restores the earlier state, so overrides can be nested.
    return g_outputOverride.exchange(output, std::memory_order_acq_rel);
}

void vnOutputDebugStringUtf8(const char* text) {
    if (text == nullptr) return;
    u64 left = std::strlen(text);
    // UTF-16 needs no more units than UTF-8 needs bytes, so 1023 units and a NUL hold any piece.
    char16_t wide[kDebugPieceBytes + 1];
    // An empty text still produces one debugger call; the loop below would make none.
    if (left == 0) {
        wide[0] = u'\0';
        platform::DebugOutputWide(wide);
        return;
    }
    while (left != 0) {
        u64 piece = left;
        if (left > kDebugPieceBytes) {
            piece = kDebugPieceBytes;
            // Never split a multi-byte sequence: end before the lead byte of the
            // sequence that byte 1023 continues. A sequence has at most three
            // continuation bytes; a longer run is ill-formed and is cut at 1023,
            // so every piece makes progress.
            if ((static_cast<unsigned char>(text[piece]) & 0xC0) == 0x80) {
                // text[piece] is the first byte left out of the piece. If it continues a sequence
                // whose lead byte is at 1022, the piece shrinks to 1022 bytes and the next one
                // starts with that lead byte.
                for (u64 back = 1; back <= 3; ++back) {
                    if ((static_cast<unsigned char>(text[piece - back]) & 0xC0) != 0x80) {
                        piece -= back;
                        break;
                    }
                }
            }
        }
        const int units =
            platform::Utf8ToWide(0, text, static_cast<int>(piece), wide, static_cast<int>(kDebugPieceBytes));
        // The conversion gets an explicit length without a NUL, so the terminator is set here. A
        // result of zero or less sends an empty string for this piece, and the loop still moves on
        // to the next.
        wide[units > 0 ? units : 0] = u'\0';
        platform::DebugOutputWide(wide);
        text += piece;
        left -= piece;
    }
}

// Builds one label in three styles. An optional option with short name v, long name verbose, value
// name N and maxCount 3 gives, under vnArgFlag_ShortOptions, "-v, --verbose <N>" for help,
// "[-v|--verbose <N>]..." for usage and "-v|--verbose <N>" for messages.
std::uint64_t vnArgFormatOptionNames(char* buffer, std::uint64_t capacity, const vnArg& arg,
                                     std::uint32_t mode, std::uint32_t flags, bool anyShort) {
    BoundedText t(buffer, capacity);
    const bool help = mode == vnArgNameMode_Help;
    const bool usage = mode == vnArgNameMode_Usage;
    const char* next = help ? ", " : "|";
    if (usage && !arg.required) t.Add("[");
    const char* separator = "";
    const u64 shortCount = ShortCount(arg);
    // The test happens before the decrement, so the unsigned index ends cleanly at 0 and a count
    // of 0 skips the loop.
    for (u64 i = shortCount; i-- > 0;) {
        t.Add(separator).Add("-").Add(arg.shortNames[i]);
        separator = next;
    }
    // Long names line up under those of options with short names.
    if (help && shortCount == 0 && anyShort) separator = "    ";
    // Long names get two dashes only when short options are enabled; otherwise both kinds are
    // shown with one.
    const char* dashes = (flags & vnArgFlag_ShortOptions) ? "--" : "-";
    for (u64 i = LongCount(arg); i-- > 0;) {
        t.Add(separator).Add(dashes).Add(arg.longNames[i]);
        separator = next;
    }
    if (arg.parser != nullptr) {
        t.Add((flags & (vnArgFlag_AttachedValuesOnly | vnArgFlag_ShowEquals)) ? "=" : " ");
        t.Add("<").Add(ValueName(arg)).Add(">");
    }
    if (usage) {
        if (!arg.required) t.Add("]");
        if (arg.maxCount > 1) t.Add("...");
    }
    return t.Length();
}

std::uint64_t vnArgFormatCommandNames(char* buffer, std::uint64_t capacity, const vnArg& arg,
                                      std::uint32_t mode) {
    BoundedText t(buffer, capacity);
    const char* next = mode == vnArgNameMode_Help ? ", " : "|";
    const char* separator = "";
    // Short names are left out: a command that has them is reported as
    // vnArgCode_ParamCommandShortName.
    for (u64 i = LongCount(arg); i-- > 0;) {
        t.Add(separator).Add(arg.longNames[i]);
        separator = next;
    }
    return t.Length();
}

std::uint64_t vnArgDescribe(char* buffer, std::uint64_t capacity, const vnArg* arg, std::uint32_t flags) {
    BoundedText t(buffer, capacity);
    char names[kNameListCapacity];
    t.Add("\"");
    // Null is tested first because each later branch reads the descriptor. The closing quote is
    // added last, so a description too long for the buffer is cut before it.
    if (arg == nullptr) {
        t.Add("{null}");
    } else if (arg->isCommand) {
        vnArgFormatCommandNames(names, sizeof names, *arg, vnArgNameMode_Message);
        t.Add(names);
    } else if (vnArgHasNames(*arg)) {
        vnArgFormatOptionNames(names, sizeof names, *arg, vnArgNameMode_Message, flags, false);
        t.Add(names);
    } else {
        t.Add("<").Add(ValueName(*arg)).Add(">");
    }
    t.Add("\"");
    return t.Length();
}

std::uint64_t vnArgWriteQuotedEnd(char* buffer, std::uint64_t capacity, const char* text) {
    BoundedText t(buffer, capacity);
    t.Add(text != nullptr ? text : "{null}").Add("\"\n");
    return t.Length();
}

std::uint64_t vnArgFormatByArgument(char* buffer, std::uint64_t capacity, const char* text) {
    BoundedText t(buffer, capacity);
    if (text != nullptr) {
        t.Add(" by argument \"").Add(text).Add("\"");
    } else {
        t.Add(".");
    }
    return t.Length();
}

void vnArgPrintResult(const vnArgResult& result, std::uint32_t flags) {
    vnArgOutput& output = Out();
    char name[kDescribeCapacity];
    // Formatted before the code is examined because many of the messages quote it. The composer
    // keeps a pointer to this buffer, so it must not change before the last Send.
    vnArgDescribe(name, sizeof name, result.arg, flags);
    const char* text = result.argument != nullptr ? result.argument : "{null}";
    // Without a descriptor this is false, and the messages then say "Command" or "operand".
    const bool isOption = result.arg != nullptr && vnArgIsOption(*result.arg);

    Composer m(output, true);
    // The largest 64-bit number has 20 digits, so 24 bytes leave room for the NUL.
    char number[24];
    // Uses the same wording as vnArgFormatByArgument, so a change to one belongs in the other too.
    // With maxCount 3 and argument "-n", the vnArgCode_TooManyValues message ends in: set more
    // than 3 times by argument "-n"; with a null argument it ends in: 3 times.
    auto tail = [&](Composer& c) {
        if (result.argument != nullptr) {
            c.Add(" by argument \"").Add(result.argument).Add("\"");
        } else {
            c.Add(".");
        }
    };
    switch (result.code) {
        case vnArgCode_Success:
            m.Add("Success\n");
            break;
        case vnArgCode_ParamInvalidName:
            m.Add("vnArg Param Error: Invalid ").Add(isOption ? "Option" : "Command").Add(" Name: \"");
            m.Add(text).Add("\"\n");
            break;
        case vnArgCode_ParamCommandShortName:
            m.Add("vnArg Param Error: Commands cannot use `char` Short Names: \"").Add(text).Add("\"\n");
            break;
        case vnArgCode_ParamSharedVariable:
            m.Add(
                "vnArg Param Error: vnArgs in the same array or descendant arrays cannot share variables: ");
            m.Add(name).Add("\n");
            break;
        case vnArgCode_ParamCommandAndOperand:
            m.Add("vnArg Param Error: An vnArgs array cannot contain both Command and Operand vnArgs: ");
            m.Add(name).Add("\n");
            break;
        case vnArgCode_ParamRequiredAfterOptional:
            m.Add(
                "vnArg Param Error: Required Operand must come before all Optional Operands in a vnArg "
                "array: ");
            m.Add(name).Add("\n");
            break;
        case vnArgCode_ParamTooManyLongNames:
            vnFormatDecimalBounded(number, sizeof number, vnArgMaxNames);
            m.Add("vnArg Param Error: vnArg cannot be constructed with more than ").Add(number);
            m.Add(" string literal Long Names: ").Add(name).Add("\n");
            break;
        case vnArgCode_ParamTooManyShortNames:
            vnFormatDecimalBounded(number, sizeof number, vnArgMaxNames);
            m.Add("vnArg Param Error: vnArg cannot be constructed with more than ").Add(number);
            m.Add(" `char` Short Names: \"").Add(text).Add("\"\n");
            break;
        case vnArgCode_InvalidOption:
            m.Add("Invalid Option: \"").Add(text).Add("\"\n");
            break;
        case vnArgCode_InvalidCommand:
            m.Add("Invalid Command: \"").Add(text).Add("\"\n");
            break;
        case vnArgCode_ExtraOperand:
            m.Add("Extra operand: \"").Add(text).Add("\"\n");
            break;
        case vnArgCode_TooManyValues:
            vnFormatDecimalBounded(number, sizeof number, result.arg != nullptr ? result.arg->maxCount : 0);
            m.Add("Option ").Add(name).Add(" set more than ").Add(number).Add(" times");
            tail(m);
            m.Add("\n");
            break;
        case vnArgCode_RepeatedOption:
            m.Add("Option ").Add(name).Add(" set more than once");
            tail(m);
            m.Add("\n");
            break;
        case vnArgCode_UnexpectedValue:
            m.Add("Option does not expect an argument: \"").Add(text).Add("\"\n");
            break;
        case vnArgCode_InvalidValue: {
            m.Add("\"").Add(text).Add("\" is not a valid value for ").Add(isOption ? "option" : "operand");
            m.Add(" ").Add(name);
            // This message goes out in up to three writes: the sentence, the optional explanation
            // and the newline. The first must be sent now so that the explanation, which has its
            // own composer, comes after it.
            m.Send();
            const char* format = result.arg != nullptr ? Text(result.arg->valueErrorFormat) : "";
            if (format[0] != '\0') {
                char formatted[kValueErrorCapacity];
                vnFormatTo(formatted, sizeof formatted, format, Text(result.arg->typeName));
                Composer e(output, true);
                // Sent inside the block because `formatted` ceases to exist at its end.
                e.Add(". ").Add(formatted).Send();
            }
            m.Add("\n");
            break;
        }
        case vnArgCode_MissingValue:
        case vnArgCode_MissingAttachedValue:
            m.Add("Option requires an argument: ").Add(name).Add("\n");
            break;
        case vnArgCode_MissingRequiredOption:
            m.Add("Required option is missing: ").Add(name).Add("\n");
            break;
        case vnArgCode_MissingRequiredOperand:
            m.Add("Required operand is missing: ").Add(name).Add("\n");
            break;
        default:
            // An unknown code returns before Send, so nothing is written.
            return;
    }
    m.Send();
}

void vnArgPrintSpaced(vnArgHelpContext& context, const char* text) {
    Composer c(*context.output, false);
    c.Add(" ").Add(text).Send();
}

// Expects the cursor to stand at column `indent` already, so the first line gets no blanks; each
// later line starts with indent + extra. With width 80, indent 22 and extra 2, the first line has
// room for 58 bytes and the others for 56. A line break inside the text is treated as an ordinary
// character.
void vnArgPrintWrapped(vnArgHelpContext& context, const char* text, std::uint64_t indent,
                       std::uint64_t extra) {
    const u64 width = context.lineWidth;
    // Dropping an indent that would fill the line keeps `room` above zero, given the width of at
    // least 20 that vnArgPrintHelp sets. The unsigned room - 1 in the search below depends on
    // that.
    if (indent + extra >= width) indent = extra = 0;
    u64 room = width - indent;
    const char* rest = Text(text);
    u64 length = std::strlen(rest);
    bool first = true;
    while (length > room) {
        // Without a blank in reach the word is cut at full width. With room 10, "alpha beta gamma"
        // breaks at index 5 and leaves "beta gamma", which fits. Index 0 is not tried, so each
        // pass consumes at least one byte and the loop ends.
        u64 cut = room;
        for (u64 j = room - 1; j >= 1; --j) {
            if (rest[j] == ' ') {
                cut = j;
                break;
            }
        }
        Composer line(*context.output, false);
        if (!first) line.Add("\n").Blanks(indent + extra);
        line.Add(rest, cut).Send();
        // Only blanks are dropped at a break; a word cut for want of a blank keeps
        // all its letters.
        u64 skip = cut;
        while (skip < length && rest[skip] == ' ') ++skip;
        rest += skip;
        length -= skip;
        first = false;
        room = width - indent - extra;
    }
    Composer line(*context.output, false);
    // If only blanks were left after the last break, no indented empty line is started; the
    // newline below just ends the current one. An empty text also prints that newline.
    if (length != 0) {
        if (!first) line.Add("\n").Blanks(indent + extra);
        line.Add(rest, length);
    }
    line.Add("\n").Send();
}

void vnArgPrintHelpEntry(vnArgHelpContext& context, const char* label, std::uint64_t longest,
                         const char* description) {
    const u64 width = context.lineWidth;
    u64 labelColumn = longest + 2;
    if (labelColumn < 20) labelColumn = 20;
    if (labelColumn > 40) labelColumn = 40;
    // True when fewer than 20 columns would remain for the description. A longest label of 25
    // gives label column 27 and description column 29, which suits width 80; at width 40 the
    // description moves to its own line at column 4.
    const bool narrow = labelColumn + 22 > width;
    const u64 descriptionColumn = narrow ? 4 : labelColumn + 2;
    const u64 labelLength = std::strlen(Text(label));

    Composer c(*context.output, false);
    c.Add("  ").Add(label);
    // The condition also guards the unsigned subtraction: the gap equals labelColumn -
    // labelLength, so it is at least 2. A label of 10 with description column 29 gets 17 blanks. A
    // label too long for its column keeps its line, and the description starts on the next.
    if (labelLength + 2 <= labelColumn && !narrow) {
        c.Blanks(descriptionColumn - 2 - labelLength);
    } else {
        c.Add("\n").Blanks(descriptionColumn);
    }
    c.Send();
    vnArgPrintWrapped(context, description, descriptionColumn, 2);
}

void vnArgPrintHelpUsageLine(vnArgHelpContext& context) {
    // The line is printed only at the top level, where no command words have been given, and only
    // while the help words are enabled.
    if ((context.flags & vnArgFlag_NoHelp) || context.wordCount != 0) return;
    // The help words, shown as one optional flag.
    const bool shortOptions = (context.flags & vnArgFlag_ShortOptions) != 0;
    // A temporary descriptor lets vnArgFormatOptionNames do the layout. With short options on, "?"
    // moves to the short names so that it keeps one dash while the words get two.
    const vnArg words =
        shortOptions
            ? vnArg({"usage", "help"}, "?", nullptr, 1, "", false, nullptr, "", false, "", "")
            : vnArg({"usage", "help", "?"}, nullptr, nullptr, 1, "", false, nullptr, "", false, "", "");
    char item[kNameListCapacity];
    vnArgFormatOptionNames(item, sizeof item, words, vnArgNameMode_Usage, context.flags, false);
    u64 itemLength = std::strlen(item);
    if (context.summary & vnArgSummary_Commands) {
        // The bound of strncat counts characters without the NUL, hence the extra 1.
        std::strncat(item, " [COMMAND]", sizeof item - 1 - itemLength);
        itemLength = std::strlen(item);
    }
    const u64 nameLength = std::strlen(Text(context.programName));
    Composer c(*context.output, false);
    c.Add(context.programName);
    c.Add(nameLength + itemLength > context.lineWidth ? "\n    " : " ");
    c.Add(item).Add("\n").Send();
}

void vnArgPrintUsage(vnArgHelpContext& context) {
    vnArgOutput& output = *context.output;
    const u64 width = context.lineWidth;
    u64 lineLength = std::strlen(Text(context.programName));
    Composer(output, false).Add(context.programName).Send();
    for (u64 i = 0; i < context.wordCount; ++i) {
        vnArgPrintSpaced(context, context.commandWords[i]);
        lineLength += std::strlen(Text(context.commandWords[i])) + 1;
    }

    // The blank before an item is not counted in the line length.
    auto writeItem = [&](const char* item, u64 length) {
        lineLength += length;
        Composer c(output, false);
        if (lineLength > width) {
            c.Add("\n    ");
            lineLength = length + 4;
        } else {
            c.Add(" ");
        }
        c.Add(item, length).Send();
    };

    char commands[kNameListCapacity];
    // Command names are gathered during the loop and written afterwards as a single item, so the
    // list "add|remove" is not broken over lines.
    BoundedText commandText(commands, sizeof commands);
    bool anyCommand = false;
    bool optionsWritten = false;
    u64 openBrackets = 0;
    char item[kNameListCapacity];
    for (u64 i = 0; i < context.count; ++i) {
        const vnArg& d = *context.sorted[i];
        if (d.isCommand) {
            if (context.help) {
                if (!anyCommand) commandText.Add("COMMAND");
            } else {
                char names[kNameListCapacity];
                vnArgFormatCommandNames(names, sizeof names, d, vnArgNameMode_Usage);
                if (anyCommand) commandText.Add("|");
                commandText.Add(names);
            }
            anyCommand = true;
        } else if (vnArgHasNames(d)) {
            if (context.help) {
                // The help form replaces all options by one word, written at the first option met.
                if (!optionsWritten) {
                    const char* word =
                        (context.summary & vnArgSummary_RequiredOption) ? "OPTIONS..." : "[OPTIONS...]";
                    writeItem(word, std::strlen(word));
                }
                optionsWritten = true;
            } else {
                const u64 n = vnArgFormatOptionNames(item, sizeof item, d, vnArgNameMode_Usage, context.flags,
                                                     context.anyShort);
                writeItem(item, n);
            }
        } else if (d.maxCount >= 1) {
            BoundedText t(item, sizeof item);
            if (!d.required) t.Add("[");
            t.Add("<").Add(ValueName(d)).Add(">");
            const bool last = i + 1 == context.count;
            // Optional operands nest, so each leaves its bracket open and is counted: optional A
            // and B print as "[<A> [<B>]]". Only the last entry may use "..." for repeats; others
            // are written maxCount times, so a required A with maxCount 2 gives "<A> <A>".
            // Operands sort last, so the last entry is also the last operand.
            if (last && !d.required && d.maxCount > 1) {
                t.Add("...");
                writeItem(item, t.Length());
                ++openBrackets;
            } else {
                for (u64 k = 0; k < d.maxCount; ++k) {
                    writeItem(item, t.Length());
                    if (!d.required) ++openBrackets;
                }
            }
        }
    }
    if (anyCommand) {
        commandText.Add(" [COMMAND-ARGS...]");
        writeItem(commands, commandText.Length());
    } else {
        // Closes every optional operand opened above, without blanks. The branch for commands has
        // no such step because commands and operands may not share an array.
        for (u64 k = 0; k < openBrackets; ++k) Composer(output, false).Add("]").Send();
    }
    Composer(output, false).Add("\n").Send();
    vnArgPrintHelpUsageLine(context);
}

namespace {

// The values index `headed` in vnArgPrintSections, so another kind needs a larger array there.
enum class SectionKind { kNone, kOption, kCommand, kOperand };

// The label and description of a descriptor in the sections; false when it is not listed.
bool SectionEntry(const vnArgHelpContext& context, const vnArg& d, char* label, u64 capacity,
                  const char*& description, SectionKind& kind) {
    // Text entries are skipped because vnArgPrintHelp prints them ahead of the usage. After a
    // false return, label and kind may still hold the previous entry's values and must not be
    // used.
    if (d.maxCount == 0) return false;
    description = Text(d.description);
    if (d.isCommand) {
        kind = SectionKind::kCommand;
        vnArgFormatCommandNames(label, capacity, d, vnArgNameMode_Help);
    } else if (vnArgHasNames(d)) {
        kind = SectionKind::kOption;
        vnArgFormatOptionNames(label, capacity, d, vnArgNameMode_Help, context.flags, context.anyShort);
    } else {
        // An operand without a description is left out, since the usage line already names it;
        // options and commands stay listed and get the placeholder below.
        if (description[0] == '\0') return false;
        kind = SectionKind::kOperand;
        OperandLabel(label, capacity, d);
    }
    if (description[0] == '\0') description = "<no description provided>";
    return true;
}

}  // namespace

void vnArgPrintSections(vnArgHelpContext& context) {
    char label[kNameListCapacity];
    const char* description = nullptr;
    SectionKind kind = SectionKind::kNone;
    u64 longest = 0;
    // A first pass only measures the labels, so that all sections share one description column.
    // The second pass formats each label again because the buffer holds one at a time.
    for (u64 i = 0; i < context.count; ++i) {
        if (!SectionEntry(context, *context.sorted[i], label, sizeof label, description, kind)) continue;
        longest = std::max<u64>(longest, std::strlen(label));
    }
    bool headed[4] = {false, false, false, false};
    for (u64 i = 0; i < context.count; ++i) {
        if (!SectionEntry(context, *context.sorted[i], label, sizeof label, description, kind)) continue;
        const int k = static_cast<int>(kind);
        // The sorted order keeps each kind together, so a heading printed at the first entry of
        // its kind stands above all of them.
        if (!headed[k]) {
            headed[k] = true;
            const char* heading = kind == SectionKind::kOption    ? "\nOPTIONS:\n"
                                  : kind == SectionKind::kCommand ? "\nCOMMANDS:\n"
                                                                  : "\nOPERANDS:\n";
            Composer(*context.output, false).Add(heading).Send();
        }
        vnArgPrintHelpEntry(context, label, longest, description);
    }
}

void vnArgPrintHelp(bool help, const char* programName, const char* const* commandWords,
                    std::uint64_t wordCount, const vnArg* args, std::uint64_t count, std::uint32_t flags,
                    std::uint32_t summary) {
    vnArgHelpContext context{};
    context.help = help;
    context.output = &Out();
    context.programName = Text(programName);
    // Words past the eighth are dropped. The limit must not exceed the size of commandWords in
    // vnArgHelpContext.
    context.wordCount = Min(wordCount, kMaxCommandWords);
    for (u64 i = 0; i < context.wordCount; ++i) context.commandWords[i] = Text(commandWords[i]);
    context.flags = flags;
    context.summary = summary;
    context.anyShort = false;
    for (u64 i = 0; i < count; ++i) {
        // Commands are ignored because their labels show no short names and so must not shift the
        // option column.
        if (!args[i].isCommand && args[i].shortNameCount != 0) context.anyShort = true;
    }
    u64 width = context.output->lineWidth;
    // Only the context gets the clamped width, so 10 becomes 20 and 200 becomes 120 while the
    // output object keeps its own value. The layout code relies on this lower bound.
    if (width < 20) width = 20;
    if (width > 120) width = 120;
    context.lineWidth = width;
    const std::vector<const vnArg*> sorted = SortForHelp(args, count);
    // The context only borrows this storage, so `sorted` has to live until the last printer
    // returns.
    context.sorted = sorted.data();
    context.count = sorted.size();

    if (help) {
        bool any = false;
        for (const vnArg* d : sorted) {
            if (Rank(*d) != 0) continue;
            // Each wrapped text ends its own line, so this newline makes an empty line between
            // paragraphs. Texts A and B give "A\n\nB\n\n", the last newline setting them off from
            // the usage.
            if (any) Composer(*context.output, false).Add("\n").Send();
            vnArgPrintWrapped(context, d->description, 0, 0);
            any = true;
        }
        if (any) Composer(*context.output, false).Add("\n").Send();
    }
    vnArgPrintUsage(context);
    if (help) vnArgPrintSections(context);
}
