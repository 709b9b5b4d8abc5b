// SHA-256 against OpenSSL's, with and without the CPU's SHA instructions.
#include "content/Sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "content/CpuFeatures.h"
#include "platform/cpu.h"

namespace hyv {
namespace {

// High half of the byte first: 0x3f gives '3', then 'f'.
std::string Hex(const uint8_t* d, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[d[i] >> 4];
        s += kDigits[d[i] & 15];
    }
    return s;
}

// The generator comes in by reference, so successive calls go on with its sequence and split their
// data differently. The digest must not depend on the split.
std::string Ours(Sha256Dispatch dispatch, const std::string& data, std::mt19937& rng) {
    Sha256State s;
    Sha256Init(s, dispatch);
    // Random split into updates, to cross block boundaries at every offset.
    size_t pos = 0;
    // A draw of 0 gives an empty update, which must leave the digest unchanged; the loop then
    // simply draws again. Empty data skips the loop and goes from init straight to final.
    while (pos < data.size()) {
        // About one draw in three is below 200 bytes, to leave partly filled blocks; the others
        // reach 99999 bytes, to run many blocks in one update. The minimum keeps the last piece
        // inside the data.
        size_t n = std::min<size_t>(data.size() - pos, rng() % 3 == 0 ? rng() % 200 : rng() % 100000);
        Sha256Update(s, data.data() + pos, n);
        pos += n;
    }
    uint8_t d[32];
    Sha256Final(s, d);
    return Hex(d, 32);
}

std::string OpenSsl(const std::string& data) {
    uint8_t d[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), d, &len, EVP_sha256(), nullptr);
    return Hex(d, len);
}

// Runs each test once per block function. Skipping in SetUp keeps the test body from running, so
// the SHA instructions are not executed on a CPU without them.
class Sha256Test : public ::testing::TestWithParam<Sha256Dispatch> {
protected:
    void SetUp() override {
        if (GetParam() == Sha256Dispatch::kShaNi && !Sha256ShaNiAvailable()) {
            GTEST_SKIP() << "this CPU has no SHA instructions";
        }
    }
};

TEST_P(Sha256Test, StandardVectors) {
    std::mt19937 rng(1);
    EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", Ours(GetParam(), "", rng));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
              Ours(GetParam(), "abc", rng));
    // These 56 bytes do not fit one block with their padding: 56 + 1 + 8 is 65, so the length goes
    // into a second block.
    EXPECT_EQ("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
              Ours(GetParam(), "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", rng));
    // A million bytes are exactly 15625 blocks of 64, so the padding makes up a block of its own.
    EXPECT_EQ("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
              Ours(GetParam(), std::string(1000000, 'a'), rng));
}

