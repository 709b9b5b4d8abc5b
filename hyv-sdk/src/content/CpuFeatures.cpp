/*
 * Builds one word of CPU feature bits from CPUID, XCR0 and operating system queries, and caches it
 * for the process. The detection itself is stateless and may run more than once; the check
 * publishes its first result in an atomic that later calls only read.
 */
#include "content/CpuFeatures.h"

#include <atomic>

#include "platform/cpu.h"

namespace hyv {
namespace {

// XCR0 bits: the OS saves XMM (SSE) and YMM (AVX) register state.
constexpr uint64_t kXcr0Sse = 1u << 1;
constexpr uint64_t kXcr0Avx = 1u << 2;

// 0 means "not computed yet"; a computed word always has bit 0 set.
std::atomic<uint32_t> g_features{0};

}  // namespace

// The bits that depend on vector registers pass through two gates, `sseState` and `avxState`,
// settled before any CPUID feature bit is read.
uint32_t DetectCpuFeatures() {
    platform::Cpu& cpu = platform::CurrentCpu();
    uint32_t word = kCpuFeatureBase | kCpuFeatureSse | kCpuFeatureSse2;

    const bool osSse = cpu.IsProcessorFeaturePresent(platform::kPfXmmiInstructionsAvailable);
    const bool osXsave = cpu.IsProcessorFeaturePresent(platform::kPfXsaveEnabled);

    bool sseState = osSse;
    bool avxState = false;
    if (osXsave) {
        // XGETBV faults unless the OS has enabled XSAVE, hence the enclosing test. XCR0 then
        // overrides the answer taken from `osSse`; without XSAVE, `avxState` stays false.
        const uint64_t xcr0 = cpu.Xgetbv(0);
        sseState = (xcr0 & kXcr0Sse) != 0;
        avxState = sseState && (xcr0 & kXcr0Avx) != 0;
        word |= kCpuFeatureXsave;
    }

    const platform::CpuidRegisters leaf0 = cpu.Cpuid(0, 0);
    // Leaf 0 reports the highest basic leaf. A higher one must not be queried, since some
    // processors answer it with data of another leaf, which would be misread as feature bits.
    const uint32_t maxLeaf = leaf0.eax;
    if (maxLeaf >= 1) {
        const platform::CpuidRegisters l1 = cpu.Cpuid(1, 0);
        if (sseState) {
            if (l1.ecx & (1u << 9)) word |= kCpuFeatureSsse3;
            if (l1.ecx & (1u << 19)) word |= kCpuFeatureSse41;
            if (l1.ecx & (1u << 25)) word |= kCpuFeatureAes;
            if (l1.ecx & (1u << 1)) word |= kCpuFeaturePclmulqdq;
        }
        if (avxState && (l1.ecx & (1u << 28))) word |= kCpuFeatureAvx;
        // RDRAND, like BMI2 and ADX below, works on general registers, so it needs no saved vector
        // state.
        if (l1.ecx & (1u << 30)) word |= kCpuFeatureRdrand;
    }
    if (maxLeaf >= 7) {
        const platform::CpuidRegisters l7 = cpu.Cpuid(7, 0);
        if (sseState && (l7.ebx & (1u << 29))) word |= kCpuFeatureSha;
        if (avxState && (l7.ebx & (1u << 5))) word |= kCpuFeatureAvx2;
        if (l7.ebx & (1u << 8)) word |= kCpuFeatureBmi2;
        if (l7.ebx & (1u << 19)) word |= kCpuFeatureAdx;
    }
    if (cpu.IsX64EmulatedOnArm64()) word &= ~static_cast<uint32_t>(kCpuFeatureAes);
    return word;
}

bool CpuHasFeatures(uint32_t mask) {
    uint32_t word = g_features.load(std::memory_order_acquire);
    if (word == 0) {
        uint32_t detected = DetectCpuFeatures();
        uint32_t expected = 0;
        // The first stored value wins; a racing thread then uses that one.
        if (g_features.compare_exchange_strong(expected, detected, std::memory_order_acq_rel)) {
            word = detected;
        } else {
            // The failed exchange has written the other thread's word into `expected`.
            word = expected;
        }
    }
    // All requested bits must be present; a mask of 0 gives true.
    return (word & mask) == mask;
}

}  // namespace hyv
