// The command-line parser on tables of command lines: result codes, the
// argument and descriptor named, the values stored, and the exact texts printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/debug_output.h"
#include "vn/vnArg.h"
#include "vn/vnArgOutput.h"

namespace {

// Records what the parser prints, call by call.
class CapturingOutput : public vnArgOutput {
public:
    // Keeps the text twice, joined and call by call, because some tests check how a message is
    // divided over calls. PrintError does the same for the error side.
    void Print(const char* text) override {
        out += text;
        printCalls.push_back(text);
    }
    void PrintError(const char* text) override {
        err += text;
        errorCalls.push_back(text);
    }
    std::string out;
    std::string err;
    std::vector<std::string> printCalls;
    std::vector<std::string> errorCalls;
};

// Routes the parser's output into capture for one scope. The destructor puts the former object
// back on every way out, including the early return of an ASSERT, so no later test prints into an
// object that is gone.
class OutputScope {
public:
    // capture is declared before previous_, so it is already constructed when its address is
    // handed out.
    OutputScope() : previous_(vnArgSetOutput(&capture)) {}
    ~OutputScope() { vnArgSetOutput(previous_); }
    CapturingOutput capture;

private:
    vnArgOutput* previous_;
};

// Integer texts: optional leading white space, one sign, digits to the end; an
// empty text is 0; out-of-range values and a '-' on a non-zero unsigned value are refused.
template <typename T>
bool ParseInteger(void* variable, std::uint64_t index, const char* text) {
    // index picks the slot of an option that takes several values. The slot is zeroed before
    // anything is read, so a refused text leaves 0 there and not the value of an earlier parse.
    T* target = static_cast<T*>(variable) + index;
    *target = 0;
    // "--pid=" ends here: it stores 0 and counts as given, which is why a later "--pid=1" is a
    // repetition.
    if (*text == '\0') return true;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = false;
    // Takes at most one sign. For "--help" the first dash is consumed as the sign and the second
    // is no digit, so the next line refuses the text.
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    if (*text < '0' || *text > '9') return false;
    std::uint64_t v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        v = v * 10 + static_cast<std::uint64_t>(*text - '0');
        // Checked after each digit, this keeps v at or below 2^40 when the next one is added, so
        // multiplying by ten cannot overflow 64 bits however long the text is. The bound lies
        // above the range of the types used here.
        if (v > (1ull << 40)) return false;
    }
    if (*text != '\0') return false;
    const std::int64_t value = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
    // The range is tested in 64 bits, before the narrowing cast: 72820 is refused for a 16-bit
    // port, where the cast alone would store 7284. The minimum of an unsigned type is 0, so "-1"
    // fails while "-0" passes.
    if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        value > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return false;
    }
    *target = static_cast<T>(value);
    return true;
}

bool ParseText(void* variable, std::uint64_t index, const char* text) {
    // Stores the pointer and not the characters, so the command line has to outlive the options.
    static_cast<const char**>(variable)[index] = text;
    return true;
}

// The program's six options.
struct AppOptions {
    // The descriptors below hold the addresses of these members, so an object must stay where it
    // was built. Starting pid at -1 lets a test tell an untouched value from a stored 0.
    std::int32_t pid = -1;
    const char* processPath = nullptr;
    const char* programId = nullptr;
    std::uint32_t programVersion = 0;
    const char* loginAddress = nullptr;
    std::uint16_t loginPort = 0;

    // The tests name descriptors by their place here: 0 pid, 1 process_path, 2 program_id, 3
    // program_version, 4 login_address, 5 login_port. Only the port is optional. The "{}" in an
    // error text is replaced by the type text, which for the integers is itself "{?}".
    vnArg args[6] = {
        vnArgOption({"pid"}, nullptr, &pid, ParseInteger<std::int32_t>, "{?}",
                    "Argument must be an integer of type '{}'.", true, ""),
        vnArgOption({"process_path"}, nullptr, &processPath, ParseText, "string",
                    "Argument must be of type '{}'.", true, ""),
        vnArgOption({"program_id"}, nullptr, &programId, ParseText, "string",
                    "Argument must be of type '{}'.", true, ""),
        vnArgOption({"program_version"}, nullptr, &programVersion, ParseInteger<std::uint32_t>, "{?}",
                    "Argument must be an integer of type '{}'.", true, ""),
        vnArgOption({"login_address"}, nullptr, &loginAddress, ParseText, "string",
                    "Argument must be of type '{}'.", true, ""),
        vnArgOption({"login_port"}, nullptr, &loginPort, ParseInteger<std::uint16_t>, "{?}",
                    "Argument must be an integer of type '{}'.", false, ""),
    };
};

std::vector<const char*> Argv(const std::vector<const char*>& rest,
                              const char* program = "C:\\games\\prog") {
    // The closing null follows the argv convention and is not an argument, so callers pass size()
    // - 1 as the count. The vector holds pointers to the caller's texts, not copies.
    std::vector<const char*> v{program};
    v.insert(v.end(), rest.begin(), rest.end());
    v.push_back(nullptr);
    return v;
}

// A table row's arguments as one text, for failure messages.
std::string Joined(const std::vector<const char*>& args) {
    std::string line;
    for (const char* a : args) line += std::string(a) + " ";
    return line;
}

// Compares text and not addresses, because a result can name a part of a word: for "--pid=6" it is
// "6".
void ExpectArgument(const char* actual, const char* expected, const std::string& line) {
    if (expected == nullptr) {
        EXPECT_EQ(actual, nullptr) << line;
    } else {
        EXPECT_STREQ(actual, expected) << line;
    }
}

// out and err are copies, because the capture ends with ParseLine. result still points at
// descriptors and argument texts, which have to outlive it.
struct Outcome {
    vnArgResult result;
    std::string out;
    std::string err;
};

Outcome ParseLine(vnArg* args, std::uint64_t count, const std::vector<const char*>& argv,
                  std::uint32_t flags = 0) {
    OutputScope scope;
    // The parser takes the flags by reference and may add to them. The changed value goes on to
    // the printing call, so names are written in the style the parser settled on, while the
    // caller's own value stays as it was.
    const vnArgResult r = vnArgParse(static_cast<int>(argv.size() - 1), argv.data(), args, count, flags);
    // Success is not printed, so text captured for a successful line, such as help, came from the
    // parser itself.
    if (r.code != vnArgCode_Success) vnArgPrintResult(r, flags);
    return Outcome{r, scope.capture.out, scope.capture.err};
}

// Options appear in name order, not in the order declared, with brackets around the optional one.
// A line that runs too long goes on with an indent of four.
const char* const kUsage =
    "prog -login_address <string> [-login_port <{?}>] -pid <{?}> -process_path <string>\n"
    "    -program_id <string> -program_version <{?}>\n"
    "prog [-?|-help|-usage]\n";

// "OPTIONS..." without brackets tells that at least one option is required; arrays where none is
// print "[OPTIONS...]". The descriptions start two blanks behind the longest label.
const char* const kHelp =
    "prog OPTIONS...\n"
    "prog [-?|-help|-usage]\n"
    "\n"
    "OPTIONS:\n"
    "  -login_address <string>  <no description provided>\n"
    "  -login_port <{?}>        <no description provided>\n"
    "  -pid <{?}>               <no description provided>\n"
    "  -process_path <string>   <no description provided>\n"
    "  -program_id <string>     <no description provided>\n"
    "  -program_version <{?}>   <no description provided>\n";

