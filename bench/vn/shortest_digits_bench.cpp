// The shortest digits of a double against std::to_chars (shortest form), side
// by side in one run over the same random doubles; the ratio is printed at the
// end.
#include <benchmark/benchmark.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vn/vnShortestDigits.h"

namespace {

// Times three digit conversions over one shared table of random bit patterns and keeps the lowest
// time seen for each benchmark. The table is filled during static initialization, before main
// runs; main passes a RatioReporter to the library, which calls ReportRuns with results and
// Finalize at the end. The loops wrap their index with the mask kCount - 1, so kCount must stay a
// power of two.
constexpr std::size_t kCount = 1 << 20;

// The fixed seed gives the same inputs on each run. Clearing the top bit leaves no negative
// values, and the redraw drops zero, infinities and NaNs; subnormals stay in.
std::vector<std::uint64_t> MakeBits() {
    std::mt19937_64 rng(3);
    std::vector<std::uint64_t> v(kCount);
    for (std::uint64_t& b : v) {
        do {
            b = rng() & 0x7FFFFFFFFFFFFFFFull;
        } while ((b >> 52) == 0x7FF || b == 0);
    }
    return v;
}
const std::vector<std::uint64_t> kBits = MakeBits();

void BM_vnShortestDigits(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        const std::uint64_t b = kBits[i];
        // The sign bit is already clear, so the shift leaves the biased exponent alone, from 0 to
        // 0x7FE.
        const vnDecimalDigits d =
            vnShortestDigits(b & ((std::uint64_t{1} << 52) - 1), static_cast<std::uint32_t>(b >> 52));
        benchmark::DoNotOptimize(d);
        i = (i + 1) & (kCount - 1);
    }
}

void BM_to_chars(benchmark::State& state) {
    std::size_t i = 0;
    char buf[32];
    for (auto _ : state) {
        const auto r = std::to_chars(buf, buf + sizeof buf, std::bit_cast<double>(kBits[i]),
                                     std::chars_format::scientific);
        benchmark::DoNotOptimize(r.ptr);
        benchmark::ClobberMemory();
        i = (i + 1) & (kCount - 1);
    }
}

void BM_vnRoundDigits6(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        std::uint64_t digits;
        const std::int32_t x = vnRoundDigits(std::bit_cast<double>(kBits[i]), digits, 6);
        benchmark::DoNotOptimize(x);
        benchmark::DoNotOptimize(digits);
        i = (i + 1) & (kCount - 1);
    }
}

BENCHMARK(BM_vnShortestDigits);
BENCHMARK(BM_to_chars);
BENCHMARK(BM_vnRoundDigits6);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // The fastest run of each counts: the one least disturbed by other
        // load on the machine.
        for (const Run& run : runs) {
            // With repetitions the library also reports aggregates such as mean and median; they
            // are not runs and must not enter the minimum.
            if (run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.run_name.function_name;
            const double ns = run.GetAdjustedRealTime();
            const auto it = times_.find(name);
            if (it == times_.end() || ns < it->second) times_[name] = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto ours = times_.find("BM_vnShortestDigits");
        const auto theirs = times_.find("BM_to_chars");
        // A benchmark filter can leave out either one, and then no ratio is printed. The keys must
        // match the registered function names.
        if (ours != times_.end() && theirs != times_.end())
            std::printf("\nvnShortestDigits %.2f ns, to_chars %.2f ns, ratio %.2f\n", ours->second,
                        theirs->second, ours->second / theirs->second);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