TEST_P(Sha256Test, MatchesOpenSslOnRandomLengths) {
    // A fixed seed makes the data, lengths and splits the same in every run, so a failing length
    // can be reproduced.
    std::mt19937 rng(20261221);
    std::string buf(1 << 20, '\0');
    for (auto& c : buf) c = static_cast<char>(rng());
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);  // every padding case
    // Lengths up to one byte below the buffer size; the full buffer is added after the loop.
    for (int i = 0; i < 40; ++i) lengths.push_back(rng() % (1 << 20));
    lengths.push_back(1 << 20);
    for (size_t n : lengths) {
        const std::string data = buf.substr(0, n);
        ASSERT_EQ(OpenSsl(data), Ours(GetParam(), data, rng)) << "length " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(BothBlockFunctions, Sha256Test,
                         ::testing::Values(Sha256Dispatch::kPortable, Sha256Dispatch::kShaNi),
                         [](const auto& info) {
                             // The name becomes part of the test's name, where letters, digits and
                             // underscores are allowed.
                             return std::string(info.param == Sha256Dispatch::kShaNi ? "ShaInstructions"
                                                                                     : "Portable");
                         });

TEST(Sha256, DefaultChoiceFollowsTheCpu) {
    Sha256State s;
    Sha256Init(s);
    EXPECT_EQ(Sha256ShaNiAvailable() ? Sha256Dispatch::kShaNi : Sha256Dispatch::kPortable, s.dispatch);
}

// A processor and operating system made up by the test.
class FakeCpu : public platform::Cpu {
public:
    // Two features follow the flags below; any other query is answered with false.
    bool IsProcessorFeaturePresent(uint32_t f) override {
        return f == platform::kPfXmmiInstructionsAvailable ? osSse
                                                           : f == platform::kPfXsaveEnabled && osXsave;
    }
    platform::CpuidRegisters Cpuid(uint32_t leaf, uint32_t) override {
        // Leaf 0 reports the highest leaf available; with 7 there, a caller may go on to ask for
        // leaf 7.
        if (leaf == 0) return {7, 0, 0, 0};
        if (leaf == 1) return {0, 0, leaf1Ecx, 0};
        if (leaf == 7) return {0, leaf7Ebx, 0, 0};
        return {};
    }
    uint64_t Xgetbv(uint32_t) override { return xcr0; }
    bool IsX64EmulatedOnArm64() override { return emulated; }

    bool osSse = true, osXsave = true, emulated = false;
    // Bits 0, 1 and 2 of XCR0 stand for x87, SSE and AVX state, so the default is a system that
    // saves all three.
    uint64_t xcr0 = 0x7;
    // SSSE3, SSE4.1, AES, PCLMULQDQ, AVX, RDRAND, OSXSAVE; SHA, AVX2, BMI2, ADX.
    uint32_t leaf1Ecx =
        (1u << 9) | (1u << 19) | (1u << 25) | (1u << 1) | (1u << 28) | (1u << 30) | (1u << 27);
    uint32_t leaf7Ebx = (1u << 29) | (1u << 5) | (1u << 8) | (1u << 19);
};

TEST(CpuFeatures, BitsNeedTheRegisterStateTheOsSaves) {
    FakeCpu cpu;
    // The installed pointer refers to a local object, so the last line of the test has to take it
    // out again before cpu goes out of scope.
    platform::SetCpuForTest(&cpu);
    const uint32_t all = DetectCpuFeatures();
    EXPECT_EQ(0x7u, all & 0x7u);
    for (uint32_t bit : {kCpuFeatureSsse3, kCpuFeatureSse41, kCpuFeatureXsave, kCpuFeatureAvx,
                         kCpuFeatureAvx2, kCpuFeatureAes, kCpuFeatureRdrand, kCpuFeaturePclmulqdq,
                         kCpuFeatureSha, kCpuFeatureBmi2, kCpuFeatureAdx}) {
        EXPECT_TRUE(all & bit) << bit;
    }
    // The CPUID bits stay set throughout; what changes is the state the system saves. SHA works on
    // the SSE registers, so it remains while AVX and AVX2 drop out.
    cpu.xcr0 = 0x3;  // no AVX state
    uint32_t w = DetectCpuFeatures();
    EXPECT_FALSE(w & kCpuFeatureAvx);
    EXPECT_FALSE(w & kCpuFeatureAvx2);
    EXPECT_TRUE(w & kCpuFeatureSha);
    cpu.xcr0 = 0x1;  // not even SSE state
    w = DetectCpuFeatures();
    EXPECT_FALSE(w & kCpuFeatureSha);
    EXPECT_FALSE(w & kCpuFeatureSsse3);
    EXPECT_TRUE(w & kCpuFeatureBmi2);  // needs no register state
    cpu.osXsave = false;               // SSE state from the OS query only, and no AVX at all
    // XCR0 claims all states again, but without XSAVE it must not count: AVX stays off, and SHA is
    // back because osSse is still true.
    cpu.xcr0 = 0x7;
    w = DetectCpuFeatures();
    EXPECT_TRUE(w & kCpuFeatureSha);
    EXPECT_FALSE(w & kCpuFeatureAvx);
    EXPECT_FALSE(w & kCpuFeatureXsave);
    cpu.emulated = true;
    EXPECT_FALSE(DetectCpuFeatures() & kCpuFeatureAes);
    platform::SetCpuForTest(nullptr);
}

}  // namespace
}  // namespace hyv
