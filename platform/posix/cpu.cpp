#include "platform/cpu.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define PLATFORM_CPU_X86 1
#endif

namespace platform {
namespace {

class PosixCpu final : public Cpu {
public:
    bool IsProcessorFeaturePresent(uint32_t feature) override {
        switch (feature) {
            case kPfXmmiInstructionsAvailable:
#if PLATFORM_CPU_X86
                // Every x86-64 kernel saves SSE state; SSE is part of the base instruction set.
                return true;
#else
                return false;
#endif
            case kPfXsaveEnabled: {
                // Linux sets OSXSAVE (CPUID.1:ECX bit 27) exactly when it enabled XSAVE in CR4.
                CpuidRegisters r = Cpuid(1, 0);
                return (r.ecx & (1u << 27)) != 0;
            }
            default:
                return false;
        }
    }

    CpuidRegisters Cpuid(uint32_t leaf, uint32_t subleaf) override {
        CpuidRegisters r;
#if PLATFORM_CPU_X86
        unsigned int a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid_count(leaf, subleaf, &a, &b, &c, &d)) {
            r.eax = a;
            r.ebx = b;
            r.ecx = c;
            r.edx = d;
        }
#else
        (void)leaf;
        (void)subleaf;
#endif
        return r;
    }

    uint64_t Xgetbv(uint32_t xcr) override {
#if PLATFORM_CPU_X86
        uint32_t lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(xcr));
        return (static_cast<uint64_t>(hi) << 32) | lo;
#else
        (void)xcr;
        return 0;
#endif
    }

    // Linux runs no x64 code under an ARM64 emulator of its own kind.
    bool IsX64EmulatedOnArm64() override { return false; }
};

std::atomic<Cpu*> g_testCpu{nullptr};

}  // namespace

Cpu& SystemCpu() {
    static PosixCpu cpu;
    return cpu;
}

Cpu& CurrentCpu() {
    Cpu* cpu = g_testCpu.load(std::memory_order_acquire);
    return cpu != nullptr ? *cpu : SystemCpu();
}

void SetCpuForTest(Cpu* cpu) { g_testCpu.store(cpu, std::memory_order_release); }

}  // namespace platform
