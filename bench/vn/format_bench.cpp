// The "{}" formatter against fmt::format_to_n on string fields, side by side in
// one run; the ratio (ours / fmt) of each row is printed at the end.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "vn/vnFormat.h"

namespace {

// Times two formatters on the same table of format strings and prints how they compare. Each
// benchmark takes a row index as its argument and formats that row into a stack buffer. The
// reporter's ReportRuns picks the index back out of the benchmark's name and stores the time under
// it in one map per formatter. PrintRatios joins the two maps by index, so it has to come after
// the run.
struct Row {
    const char* name;
    const char* format;
    const char* a;
    const char* b;
    const char* c;
};

const Row kRows[] = {
    {"message", "Argument must be of type '{}'.", "string", "", ""},
    {"three", "{} {} {}", "alpha", "beta", "gamma"},
    {"padded", "[{:>20}|{:<10}|{:^12}]", "right", "left", "centre"},
    {"precision", "{:.5} {:.3} {:.1}", "truncated", "abcdef", "xyz"},
    {"long", "user={} host={} path={}", "someone@example.invalid", "login.eu.example.invalid:1119",
     "/usr/local/share/games/companion/logs/kst-20261221T080000.123456.log"},
    {"positional", "{2}/{1}/{0}/{1}", "one", "two", "three"},
};

void BM_vnFormat(benchmark::State& state) {
    // The index comes from DenseRange below, whose upper bound is inclusive, hence kRowCount - 1
    // there.
    const Row& row = kRows[state.range(0)];
    char buffer[256];
    // The row is chosen at run time, so nothing is folded at compile time.
    for (auto _ : state) {
        const char* a = row.a;
        const char* b = row.b;
        const char* c = row.c;
        const std::uint64_t n = vnFormatTo(buffer, sizeof buffer, row.format, a, b, c);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetLabel(row.name);
}

void BM_fmt(benchmark::State& state) {
    const Row& row = kRows[state.range(0)];
    char buffer[256];
    // The row is chosen at run time, so nothing is folded at compile time.
    for (auto _ : state) {
        const char* a = row.a;
        const char* b = row.b;
        const char* c = row.c;
        // format_to_n writes no terminator, so one byte is held back: with 256 bytes at most 255
        // are written and r.out points at buffer[255] at the latest. r.size is the untruncated
        // length.
        const auto r = fmt::format_to_n(buffer, sizeof buffer - 1, fmt::runtime(row.format), a, b, c);
        *r.out = '\0';
        benchmark::DoNotOptimize(r.size);
        benchmark::ClobberMemory();
    }
    state.SetLabel(row.name);
}

constexpr int kRowCount = static_cast<int>(sizeof kRows / sizeof kRows[0]);
BENCHMARK(BM_vnFormat)->DenseRange(0, kRowCount - 1);
BENCHMARK(BM_fmt)->DenseRange(0, kRowCount - 1);

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Aggregates such as the mean or median of repeated runs are skipped, as they would
            // overwrite a measured time.
            if (run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.benchmark_name();
            const double ns = run.GetAdjustedRealTime();
            if (name.rfind("BM_vnFormat/", 0) == 0) {
                // The prefix is 12 characters long, so "BM_vnFormat/3" leaves "3" and the time
                // goes to row 3. If a row is run repeatedly, its last time stays.
                ours_[std::stoi(name.substr(12))] = ns;
            } else if (name.rfind("BM_fmt/", 0) == 0) {
                theirs_[std::stoi(name.substr(7))] = ns;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const {
        std::printf("\n%-12s %12s %12s %8s\n", "row", "vnFormat ns", "fmt ns", "ratio");
        double worst = 0;
        for (const auto& [index, ns] : ours_) {
            const auto it = theirs_.find(index);
            // A filter on the command line can leave a row with only one of its two times; such a
            // row is omitted, and the second test rules out a division by zero.
            if (it == theirs_.end() || it->second <= 0) continue;
            const double ratio = ns / it->second;
            worst = ratio > worst ? ratio : worst;
            std::printf("%-12s %12.1f %12.1f %8.2f\n", kRows[index].name, ns, it->second, ratio);
        }
        // The goal is only printed: a worse ratio does not change the exit code, and with no
        // complete pair the worst ratio reads 0.00.
        std::printf("worst ratio (vnFormat / fmt::format_to_n): %.2f (goal: at most 1.50)\n", worst);
    }

private:
    std::map<int, double> ours_;
    std::map<int, double> theirs_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