TEST(ArgParse, ApplicationOptionTable) {
    struct Case {
        std::vector<const char*> args;
        std::uint32_t code;
        const char* argument;  // expected result argument, null for none
        // An index and not a pointer, because every row parses into an AppOptions of its own.
        int arg;               // index of the descriptor named, -1 for none
        const char* err;       // exact standard-error text
    };
    // Complete but for the optional port, and mixing one and two dashes with both ways of giving a
    // value.
    const char* allButPort[] = {"--pid",           "5",         "-process_path=C:\\g\\x.exe",
                                "--program_id",    "WoW",       "-program_version=3",
                                "--login_address", "eu.example"};
    auto full = [&](std::initializer_list<const char*> more) {
        std::vector<const char*> v(std::begin(allButPort), std::end(allButPort));
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    // A wrong argument is reported as soon as it is met, so "--bogus=1" gives 8 although required
    // options are missing as well. Missing options are looked for at the end and named in declared
    // order: pid first, then process_path once pid is there. A pending option takes the next word
    // whatever it looks like, so "--pid --help" is an invalid value and not a call for help.
    // Giving a single-valued option twice is an error even if the first value was empty.
    const Case cases[] = {
        {{}, 17, nullptr, 0, "Required option is missing: \"-pid <{?}>\"\n"},
        {full({}), 0, nullptr, -1, ""},
        {full({"--login_port", "1119"}), 0, nullptr, -1, ""},
        {{"--pid", "5"}, 17, nullptr, 1, "Required option is missing: \"-process_path <string>\"\n"},
        {{"--pid", "abc"},
         14,
         "abc",
         0,
         "\"abc\" is not a valid value for option \"-pid <{?}>\". Argument must be an integer of type "
         "'{?}'.\n"},
        {{"--pid"}, 15, "--pid", 0, "Option requires an argument: \"-pid <{?}>\"\n"},
        {{"--pid=5", "--pid=6"}, 12, "6", 0, "Option \"-pid <{?}>\" set more than once by argument \"6\"\n"},
        {{"--pid", "5", "--pid", "6"},
         12,
         "6",
         0,
         "Option \"-pid <{?}>\" set more than once by argument \"6\"\n"},
        {{"--pid", "--help"},
         14,
         "--help",
         0,
         "\"--help\" is not a valid value for option \"-pid <{?}>\". Argument must be an integer of type "
         "'{?}'.\n"},
        {{"--bogus=1"}, 8, "--bogus=1", -1, "Invalid Option: \"--bogus=1\"\n"},
        {{"--pidx=4"}, 8, "--pidx=4", -1, "Invalid Option: \"--pidx=4\"\n"},
        {{"-PID=5"}, 8, "-PID=5", -1, "Invalid Option: \"-PID=5\"\n"},
        {{"-"}, 8, "-", -1, "Invalid Option: \"-\"\n"},
        {{"--"}, 8, "--", -1, "Invalid Option: \"--\"\n"},
        {{"stray"}, 10, "stray", -1, "Extra operand: \"stray\"\n"},
        {{"--login_port", "72820"},
         14,
         "72820",
         5,
         "\"72820\" is not a valid value for option \"-login_port <{?}>\". Argument must be an integer of "
         "type "
         "'{?}'.\n"},
        {{"--program_version=-1"},
         14,
         "-1",
         3,
         "\"-1\" is not a valid value for option \"-program_version <{?}>\". Argument must be an integer of "
         "type "
         "'{?}'.\n"},
        {{"--pid=", "--pid=1"}, 12, "1", 0, "Option \"-pid <{?}>\" set more than once by argument \"1\"\n"},
    };
    for (const Case& c : cases) {
        // Built anew for each row, so no count or value of the row before carries over.
        AppOptions o;
        const Outcome r = ParseLine(o.args, 6, Argv(c.args, "prog"));
        const std::string line = Joined(c.args);
        EXPECT_EQ(r.result.code, c.code) << line;
        ExpectArgument(r.result.argument, c.argument, line);
        EXPECT_EQ(r.result.arg, c.arg < 0 ? nullptr : &o.args[c.arg]) << line;
        EXPECT_EQ(r.err, c.err) << line;
        EXPECT_EQ(r.out, "") << line;
    }
}

TEST(ArgParse, ApplicationValuesAndDashForms) {
    // The last form shows who handles blanks: the parser passes " 42" on unchanged, and
    // ParseInteger skips the blank. The "+7" further down is likewise left to the value function.
    for (const auto& form : std::vector<std::vector<const char*>>{
             {"--pid", "42"}, {"-pid", "42"}, {"--pid=42"}, {"-pid=42"}, {"--pid= 42"}}) {
        AppOptions o;
        std::vector<const char*> argv{"prog"};
        argv.insert(argv.end(), form.begin(), form.end());
        argv.insert(argv.end(), {"--process_path", "/g/x", "--program_id", "WoW", "--program_version", "+7",
                                 "--login_address", "h", nullptr});
        const Outcome r = ParseLine(o.args, 6, argv);
        EXPECT_EQ(r.result.code, 0u) << form[0];
        EXPECT_EQ(o.pid, 42) << form[0];
        EXPECT_STREQ(o.processPath, "/g/x");
        EXPECT_STREQ(o.programId, "WoW");
        EXPECT_EQ(o.programVersion, 7u);
        EXPECT_STREQ(o.loginAddress, "h");
        EXPECT_EQ(o.loginPort, 0u);
        // isSet belongs to the descriptor and not to the value, so a program can tell an absent
        // port from one given as 0.
        EXPECT_FALSE(*o.args[5].isSet);
        EXPECT_TRUE(*o.args[0].isSet);
        EXPECT_EQ(*o.args[0].count, 1u);
    }
    // A value that looks like an option is still the pending option's value.
    AppOptions o;
    // The numbers are the lowest 32-bit signed value and the highest unsigned values of 32 and 16
    // bits, so a range check that is off by one shows. The empty program_id is accepted, because a
    // value was given.
    const Outcome r =
        ParseLine(o.args, 6,
                  Argv({"--process_path", "--pid", "--pid", "-2147483648", "--program_id", "",
                        "--program_version", "4294967295", "--login_address", "a", "--login_port", "65535"}));
    EXPECT_EQ(r.result.code, 0u);
    EXPECT_STREQ(o.processPath, "--pid");
    EXPECT_EQ(o.pid, INT32_MIN);
    EXPECT_EQ(o.programVersion, 4294967295u);
    EXPECT_EQ(o.loginPort, 65535u);
}

TEST(ArgParse, ApplicationHelpAndUsage) {
    struct Case {
        const char* word;
        std::uint32_t flags;
        const char* out;
    };
    // As long as no short names are declared, one dash and two mean the same for the help words
    // too. "-?" asks for help, not for usage.
    const Case cases[] = {
        {"--usage", vnArgResultFlag_Usage, kUsage}, {"-usage", vnArgResultFlag_Usage, kUsage},
        {"--help", vnArgResultFlag_Help, kHelp},    {"-help", vnArgResultFlag_Help, kHelp},
        {"-?", vnArgResultFlag_Help, kHelp},
    };
    for (const Case& c : cases) {
        AppOptions o;
        // The directories in front of the program name do not appear in the expected texts. The
        // "--pid 5" behind the help word is there to prove that the parser stops at that word.
        const Outcome r = ParseLine(o.args, 6, Argv({c.word, "--pid", "5"}, "/usr/games/prog"));
        EXPECT_EQ(r.result.code, 0u) << c.word;
        EXPECT_EQ(r.result.flags, c.flags) << c.word;
        EXPECT_EQ(r.result.argument, nullptr);
        EXPECT_EQ(r.result.arg, nullptr);
        EXPECT_EQ(r.out, c.out) << c.word;
        EXPECT_EQ(r.err, "");
        // Nothing was stored.
        EXPECT_EQ(o.pid, -1);
        EXPECT_FALSE(*o.args[0].isSet);
    }
    // "help" without commands, "--HELP" without ignore-case, and a help word
    // after the first argument are no requests.
    for (const char* word : {"help", "--HELP"}) {
        AppOptions o;
        const Outcome r = ParseLine(o.args, 6, Argv({word}));
        EXPECT_NE(r.result.code, 0u) << word;
        EXPECT_EQ(r.out, "");
    }
    AppOptions o;
    std::uint32_t flags = vnArgFlag_IgnoreCaseLong;
    OutputScope scope;
    const auto argv = Argv({"--HELP"}, "");
    // This overload takes the array itself and gets the count of six from its type. flags is a
    // variable because the parser wants a reference it can change.
    const vnArgResult r = vnArgParse(2, argv.data(), o.args, flags);
    EXPECT_EQ(r.flags, vnArgResultFlag_Help);
    // An empty program name reads "program".
    EXPECT_EQ(scope.capture.out.rfind("program OPTIONS...\nprogram [-?|-help|-usage]\n", 0), 0u)
        << scope.capture.out;
}

TEST(ArgParse, PrintResultForSuccessGoesToErrorStream) {
    OutputScope scope;
    vnArgPrintResult(vnArgResult{0, 0, nullptr, nullptr}, 0);
    EXPECT_EQ(scope.capture.err, "Success\n");
    EXPECT_EQ(scope.capture.errorCalls.size(), 1u);
    // A code without a text of its own prints nothing, so err still holds the single line from
    // before.
    vnArgPrintResult(vnArgResult{19, 0, nullptr, nullptr}, 0);
    EXPECT_EQ(scope.capture.err, "Success\n");
}

TEST(ArgParse, InvalidValueMessageIsThreeCalls) {
    AppOptions o;
    OutputScope scope;
    std::uint32_t flags = 0;
    const auto argv = Argv({"--pid", "abc"});
    const vnArgResult r = vnArgParse(3, argv.data(), o.args, flags);
    vnArgPrintResult(r, flags);
    // The pieces are the value with the option's names, the option's own error text, and the line
    // end. An output object therefore has to cope with calls that do not finish a line.
    ASSERT_EQ(scope.capture.errorCalls.size(), 3u);
    EXPECT_EQ(scope.capture.errorCalls[0], "\"abc\" is not a valid value for option \"-pid <{?}>\"");
    EXPECT_EQ(scope.capture.errorCalls[1], ". Argument must be an integer of type '{?}'.");
    EXPECT_EQ(scope.capture.errorCalls[2], "\n");
}

// A general-purpose array: flags, value options with short names, counts.
struct General {
    // The short names of verbose and x switch the whole array to the style where long names need
    // two dashes; quiet and n follow it without having a short name themselves. The descriptors
    // again point at members of the same object.
    bool verbose = false;
    bool quiet = false;
    int n[4] = {};
    int x = 0;
    const char* name = nullptr;
    // Two descriptors answer to "n": the one at index 2 takes two values, the one at index 4 takes
    // a single value, under "n" or "name".
    vnArg args[5] = {
        vnArgFlag({"verbose"}, "v", &verbose, "Talk more"),
        vnArgFlag({"quiet"}, nullptr, &quiet, "Talk less"),
        vnArgOption({"n"}, nullptr, n, ParseInteger<int>, "int", "", false, "Numbers", "", 2),
        vnArgOption({"x"}, "x", &x, ParseInteger<int>, "int", "Argument must be of type '{}'.", false,
                    "The x"),
        vnArgOption({"n", "name"}, nullptr, &name, ParseText, "string", "", false, "A name", "NAME"),
    };
};

TEST(ArgParse, GeneralTable) {
    struct Case {
        std::vector<const char*> args;
        std::uint32_t flags;
        std::uint32_t code;
        const char* argument;
        int arg;
        const char* err;
    };
    // Four uses of "--n" walk through both descriptors of that name: 1 and 2 go to index 2, 3 goes
    // to index 4, and 4 finds both full and is charged to the last. A repeated flag has no value,
    // so its argument is null. ShowEquals changes how an option is printed, AttachedValuesOnly
    // refuses "-x 1" with a code of its own, and NoEqualsValue makes "--x=1" an unknown name. An
    // option's alternative long names are listed last declared first.
    const Case cases[] = {
        {{"-v", "-v"}, 0, 12, nullptr, 0, "Option \"-v|--verbose\" set more than once.\n"},
        {{"--quiet", "--quiet"}, 0, 12, nullptr, 1, "Option \"--quiet\" set more than once.\n"},
        {{"--quiet=1"}, 0, 13, "--quiet=1", 1, "Option does not expect an argument: \"--quiet=1\"\n"},
        // With short names declared, one dash names one character.
        {{"-quiet"}, 0, 8, "-quiet", -1, "Invalid Option: \"-quiet\"\n"},
        {{"-x5"}, 0, 8, "-x5", -1, "Invalid Option: \"-x5\"\n"},
        {{"-vx"}, 0, 8, "-vx", -1, "Invalid Option: \"-vx\"\n"},
        {{"-x=5", "-V"}, 0, 8, "-V", -1, "Invalid Option: \"-V\"\n"},
        {{"-x=5", "-V"}, vnArgFlag_IgnoreCaseShort, 0, nullptr, -1, ""},
        {{"--n", "1", "--n", "2", "--n", "3"}, 0, 0, nullptr, -1, ""},
        {{"--n", "1", "--n", "2", "--n", "3", "--n", "4"},
         0,
         12,
         "4",
         4,
         "Option \"--name|--n <NAME>\" set more than once by argument \"4\"\n"},
        {{"-x", "abc"},
         0,
         14,
         "abc",
         3,
         "\"abc\" is not a valid value for option \"-x|--x <int>\". Argument must be of type 'int'.\n"},
        {{"--n=1", "--n=q"}, 0, 14, "q", 2, "\"q\" is not a valid value for option \"--n <int>\"\n"},
        {{"-x", "1"},
         vnArgFlag_AttachedValuesOnly,
         16,
         "-x",
         3,
         "Option requires an argument: \"-x|--x=<int>\"\n"},
        {{"--x=1"}, vnArgFlag_NoEqualsValue, 8, "--x=1", -1, "Invalid Option: \"--x=1\"\n"},
        {{"--VERBOSE"}, vnArgFlag_IgnoreCaseLong, 0, nullptr, -1, ""},
        {{"--VERBOSE"}, 0, 8, "--VERBOSE", -1, "Invalid Option: \"--VERBOSE\"\n"},
        {{"--verbose", "--x", "-3", "--name=joe"}, 0, 0, nullptr, -1, ""},
        {{"--x"}, vnArgFlag_ShowEquals, 15, "--x", 3, "Option requires an argument: \"-x|--x=<int>\"\n"},
    };
    for (const Case& c : cases) {
        General g;
        const Outcome r = ParseLine(g.args, 5, Argv(c.args, "prog"), c.flags);
        const std::string line = Joined(c.args);
        EXPECT_EQ(r.result.code, c.code) << line;
        ExpectArgument(r.result.argument, c.argument, line);
        EXPECT_EQ(r.result.arg, c.arg < 0 ? nullptr : &g.args[c.arg]) << line;
        EXPECT_EQ(r.err, c.err) << line;
    }
}

TEST(ArgParse, ValuesCountsAndRepeatedParses) {
    General g;
    std::uint32_t flags = 0;
    OutputScope scope;
    auto argv = Argv({"--n", "1", "--n=2", "--name", "joe", "-v", "--x", "-3"});
    // Called directly, because ParseLine keeps the changed flags to itself and this test looks at
    // them.
    vnArgResult r = vnArgParse(static_cast<int>(argv.size() - 1), argv.data(), g.args, flags);
    ASSERT_EQ(r.code, 0u);
    EXPECT_EQ(flags, static_cast<std::uint32_t>(vnArgFlag_ShortOptions));  // validation added it
    EXPECT_EQ(g.n[0], 1);
    EXPECT_EQ(g.n[1], 2);
    EXPECT_EQ(*g.args[2].count, 2u);
    // "n" is full, so "--n" went on to the next descriptor named "n".
    EXPECT_STREQ(g.name, "joe");
    EXPECT_TRUE(g.verbose);
    EXPECT_EQ(g.x, -3);
    // "--n" three times: the third finds both full and fails on the last one.
    argv = Argv({"--n=1", "--n=2", "--name=a", "--n", "4"});
    r = vnArgParse(static_cast<int>(argv.size() - 1), argv.data(), g.args, flags);
    EXPECT_EQ(r.code, 12u);
    EXPECT_EQ(r.arg, &g.args[4]);
    // A fresh parse resets counts, was-given flags and flag bools.
    argv = Argv({});
    // The count of 1 covers the program name alone, so nothing is given and what is checked below
    // can only come from the reset.
    r = vnArgParse(1, argv.data(), g.args, flags);
    EXPECT_EQ(r.code, 0u);
    EXPECT_FALSE(g.verbose);
    EXPECT_EQ(*g.args[2].count, 0u);
    EXPECT_FALSE(*g.args[4].isSet);
}

TEST(ArgParse, TooManyValues) {
    int n[2] = {};
    // With several values allowed, the excess has code 11 and a text that names the limit; an
    // option for a single value gives 12 instead. No short names are declared, so one dash reaches
    // the long name.
    vnArg args[] = {vnArgOption({"n"}, nullptr, n, ParseInteger<int>, "int", "", false, "", "", 2)};
    const Outcome r = ParseLine(args, 1, Argv({"-n", "1", "-n", "2", "-n", "3"}));
    EXPECT_EQ(r.result.code, 11u);
    EXPECT_EQ(r.err, "Option \"-n <int>\" set more than 2 times by argument \"3\"\n");
    int m[3] = {};
    // Required asks for all three values here: two are given and the option is still reported as
    // missing.
    vnArg required[] = {vnArgOption({"m"}, nullptr, m, ParseInteger<int>, "int", "", true, "", "", 3)};
    const Outcome r2 = ParseLine(required, 1, Argv({"-m", "1", "-m", "2"}));
    EXPECT_EQ(r2.result.code, 17u);
    EXPECT_EQ(r2.err, "Required option is missing: \"-m <int>\"\n");
}

// Commands: remote { add { <url> }, remove }, and a top-level required option.
struct Commands {
    const char* url = nullptr;
    const char* level = nullptr;
    bool force = false;
    bool all = false;
    int top = 0;
    vnArg addArgs[2] = {
        vnArgFlag({"force"}, nullptr, &force, "Overwrite"),
        vnArgOperand(&url, ParseText, "string", "", true, "Where to", "url"),
    };
    vnArg removeArgs[1] = {vnArgFlag({"all"}, nullptr, &all, "")};
    vnArg remoteArgs[3] = {
        vnArgCommand({"add"}, addArgs, "Add a remote"),
        vnArgCommand({"remove", "rm"}, removeArgs, ""),
        vnArgOption({"level"}, nullptr, &level, ParseText, "string", "", false, "Level"),
    };
    vnArg args[3] = {
        vnArgText("Manage things."),
        vnArgCommand({"remote"}, remoteArgs, "Remotes"),
        vnArgOption({"top"}, nullptr, &top, ParseInteger<int>, "int", "", true, "Top option"),
    };
};

TEST(ArgParse, CommandsTable) {
    struct Case {
        std::vector<const char*> args;
        std::uint32_t code;
        // For a successful line this is the last command word as typed, "rm" and not "remove"; it
        // is null when no command was given.
        const char* argument;
        const char* err;
    };
    // What a stray word is called depends on the array in force. remoteArgs holds commands, so
    // "list" is an invalid command; addArgs holds one operand, filled by "a", so "b" is an extra
    // operand. A command word is not split at "=", and a help word behind a command is an unknown
    // option.
    const Case cases[] = {
        {{"remote", "add", "http://x"}, 0, "add", ""},
        {{"remote", "rm", "--all"}, 0, "rm", ""},
        {{"remote", "list"}, 9, "list", "Invalid Command: \"list\"\n"},
        {{"remote", "add"}, 18, nullptr, "Required operand is missing: \"<url>\"\n"},
        {{"remote", "add", "a", "b"}, 10, "b", "Extra operand: \"b\"\n"},
        {{"remote", "add", "--help"}, 8, "--help", "Invalid Option: \"--help\"\n"},
        {{"remote", "add", "--top=1"}, 8, "--top=1", "Invalid Option: \"--top=1\"\n"},
        {{"--top=1"}, 0, nullptr, ""},
        {{"other"}, 9, "other", "Invalid Command: \"other\"\n"},
        {{}, 17, nullptr, "Required option is missing: \"-top <int>\"\n"},
        {{"remote=1"}, 9, "remote=1", "Invalid Command: \"remote=1\"\n"},
    };
    for (const Case& c : cases) {
        Commands t;
        const Outcome r = ParseLine(t.args, 3, Argv(c.args, "git"));
        const std::string line = Joined(c.args);
        EXPECT_EQ(r.result.code, c.code) << line;
        ExpectArgument(r.result.argument, c.argument, line);
        EXPECT_EQ(r.err, c.err) << line;
    }
    Commands t;
    const Outcome r = ParseLine(t.args, 3, Argv({"remote", "add", "--force", "u"}));
    // The result names the last command entered, here add inside remoteArgs, so a program can
    // branch on the descriptor's address.
    EXPECT_EQ(r.result.arg, &t.remoteArgs[0]);
    EXPECT_STREQ(t.url, "u");
    EXPECT_TRUE(t.force);
}

TEST(ArgParse, CommandHelp) {
    Commands t;
    Outcome r = ParseLine(t.args, 3, Argv({"--help"}, "git"));
    EXPECT_EQ(r.result.flags, vnArgResultFlag_Help);
    // Short labels are padded to a common column: "-top <int>" has 10 characters and 10 blanks,
    // "remote" has 6 and 14. The text entry comes first, set off by an empty line.
    EXPECT_EQ(r.out,
              "Manage things.\n"
              "\n"
              "git OPTIONS... COMMAND [COMMAND-ARGS...]\n"
              "git [-?|-help|-usage] [COMMAND]\n"
              "\n"
              "OPTIONS:\n"
              "  -top <int>          Top option\n"
              "\n"
              "COMMANDS:\n"
              "  remote              Remotes\n");
    // "help" without dashes works here because the array has commands. The words behind it choose
    // the array to describe, and nothing is parsed for it, so the required <url> may be absent.
    r = ParseLine(t.args, 3, Argv({"help", "remote", "add"}, "git"));
    EXPECT_EQ(r.out,
              "git remote add [OPTIONS...] <url>\n"
              "\n"
              "OPTIONS:\n"
              "  -force              Overwrite\n"
              "\n"
              "OPERANDS:\n"
              "  <url>               Where to\n");
    // Usage for a command lists the names of the commands below it on one line: add first, then
    // both names of the second entry, the last declared in front.
    r = ParseLine(t.args, 3, Argv({"--usage", "remote"}, "git"));
    EXPECT_EQ(r.result.flags, vnArgResultFlag_Usage);
    EXPECT_EQ(r.out, "git remote [-level <string>] add|rm|remove [COMMAND-ARGS...]\n");
    r = ParseLine(t.args, 3, Argv({"--help", "remote"}, "git"));
    EXPECT_EQ(r.out,
              "git remote [OPTIONS...] COMMAND [COMMAND-ARGS...]\n"
              "\n"
              "OPTIONS:\n"
              "  -level <string>     Level\n"
              "\n"
              "COMMANDS:\n"
              "  add                 Add a remote\n"
              "  rm, remove          <no description provided>\n");
}

TEST(ArgParse, OperandsInUsage) {
    const char* a = nullptr;
    const char* b[3] = {};
    const char* c[2] = {};
    // Operands are filled in the order declared. Of the six words further down, the first goes to
    // a, the next three to b and the last two to c.
    vnArg args[] = {
        vnArgOperand(&a, ParseText, "string", "", true, "First", "a"),
        vnArgOperand(b, ParseText, "string", "", false, "", "b", 3),
        vnArgOperand(c, ParseText, "file", "", false, "Files", "", 2),
    };
    Outcome r = ParseLine(args, 3, Argv({"--usage"}, "p"));
    // An operand can be reached only when the places before it are filled, so the brackets nest.
    // The last operand has no name and is shown by its type text, "file". The required <a> is not
    // missed, because a call for usage ends the parse.
    EXPECT_EQ(r.out, "p <a> [<b> [<b> [<b> [<file>...]]]]\np [-?|-help|-usage]\n");
    r = ParseLine(args, 3, Argv({"-?"}, "p"));
    // b has no description and is left out of the list, whereas an option without one is listed
    // with a placeholder text.
    EXPECT_EQ(r.out,
              "p <a> [<b> [<b> [<b> [<file>...]]]]\np [-?|-help|-usage]\n\nOPERANDS:\n"
              "  <a>                 First\n"
              "  <file>              Files\n");
    r = ParseLine(args, 3, Argv({"1", "2", "3", "4", "5", "6"}));
    EXPECT_EQ(r.result.code, 0u);
    EXPECT_STREQ(a, "1");
    EXPECT_STREQ(b[2], "4");
    EXPECT_STREQ(c[1], "6");
    // The seventh word finds all six places taken.
    r = ParseLine(args, 3, Argv({"1", "2", "3", "4", "5", "6", "7"}));
    EXPECT_EQ(r.result.code, 10u);
    EXPECT_EQ(r.err, "Extra operand: \"7\"\n");
}

TEST(ArgParse, ShortOptionsHelp) {
    bool v = false;
    int level = 0;
    const char* out = nullptr;
    // The text "lL" declares two short names for one option, l and L, not one name of two letters.
    vnArg args[] = {
        vnArgFlag({"verbose"}, "v", &v,
                  "Print every step of the work as it happens, including the ones nobody asked about"),
        vnArgOption({"level"}, "lL", &level, ParseInteger<int>, "int", "", true, ""),
        vnArgOption({"output"}, nullptr, &out, ParseText, "path", "", false, "Where"),
    };
    const Outcome r = ParseLine(args, 3, Argv({"--help"}, "tool"));
    EXPECT_EQ(r.result.code, 0u);
    // An option without a short name is indented by four more, so the long names stand in one
    // column. They are sorted by long name: level, output, verbose.
    EXPECT_EQ(r.out,
              "tool OPTIONS...\n"
              "tool [-?|--help|--usage]\n"
              "\n"
              "OPTIONS:\n"
              "  -L, -l, --level <int>  <no description provided>\n"
              "      --output <path>    Where\n"
              "  -v, --verbose          Print every step of the work as it happens, including\n"
              "                           the ones nobody asked about\n");
    // With short options "-help" is not a help word.
    const Outcome r2 = ParseLine(args, 3, Argv({"-help"}, "tool"));
    EXPECT_EQ(r2.result.code, 8u);
    const Outcome r3 = ParseLine(args, 3, Argv({"--usage"}, "tool"));
    EXPECT_EQ(r3.out,
              "tool -L|-l|--level <int> [--output <path>] [-v|--verbose]\ntool [-?|--help|--usage]\n");
}

TEST(ArgParse, WrappingKeepsEveryLetter) {
    bool f = false;
    bool g = false;
    // A 39-character label breaks before its description; a word wider than the
    // room is cut without losing a letter.
    vnArg args[] = {
        vnArgFlag({"an-extremely-long-option-name-for-tests"}, nullptr, &f,
                  "Short words then "
                  "Averyveryveryveryveryveryveryveryveryveryveryveryverylongwordthatcannotfit end"),
        vnArgFlag({"g"}, nullptr, &g, "x"),
    };
    const Outcome r = ParseLine(args, 2, Argv({"--help"}, "p"));
    // Label column 40, description column 42: 38 characters on the first line,
    // 36 on the continuation lines, which start two columns further right.
    EXPECT_EQ(r.out,
              "p [OPTIONS...]\n"
              "p [-?|-help|-usage]\n"
              "\n"
              "OPTIONS:\n"
              "  -an-extremely-long-option-name-for-tests\n"
              "                                          Short words then\n"
              "                                            Averyveryveryveryveryveryveryveryver\n"
              "                                            yveryveryveryverylongwordthatcannotf\n"
              "                                            it end\n"
              "  -g                                      x\n");
    // Joining the pieces of the cut word gives the word back.
    std::string joined;
    std::size_t at = r.out.find("Short");
    for (; at < r.out.size(); ++at) {
        // A line break and the indent behind it are layout and not text, so both are skipped;
        // blanks inside a line are kept.
        if (r.out[at] == '\n') {
            while (at + 1 < r.out.size() && r.out[at + 1] == ' ') ++at;
            continue;
        }
        joined += r.out[at];
        // The size test keeps the start of the comparison from going below zero while joined is
        // short. "end" is the last word of the description, so the line for -g is not read.
        if (joined.size() > 4 && joined.compare(joined.size() - 3, 3, "end") == 0) break;
    }
    // 17 is the length of "Short words then " with its blank. That blank was turned into a line
    // break and is absent from joined, while the blank in front of "end" is printed and stays.
    EXPECT_EQ(joined, std::string("Short words then") + (args[0].description + 17));
}

TEST(ArgParse, TextEntriesAndNarrowWidth) {
    bool f = false;
    vnArg args[] = {
        vnArgText("First paragraph of the tool's help text, which is long enough to wrap once."),
        vnArgText("Second."),
        vnArgFlag({"flag"}, nullptr, &f, "Sets the flag"),
    };
    OutputScope scope;
    // The width comes from the output object, so no flag or argument is involved. "First paragraph
    // of the tool's" has 29 characters and fits; adding "enough" to the second line would make 31.
    scope.capture.lineWidth = 30;
    std::uint32_t flags = 0;
    const auto argv = Argv({"--help"}, "p");
    vnArgParse(2, argv.data(), args, flags);
    // With so little room the description goes on a line of its own, indented by four, although
    // the label "-flag" is short.
    EXPECT_EQ(scope.capture.out,
              "First paragraph of the tool's\n"
              "help text, which is long\n"
              "enough to wrap once.\n"
              "\n"
              "Second.\n"
              "\n"
              "p [OPTIONS...]\n"
              "p [-?|-help|-usage]\n"
              "\n"
              "OPTIONS:\n"
              "  -flag\n"
              "    Sets the flag\n");
}

TEST(ArgParse, HelpSortWithEntriesWithoutKeys) {
    // Text entries rank first; a named one has a key, an unnamed one has none
    // and ties with every other entry of its rank. The sort must still finish
    // with each entry once, keyed entries in key order among themselves and
    // unnamed ones in declaration order.
    constexpr int kCount = 64;
    static const char* const kNames[] = {"delta", "Alpha", "charlie", "bravo", "echo", "Foxtrot", "golf"};
    // The descriptors keep pointers into these strings, so the strings must not change until the
    // help is printed.
    std::string descriptions[kCount];
    vnArg args[kCount];
    for (int i = 0; i < kCount; ++i) {
        // The letter tells named from unnamed and the number is the index, so the order of the
        // sort can be read back from the printed text.
        descriptions[i] = (i % 3 == 0 ? "u" : "k") + std::to_string(i);
        args[i].description = descriptions[i].c_str();
        args[i].maxCount = 0;
        if (i % 3 != 0) {
            args[i].longNameCount = 1;
            // Spreads seven names over the 42 named entries out of order: entry 1 gets "Foxtrot"
            // and entry 2 gets "bravo". Names repeat, which is why the key comparison at the end
            // allows equality.
            args[i].longNames[0] = kNames[(i * 5) % 7];
        }
    }
    OutputScope scope;
    // Goes straight to the printing function without parsing a command line. The loop below counts
    // on the first paragraph starting at position 0.
    vnArgPrintHelp(true, "p", nullptr, 0, args, kCount, vnArgFlag_NoHelp, vnArgArraySummary(args, kCount));
    const std::string& out = scope.capture.out;
    std::vector<int> order;
    std::size_t at = 0;
    while (order.size() < static_cast<std::size_t>(kCount)) {
        const std::size_t end = out.find('\n', at);
        // Has to end the test, since every later position is computed from this one.
        ASSERT_NE(end, std::string::npos);
        // For the line "u12" this steps over the letter and converts "12".
        order.push_back(std::stoi(out.substr(at + 1, end - at - 1)));
        at = end + 2;  // each paragraph is followed by an empty line
    }
    // Counting per index finds an entry that the sort lost or doubled, which the number of
    // paragraphs alone would not show.
    std::vector<int> seen(kCount, 0);
    for (int i : order) ++seen[i];
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(seen[i], 1) << i;
    // -1 lies below the first index, so entry 0 passes the same check as the others.
    int lastUnnamed = -1;
    for (int i : order) {
        if (i % 3 == 0) {
            EXPECT_GT(i, lastUnnamed);
            lastUnnamed = i;
        }
    }
    // Two named entries next to each other are in key order (letter case folded).
    for (std::size_t k = 1; k < order.size(); ++k) {
        // An unnamed neighbour has no key, so such a pair has nothing to compare.
        if (order[k - 1] % 3 == 0 || order[k] % 3 == 0) continue;
        std::string x = kNames[(order[k - 1] * 5) % 7];
        std::string y = kNames[(order[k] * 5) % 7];
        for (char& c : x) c = static_cast<char>(std::tolower(c));
        for (char& c : y) c = static_cast<char>(std::tolower(c));
        EXPECT_LE(x, y) << order[k - 1] << " " << order[k];
    }
}

TEST(ArgParse, ParameterErrors) {
    int a = 0, b = 0;
    bool f = false;
    struct Case {
        const char* name;
        std::uint32_t code;
        const char* err;
    };
    // Optional operand before a required one.
    {
        vnArg args[] = {vnArgOperand(&a, ParseInteger<int>, "int", "", false, "", "a"),
                        vnArgOperand(&b, ParseInteger<int>, "int", "", true, "", "b")};
        const Outcome r = ParseLine(args, 2, Argv({"--help"}));
        EXPECT_EQ(r.result.code, 5u);
        // The result names the required operand that came too late, not the optional one in front
        // of it.
        EXPECT_EQ(r.result.arg, &args[1]);
        EXPECT_EQ(r.out, "");  // before any argument is read
        EXPECT_EQ(
            r.err,
            "vnArg Param Error: Required Operand must come before all Optional Operands in a vnArg array: "
            "\"<b>\"\n");
    }
    // Command and operand in one array.
    {
        vnArg nested[] = {vnArgFlag({"x"}, nullptr, &f, "")};
        vnArg args[] = {vnArgCommand({"go"}, nested, ""),
                        vnArgOperand(&a, ParseInteger<int>, "int", "", false, "")};
        const Outcome r = ParseLine(args, 2, Argv({}));
        EXPECT_EQ(r.result.code, 4u);
        // Of the two descriptors that do not go together, the command is the one named.
        EXPECT_EQ(r.result.arg, &args[0]);
        EXPECT_EQ(
            r.err,
            "vnArg Param Error: An vnArgs array cannot contain both Command and Operand vnArgs: \"go\"\n");
    }
    // Five long names: the count is reported, the listing stays inside the array.
    {
        vnArg args[] = {
            vnArgOption({"a", "b", "c", "d", "e"}, nullptr, &a, ParseInteger<int>, "int", "", false, "")};
        // The descriptor keeps the true count but has room for four names, so the printed list
        // runs from "d" back to "a" and leaves out "e".
        EXPECT_EQ(args[0].longNameCount, 5u);
        const Outcome r = ParseLine(args, 1, Argv({}));
        EXPECT_EQ(r.result.code, 6u);
        EXPECT_STREQ(r.result.argument, "a");
        EXPECT_EQ(
            r.err,
            "vnArg Param Error: vnArg cannot be constructed with more than 4 string literal Long Names: "
            "\"-d|-c|-b|-a <int>\"\n");
    }
    {
        // The text is a row of single-character names, so "abcde" is five of them, one over the
        // limit.
        vnArg args[] = {vnArgOption({"a"}, "abcde", &a, ParseInteger<int>, "int", "", false, "")};
        const Outcome r = ParseLine(args, 1, Argv({}));
        EXPECT_EQ(r.result.code, 7u);
        EXPECT_EQ(
            r.err,
            "vnArg Param Error: vnArg cannot be constructed with more than 4 `char` Short Names: \"a\"\n");
    }
    // Broken counts set by hand are clamped in every listing too.
    {
        vnArg args[] = {vnArgOption({"a"}, "a", &a, ParseInteger<int>, "int", "", false, "")};
        args[0].longNameCount = 1000;
        args[0].shortNameCount = 1000;
        char text[256];
        EXPECT_LT(vnArgDescribe(text, sizeof text, &args[0], 0), 256u);
        // The empty slots read as empty names, nothing past the four of each kind.
        EXPECT_EQ(std::string(text), "\"-|-|-|-a|-|-|-|-a <int>\"");
    }
    // Shared variables, also with a nested array.
    {
        // Both flags would write to f. The command line is empty, so the clash is found from the
        // descriptors alone.
        vnArg args[] = {vnArgFlag({"x"}, nullptr, &f, ""), vnArgFlag({"y"}, nullptr, &f, "")};
        const Outcome r = ParseLine(args, 2, Argv({}));
        EXPECT_EQ(r.result.code, 3u);
        EXPECT_EQ(r.result.arg, &args[0]);
        EXPECT_EQ(r.err,
                  "vnArg Param Error: vnArgs in the same array or descendant arrays cannot share variables: "
                  "\"-x\"\n");
    }
    {
        // The variable is used once at the top and once inside a command. Neither array shows the
        // clash by itself, so the check has to go down into nested arrays.
        vnArg nested[] = {vnArgFlag({"y"}, nullptr, &f, "")};
        vnArg args[] = {vnArgFlag({"x"}, nullptr, &f, ""), vnArgCommand({"go"}, nested, "")};
        EXPECT_EQ(ParseLine(args, 2, Argv({})).result.code, 3u);
        // Text entries and other descriptors without a variable share nothing.
        vnArg texts[] = {vnArgText("a"), vnArgText("b"), vnArgFlag({"z"}, nullptr, &f, "")};
        EXPECT_EQ(ParseLine(texts, 3, Argv({})).result.code, 0u);
    }
    // One name for each rule: empty, a leading dash, a blank, a tab; and a valid one to show that
    // the same setup passes otherwise.
    const Case names[] = {
        {"", 1, "vnArg Param Error: Invalid Option Name: \"\"\n"},
        {"-x", 1, "vnArg Param Error: Invalid Option Name: \"-x\"\n"},
        {"a b", 1, "vnArg Param Error: Invalid Option Name: \"a b\"\n"},
        {"a\tb", 1, "vnArg Param Error: Invalid Option Name: \"a\tb\"\n"},
        {"ok", 0, ""},
    };
    for (const Case& c : names) {
        vnArg args[] = {vnArgFlag({c.name}, nullptr, &f, "")};
        const Outcome r = ParseLine(args, 1, Argv({}));
        EXPECT_EQ(r.result.code, c.code) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
    // Short names have the same limits; 0x7F is a control character as well. The failure message
    // prints the number, because these characters would be hard to see.
    for (const char* shortName : {"-", " ", "\x7f", "\t"}) {
        vnArg args[] = {vnArgFlag({"ok"}, shortName, &f, "")};
        EXPECT_EQ(ParseLine(args, 1, Argv({})).result.code, 1u) << int(shortName[0]);
    }
    {
        vnArg nested[] = {vnArgFlag({"y"}, nullptr, &f, "")};
        // Uses the full constructor, which takes short names together with a nested array. Of the
        // two names given, the text shows the last, "G".
        vnArg args[] = {vnArg({"go"}, "gG", nested, 1, "", true, nullptr, "", false, "", "")};
        const Outcome r = ParseLine(args, 1, Argv({}));
        EXPECT_EQ(r.result.code, 2u);
        EXPECT_EQ(r.err, "vnArg Param Error: Commands cannot use `char` Short Names: \"G\"\n");
    }
    {
        vnArg nested[] = {vnArgFlag({"bad name"}, nullptr, &f, "")};
        vnArg args[] = {vnArgCommand({"go"}, nested, "")};
        // The command line does not mention "go", yet its array is checked, and the result points
        // at the inner descriptor.
        const Outcome r = ParseLine(args, 1, Argv({}));
        EXPECT_EQ(r.result.code, 1u);
        EXPECT_EQ(r.result.arg, &nested[0]);
    }
    {
        vnArg nested[] = {vnArgFlag({"y"}, nullptr, &f, "")};
        vnArg args[] = {vnArgCommand({"bad name"}, nested, "")};
        const Outcome r = ParseLine(args, 1, Argv({}));
        // The wording follows the kind of descriptor: the same bad name reads "Option Name" for a
        // flag.
        EXPECT_EQ(r.err, "vnArg Param Error: Invalid Command Name: \"bad name\"\n");
    }
}

TEST(ArgParse, NoProgramNameAndNoHelp) {
    AppOptions o;
    std::uint32_t flags = vnArgFlag_NoProgramName;
    OutputScope scope;
    // With NoProgramName the first element is already an argument, and the texts fall back to
    // "program" for the name.
    const char* argv[] = {"--usage", nullptr};
    vnArgResult r = vnArgParse(1, argv, o.args, flags);
    EXPECT_EQ(r.flags, vnArgResultFlag_Usage);
    EXPECT_EQ(scope.capture.out.rfind("program -login_address", 0), 0u);
    // With help switched off, "--usage" is an ordinary unknown option.
    flags = vnArgFlag_NoHelp;
    const char* argv2[] = {"prog", "--usage", nullptr};
    r = vnArgParse(2, argv2, o.args, flags);
    EXPECT_EQ(r.code, 8u);
    const char* argv3[] = {"--pid=3", nullptr};
    flags = vnArgFlag_NoProgramName;
    r = vnArgParse(1, argv3, o.args, flags);
    // Required options are checked behind the last argument, so pid has been stored although the
    // parse as a whole fails.
    EXPECT_EQ(r.code, 17u);
    EXPECT_EQ(o.pid, 3);
}

TEST(ArgParse, BuildingBlocks) {
    char buffer[64];
    // A null argument is written as {null}. Those six characters, the quote and the line end make
    // 8; the terminator is not counted.
    EXPECT_EQ(vnArgWriteQuotedEnd(buffer, sizeof buffer, nullptr), 8u);
    EXPECT_STREQ(buffer, "{null}\"\n");
    vnArgFormatByArgument(buffer, sizeof buffer, "6");
    EXPECT_STREQ(buffer, " by argument \"6\"");
    // Null stands for a flag, which has no value to quote. This is the full stop in "set more than
    // once.".
    vnArgFormatByArgument(buffer, sizeof buffer, nullptr);
    EXPECT_STREQ(buffer, ".");
    AppOptions o;
    vnArgFormatOptionNames(buffer, sizeof buffer, o.args[5], vnArgNameMode_Usage, 0, false);
    EXPECT_STREQ(buffer, "[-login_port <{?}>]");
    vnArgFormatOptionNames(buffer, sizeof buffer, o.args[0], vnArgNameMode_Help, 0, false);
    EXPECT_STREQ(buffer, "-pid <{?}>");
    // A buffer of 8 holds seven characters and the terminator, so the text stops after "proce".
    vnArgDescribe(buffer, 8, &o.args[1], 0);
    EXPECT_STREQ(buffer, "\"-proce");
    // A description is cut at 255 characters.
    std::string longName(300, 'n');
    vnArg args[] = {vnArgFlag({longName.c_str()}, nullptr, nullptr, "")};
    char big[256];
    EXPECT_EQ(vnArgDescribe(big, sizeof big, &args[0], 0), 255u);
}

// The standard streams and the debugger receive what the default output writes.
class StreamCapture {
public:
    // Works on the file descriptor and not on the FILE object, so output is caught however it is
    // written. Text still buffered is flushed to the old target first, or it would end up in the
    // file.
    explicit StreamCapture(int fd) : fd_(fd) {
        std::fflush(nullptr);
        // mkstemp writes the real name over the X's, so the template needs a writable array, and
        // Finish needs the name to remove the file.
        std::snprintf(path_, sizeof path_, "/tmp/vnarg-capture-XXXXXX");
        file_ = ::mkstemp(path_);
        // The duplicate keeps the original stream reachable while fd_ points at the file.
        saved_ = ::dup(fd_);
        ::dup2(file_, fd_);
    }
    // To be called once for each capture: it closes both descriptors and removes the file. Without
    // it the stream would stay redirected.
    std::string Finish() {
        // Buffered text has to reach the file before the stream is switched back, and the switch
        // has to come before saved_ is closed.
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        // Writing through fd_ moved the position that file_ shares with it, so the file is rewound
        // before it is read.
        std::string text;
        ::lseek(file_, 0, SEEK_SET);
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(file_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
        ::close(file_);
        ::unlink(path_);
        return text;
    }

private:
    int fd_;
    int file_;
    int saved_;
    char path_[64];
};

TEST(ArgOutput, DefaultObjectWritesStreamsAndDebugger) {
    EXPECT_EQ(vnArgGetOutput().lineWidth, 80u);
    platform::testing::DebugOutputCapture debug;
    StreamCapture out(STDOUT_FILENO);
    StreamCapture err(STDERR_FILENO);
    AppOptions o;
    std::uint32_t flags = 0;
    const auto argv = Argv({"--usage"}, "prog");
    vnArgParse(2, argv.data(), o.args, flags);
    // The argument ends in a letter of two UTF-8 bytes. The streams get the bytes unchanged, while
    // the debugger's wide text holds one unit for it, U+00E9.
    const auto argv2 = Argv({"--pid", "x\xC3\xA9"}, "prog");
    const vnArgResult r = vnArgParse(3, argv2.data(), o.args, flags);
    vnArgPrintResult(r, flags);
    // Both streams are restored before the first comparison, so the message of a failed check is
    // not swallowed by a capture.
    const std::string errText = err.Finish();
    const std::string outText = out.Finish();
    EXPECT_EQ(outText, kUsage);
    const std::string message =
        "\"x\xC3\xA9\" is not a valid value for option \"-pid <{?}>\". Argument must be an integer of type "
        "'{?}'.\n";
    EXPECT_EQ(errText, message);
    // The usage text was printed while this capture was active too, so its absence shows that just
    // the error side goes to the debugger.
    EXPECT_EQ(debug.Text(), message);
    const auto records = debug.Records();
    // One record for each PrintError call, matching the three calls of an invalid value.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[0].wide);
    EXPECT_EQ(records[0].wideText, u"\"x\u00e9\" is not a valid value for option \"-pid <{?}>\"");
}

TEST(ArgOutput, DebugStringPieces) {
    struct Case {
        std::string text;
        std::vector<std::size_t> pieceBytes;  // UTF-8 bytes of each piece as sent
    };
    // The two-byte letter sits at 1022 and 1023, where a cut after 1023 bytes would halve it. The
    // piece ends before it, at 1022, and 2 + 976 = 978 bytes follow.
    std::string twoByteAtEnd = std::string(1022, 'a') + "\xC3\xA9" + std::string(976, 'b');
    // The same with four bytes from 1021 on: the first piece ends at 1021, and 4 + 10 = 14 bytes
    // follow.
    std::string fourByte = std::string(1021, 'a') + "\xF0\x9F\x98\x80" + std::string(10, 'b');
    // A piece holds up to 1023 bytes, so 3000 divides into 1023, 1023 and 954. An empty text is
    // still sent, as one empty record.
    const Case cases[] = {
        {"", {0}},
        {std::string(1023, 'a'), {1023}},
        {std::string(1024, 'a'), {1023, 1}},
        {twoByteAtEnd, {1022, 978}},
        {fourByte, {1021, 14}},
        {std::string(3000, 'x'), {1023, 1023, 954}},
    };
    for (const Case& c : cases) {
        platform::testing::DebugOutputCapture debug;
        vnOutputDebugStringUtf8(c.text.c_str());
        const auto records = debug.Records();
        ASSERT_EQ(records.size(), c.pieceBytes.size()) << c.text.size();
        std::string joined;
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].text.size(), c.pieceBytes[i]) << c.text.size() << " piece " << i;
            joined += records[i].text;
        }
        EXPECT_EQ(joined, c.text);
    }
    // A run of continuation bytes longer than a piece still ends: each piece
    // is cut at 1023 bytes and every stray byte becomes U+FFFD.
    platform::testing::DebugOutputCapture debug;
    // 0x80 cannot begin a character, so moving the cut back to the start of one finds none in the
    // whole piece. 2500 is 1023 + 1023 + 454.
    const std::string bad(2500, '\x80');
    vnOutputDebugStringUtf8(bad.c_str());
    const auto records = debug.Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].wideText.size(), 1023u);
    EXPECT_EQ(records[1].wideText.size(), 1023u);
    EXPECT_EQ(records[2].wideText.size(), 454u);
    EXPECT_EQ(records[0].wideText[0], u'\uFFFD');
}

TEST(ArgOutput, LongMessagesAreWrittenWhole) {
    OutputScope scope;
    const std::string text(5000, 'q');
    vnArgPrintResult(vnArgResult{8, 0, text.c_str(), nullptr}, 0);
    EXPECT_EQ(scope.capture.err, "Invalid Option: \"" + text + "\"\n");
    // The message has 17 characters in front, 5000 letters and 2 more behind, which is over the
    // 4096 allowed for a call. It has to come in several pieces that join without loss.
    EXPECT_GT(scope.capture.errorCalls.size(), 1u);
    for (const std::string& call : scope.capture.errorCalls) EXPECT_LE(call.size(), 4096u);
}

}  // namespace
