// SHA-256 (FIPS 180-4) with a portable block function and one using the CPU's SHA extensions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hyv {

constexpr size_t kSha256DigestSize = 32;
constexpr size_t kSha256BlockSize = 64;

// Which block function a digest uses; chosen once when the digest starts.
enum class Sha256Dispatch : uint8_t {
    kPortable = 0,
    kShaNi = 1,
};

struct Sha256State {
    Sha256Dispatch dispatch = Sha256Dispatch::kPortable;
    uint64_t bitLength = 0;  // message length so far, in bits
    uint32_t h[8] = {};
    uint8_t block[kSha256BlockSize] = {};
};

// True when the SHA-extension block function may run here: SSE2, SSSE3, SSE4.1 and SHA present.
bool Sha256ShaNiAvailable();

// Starts a digest with the fastest block function of this CPU.
void Sha256Init(Sha256State& state);
// Starts a digest with a given block function; kShaNi falls back to kPortable when the CPU lacks it.
void Sha256Init(Sha256State& state, Sha256Dispatch dispatch);
void Sha256Update(Sha256State& state, const void* data, size_t size);
// Pads, writes the 32-byte digest and leaves the state to be started again.
void Sha256Final(Sha256State& state, uint8_t digest[kSha256DigestSize]);

// One-shot digest with the fastest block function.
void Sha256(const void* data, size_t size, uint8_t digest[kSha256DigestSize]);

// Block functions: run `count` 64-byte blocks through the eight state words.
void Sha256BlockPortable(uint32_t state[8], const uint8_t* blocks, size_t count);
// Requires Sha256ShaNiAvailable().
void Sha256BlockShaNi(uint32_t state[8], const uint8_t* blocks, size_t count);

}  // namespace hyv
