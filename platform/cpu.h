// CPU feature queries: the processor-feature query of the operating system, CPUID, XGETBV and the
// emulation check, behind a swappable interface so tests can present any processor.
#pragma once

#include <cstdint>

namespace platform {

// Processor-feature numbers of the operating system's query, as the Windows call numbers them.
constexpr uint32_t kPfXmmiInstructionsAvailable = 6;  // the OS saves SSE state
constexpr uint32_t kPfXsaveEnabled = 17;              // the OS uses XSAVE (XGETBV may be read)

struct CpuidRegisters {
    uint32_t eax = 0;
    uint32_t ebx = 0;
    uint32_t ecx = 0;
    uint32_t edx = 0;
};

// The processor and the operating system as the feature detection sees them.
class Cpu {
public:
    virtual ~Cpu() = default;
    // Whether the operating system reports the numbered processor feature.
    virtual bool IsProcessorFeaturePresent(uint32_t feature) = 0;
    // CPUID of a leaf and sub-leaf; a leaf above the processor's highest reads as all zero.
    virtual CpuidRegisters Cpuid(uint32_t leaf, uint32_t subleaf) = 0;
    // XGETBV of an extended control register; only valid when XSAVE is enabled.
    virtual uint64_t Xgetbv(uint32_t xcr) = 0;
    // True when this x64 process runs emulated on an ARM64 machine.
    virtual bool IsX64EmulatedOnArm64() = 0;
};

// The processor this process runs on.
Cpu& SystemCpu();

// The instance every caller uses: SystemCpu() unless a test swapped in its own.
Cpu& CurrentCpu();

// Test seam: makes CurrentCpu() return `cpu` (nullptr restores the real one). Not thread-safe;
// swap only while no other thread queries.
void SetCpuForTest(Cpu* cpu);

}  // namespace platform
