// CPUID and XGETBV as read by the platform layer, against what the kernel reports in /proc/cpuinfo.
#include "platform/cpu.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// Reads the flag words of the first processor listed. The set stays empty when the file can't be
// opened or has no such line, so the caller checks for that before comparing.
std::set<std::string> KernelFlags() {
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    std::set<std::string> flags;
    while (std::getline(f, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::string w;
        while (words >> w) flags.insert(w);
        // The kernel repeats the line for each logical processor; the first one is enough.
        break;
    }
    return flags;
}

TEST(Cpu, CpuidAgreesWithTheKernel) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "not an x86-64 machine";
#endif
    const auto flags = KernelFlags();
    ASSERT_FALSE(flags.empty());
    platform::Cpu& cpu = platform::CurrentCpu();
    const auto l1 = cpu.Cpuid(1, 0);
    const auto l7 = cpu.Cpuid(7, 0);
    struct Bit {
        const char* flag;
        uint32_t reg;
        int bit;
    };
    // Each row ties a kernel flag name to one register bit: "aes" is bit 25 of ECX in leaf 1,
    // "bmi2" bit 8 of EBX in leaf 7.
    const Bit bits[] = {{"ssse3", l1.ecx, 9},     {"sse4_1", l1.ecx, 19}, {"aes", l1.ecx, 25},
                        {"pclmulqdq", l1.ecx, 1}, {"rdrand", l1.ecx, 30}, {"sha_ni", l7.ebx, 29},
                        {"bmi2", l7.ebx, 8},      {"adx", l7.ebx, 19},    {"sse2", l1.edx, 26}};
    // Both sides become bools, so a feature missing from both also counts as agreement.
    for (const Bit& b : bits) EXPECT_EQ(flags.count(b.flag) == 1, ((b.reg >> b.bit) & 1) == 1) << b.flag;
    // The kernel lists avx only when it saves the AVX state, which XGETBV then shows.
    EXPECT_EQ(flags.count("osxsave") == 1 || flags.count("xsave") == 1,
              cpu.IsProcessorFeaturePresent(platform::kPfXsaveEnabled));
    // XGETBV faults as an invalid opcode unless the system has enabled XSAVE, so it runs only
    // behind this check.
    if (cpu.IsProcessorFeaturePresent(platform::kPfXsaveEnabled)) {
        const uint64_t xcr0 = cpu.Xgetbv(0);
        EXPECT_TRUE(xcr0 & 0x2);  // SSE state
        EXPECT_EQ(flags.count("avx") == 1, (xcr0 & 0x4) != 0 && ((l1.ecx >> 28) & 1));
    }
    EXPECT_TRUE(cpu.IsProcessorFeaturePresent(platform::kPfXmmiInstructionsAvailable));
    EXPECT_FALSE(cpu.IsProcessorFeaturePresent(12345));
    EXPECT_FALSE(cpu.IsX64EmulatedOnArm64());
    // A leaf above the highest reads as zero.
    const auto top = cpu.Cpuid(0, 0).eax;
    const auto beyond = cpu.Cpuid(top + 1, 0);
    EXPECT_EQ(0u, beyond.eax | beyond.ebx | beyond.ecx | beyond.edx);
}

// Answers every leaf with four different values, so a reading of 3 in ECX can only come from this
// fake.
class OneLeafCpu : public platform::Cpu {
public:
    bool IsProcessorFeaturePresent(uint32_t) override { return false; }
    platform::CpuidRegisters Cpuid(uint32_t, uint32_t) override { return {1, 2, 3, 4}; }
    uint64_t Xgetbv(uint32_t) override { return 0; }
    bool IsX64EmulatedOnArm64() override { return true; }
};

TEST(Cpu, TestSeamSwapsTheProcessor) {
    OneLeafCpu fake;
    platform::SetCpuForTest(&fake);
    EXPECT_EQ(3u, platform::CurrentCpu().Cpuid(7, 0).ecx);
    EXPECT_TRUE(platform::CurrentCpu().IsX64EmulatedOnArm64());
    // The fake lives on this test's stack, so it must be unhooked before the test returns; null
    // brings the system processor back.
    platform::SetCpuForTest(nullptr);
    EXPECT_EQ(&platform::SystemCpu(), &platform::CurrentCpu());
}

}  // namespace
