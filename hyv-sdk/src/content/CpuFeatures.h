// Process-wide CPU feature word, used to pick the fastest SHA-256 block function.
#pragma once

#include <cstdint>

namespace hyv {

// Bits of the feature word. Bits 0 to 2 are always set (SSE and SSE2 are part of x86-64).
enum CpuFeature : uint32_t {
    kCpuFeatureBase = 1u << 0,
    kCpuFeatureSse = 1u << 1,
    kCpuFeatureSse2 = 1u << 2,
    kCpuFeatureSsse3 = 1u << 4,
    kCpuFeatureSse41 = 1u << 5,
    kCpuFeatureXsave = 1u << 6,
    kCpuFeatureAvx = 1u << 7,
    kCpuFeatureAvx2 = 1u << 8,
    kCpuFeatureAes = 1u << 9,
    kCpuFeatureRdrand = 1u << 10,
    kCpuFeaturePclmulqdq = 1u << 12,
    kCpuFeatureSha = 1u << 13,
    kCpuFeatureBmi2 = 1u << 14,
    kCpuFeatureAdx = 1u << 15,
};

// Computes the feature word from the processor and the operating system (platform::CurrentCpu):
// every instruction-set bit is accepted only when the OS saves the register state it uses.
uint32_t DetectCpuFeatures();

// True when every bit of `mask` is in the process-wide feature word, computed on the first call
// (safe from any thread; concurrent first calls agree on one stored value).
bool CpuHasFeatures(uint32_t mask);

}  // namespace hyv
