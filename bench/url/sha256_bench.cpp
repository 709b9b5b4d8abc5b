// SHA-256 throughput: both of our block functions side by side with OpenSSL's EVP digest.
// For OpenSSL without its SHA instructions run with OPENSSL_ia32cap=":~0x20000000".
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "content/Sha256.h"

namespace {

// Hashes one in-memory buffer over and over with three SHA-256 implementations and reports the
// bytes per second of each. Ours runs init, update and final with the block function its dispatch
// argument selects, while the OpenSSL case makes a single EVP_Digest call. Both fill their input
// through Buffer before the timed loop, so building it is not measured.
std::string Buffer(size_t n) {
    std::string s(n, '\0');
    // As 131 is odd, 256 neighbouring bytes within a 512-byte stretch take every value once; the
    // shift then moves the pattern on, so byte 0 is 0 and byte 512 is 1.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 9));
    return s;
}

void Ours(benchmark::State& state, hyv::Sha256Dispatch dispatch) {
    // The early return keeps the forced dispatch from running on a CPU that lacks it.
    if (dispatch == hyv::Sha256Dispatch::kShaNi && !hyv::Sha256ShaNiAvailable()) {
        state.SkipWithError("no SHA instructions on this CPU");
        return;
    }
    const std::string data = Buffer(static_cast<size_t>(state.range(0)));
    uint8_t digest[32];
    for (auto _ : state) {
        hyv::Sha256State s;
        hyv::Sha256Init(s, dispatch);
        hyv::Sha256Update(s, data.data(), data.size());
        hyv::Sha256Final(s, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha256_ShaInstructions(benchmark::State& state) { Ours(state, hyv::Sha256Dispatch::kShaNi); }
void BM_Sha256_Portable(benchmark::State& state) { Ours(state, hyv::Sha256Dispatch::kPortable); }

void BM_Sha256_OpenSSL(benchmark::State& state) {
    const std::string data = Buffer(static_cast<size_t>(state.range(0)));
    unsigned char digest[32];
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Sha256_ShaInstructions)->Arg(1 << 20)->Arg(16 << 10)->Arg(64);
BENCHMARK(BM_Sha256_OpenSSL)->Arg(1 << 20)->Arg(16 << 10)->Arg(64);
BENCHMARK(BM_Sha256_Portable)->Arg(1 << 20)->Arg(16 << 10)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
