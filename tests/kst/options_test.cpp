// The value parsers of the command line, against the rules and the ranges of
// their types; the parse of a whole command line into the options.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "kst/KestraneOptions.h"
#include "vn/vnArgOutput.h"

namespace {

// One int64_t column type serves all three parsers because it holds both the lowest int32_t,
// -2147483648, and the highest uint32_t, 4294967295.
struct NumberCase {
    const char* text;
    std::optional<int64_t> i32, u32, u16;  // nothing: refused
};

TEST(ValueParsers, NumbersByType) {
    constexpr std::nullopt_t no = std::nullopt;
    // Empty text counts as 0, but a lone space or sign is refused: once anything is given, there
    // must be a digit. White space is skipped in front only, and the unsigned parsers take "-0"
    // but not "-1".
    const NumberCase cases[] = {
        {"", 0, 0, 0},
        {"0", 0, 0, 0},
        {"42", 42, 42, 42},
        {" 42", 42, 42, 42},
        {"\t\n\v\f\r 42", 42, 42, 42},
        {"42 ", no, no, no},
        {"4x2", no, no, no},
        {"+7", 7, 7, 7},
        {"-0", 0, 0, 0},
        {"-1", -1, no, no},
        {" ", no, no, no},
        {"+", no, no, no},
        {"-", no, no, no},
        {"+-1", no, no, no},
        {"0x10", no, no, no},
        {"007", 7, 7, 7},
        {"65535", 65535, 65535, 65535},
        {"65536", 65536, 65536, no},
        {"72820", 72820, 72820, no},  // 72820 mod 65536 = 7284
        {"2147483647", 2147483647, 2147483647, no},
        {"2147483648", no, 2147483648, no},
        {"-2147483648", -2147483648LL, no, no},
        {"-2147483649", no, no, no},
        {"4294967295", no, 4294967295LL, no},
        {"4294967296", no, no, no},
        {"18446744073709551617", no, no, no},  // 2^64 + 1 would wrap to 1
        {"99999999999999999999999", no, no, no},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        // Starting at 99 shows that the parser itself wrote the 0 expected after a refusal, or for
        // "0" and the empty text.
        int32_t i32 = 99;
        uint32_t u32 = 99;
        uint16_t u16 = 99;
        EXPECT_EQ(kst::ParseInt32Option(&i32, 0, c.text), c.i32.has_value());
        EXPECT_EQ(kst::ParseUInt32Option(&u32, 0, c.text), c.u32.has_value());
        EXPECT_EQ(kst::ParseUInt16Option(&u16, 0, c.text), c.u16.has_value());
        // A refused text leaves the target at 0, never at a partial value.
        EXPECT_EQ(i32, c.i32.value_or(0));
        EXPECT_EQ(u32, static_cast<uint32_t>(c.u32.value_or(0)));
        EXPECT_EQ(u16, static_cast<uint16_t>(c.u16.value_or(0)));
    }
}

// Swallows the parser's messages.
class QuietOutput final : public vnArgOutput {
public:
    // The two streams are kept apart so that a test can tell an error report from the help text.
    void Print(const char* text) override { out += text; }
    void PrintError(const char* text) override { err += text; }
    std::string out, err;
};

class OptionsParse : public ::testing::Test {
protected:
    // The output is shared by the whole process and output_ dies with the fixture, so the pointer
    // returned here must be put back in TearDown.
    void SetUp() override { previous_ = vnArgSetOutput(&output_); }
    void TearDown() override { vnArgSetOutput(previous_); }
    // Puts a program name in front as argv[0], so Parse({}) hands over an argc of 1. Results stay
    // in options_ between calls.
    uint32_t Parse(std::vector<const char*> args) {
        args.insert(args.begin(), "kst");
        return options_.Parse(static_cast<int>(args.size()), args.data());
    }
    QuietOutput output_;
    vnArgOutput* previous_ = nullptr;
    kst::KestraneOptions options_;
};

TEST_F(OptionsParse, EveryOptionReachesItsField) {
    // Mixes one and two dashes, and values after "=" or as the next argument. "-5" is taken as the
    // value of --pid despite its dash.
    EXPECT_EQ(
        Parse({"--pid", "-5", "-process_path=/opt/game/bin/game", "--program_id", "ABCD",
               "--program_version=4294967295", "-login_address", "login.example", "--login_port", "443"}),
        0u);
    EXPECT_EQ(options_.pid, -5);
    EXPECT_EQ(options_.process_path, "/opt/game/bin/game");
    EXPECT_EQ(options_.program_id, "ABCD");
    EXPECT_EQ(options_.program_version, 4294967295u);
    EXPECT_EQ(options_.login_address, "login.example");
    EXPECT_EQ(options_.login_port, 443);
    EXPECT_EQ(output_.err, "");
}

TEST_F(OptionsParse, LoginPortIsOptionalAndAnEmptyNumberIsZero) {
    // "--pid=" still counts as giving the option, so the parse succeeds with 0 instead of
    // reporting it missing.
    EXPECT_EQ(Parse({"--pid=", "--process_path", "/g", "--program_id", "A",
                     "--program_version=", "--login_address", "h"}),
              0u);
    EXPECT_EQ(options_.pid, 0);
    EXPECT_EQ(options_.program_version, 0u);
    EXPECT_EQ(options_.login_port, 0);
}

TEST_F(OptionsParse, VerdictsOfARefusedCommandLine) {
    EXPECT_EQ(Parse({}), 4004u);
    EXPECT_EQ(output_.err, "Required option is missing: \"-pid <{?}>\"\n");
    kst::KestraneOptions fresh;
    // Drops what the previous parse stored; output_ is not cleared and keeps collecting.
    options_ = fresh;
    EXPECT_EQ(Parse({"--help"}), 4002u);
    EXPECT_NE(output_.out.find("OPTIONS:"), std::string::npos);
    options_ = fresh;
    // Nothing required is missing and -1 fits an int32_t, yet this pid gets the same verdict as
    // --help, while -5 is accepted above.
    EXPECT_EQ(Parse({"--pid", "-1", "--process_path", "/g", "--program_id", "A", "--program_version", "1",
                     "--login_address", "h"}),
              4002u);
}

}  // namespace
