// The printf engine against the C library's snprintf on common formats, side
// by side in one run; the ratio (ours / snprintf) of each row is printed at
// the end.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vn/vnOutput.h"
#include "vn/vnPrintf.h"

namespace {

// Values are read through volatile copies so that nothing is folded.
volatile int gInt = 12345;
volatile int gInt2 = 0xbeef;
volatile long long gLong = -1234567890123456789ll;
const char* volatile gText = "hello, world";
const char* volatile gHost = "login.eu.example.invalid";

std::vector<double> MakeDoubles() {
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    std::vector<double> v(1024);
    for (double& d : v) d = mantissa(rng) * std::pow(10.0, static_cast<int>(rng() % 13) - 6);
    return v;
}
const std::vector<double> kDoubles = MakeDoubles();

struct Sink {
    char buffer[256];
};

std::uint64_t Ours(Sink& s, const char* format, ...) {
    vnSNPrintfOutput<char> out(s.buffer, sizeof s.buffer);
    va_list ap;
    va_start(ap, format);
    vnVPrintf(format, ap, 0, out);
    va_end(ap);
    // Terminated the way the SDK's bounded formatter does it.
    s.buffer[out.total < sizeof s.buffer ? out.total : sizeof s.buffer - 1] = '\0';
    return out.total;
}

std::uint64_t Theirs(Sink& s, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(s.buffer, sizeof s.buffer, format, ap);
    va_end(ap);
    return static_cast<std::uint64_t>(n);
}

using Fn = std::uint64_t (*)(Sink&, const char*, ...);

struct Row {
    const char* name;
    std::uint64_t (*run)(Fn, Sink&, std::size_t);
};

const char kLiteral[] =
    "This line is one hundred characters of literal text without a single conversion in it, to be copied.";

const Row kRows[] = {
    {"int", [](Fn f, Sink& s, std::size_t) { return f(s, "%d", gInt); }},
    {"int_string_hex", [](Fn f, Sink& s, std::size_t) { return f(s, "%d %s %08x", gInt, gText, gInt2); }},
    {"int64", [](Fn f, Sink& s, std::size_t) { return f(s, "%lld", gLong); }},
    {"string", [](Fn f, Sink& s, std::size_t) { return f(s, "%s", gHost); }},
    {"string_padded", [](Fn f, Sink& s, std::size_t) { return f(s, "[%-30s|%10s]", gHost, gText); }},
    {"literal_100", [](Fn f, Sink& s, std::size_t) { return f(s, kLiteral); }},
    {"log_line",
     [](Fn f, Sink& s, std::size_t) {
         return f(s, "[sslfilter_id=%u] %s: connecting to %s:%d", 7u, "Handshake", gHost, 1119);
     }},
    {"fixed_2", [](Fn f, Sink& s, std::size_t i) { return f(s, "%.2f", kDoubles[i]); }},
    {"fixed", [](Fn f, Sink& s, std::size_t i) { return f(s, "%f", kDoubles[i]); }},
    {"f_g_e",
     [](Fn f, Sink& s, std::size_t i) {
         return f(s, "%.3f %g %e", kDoubles[i], kDoubles[i + 1], kDoubles[i + 2]);
     }},
    {"general", [](Fn f, Sink& s, std::size_t i) { return f(s, "%g", kDoubles[i]); }},
    {"general_17", [](Fn f, Sink& s, std::size_t i) { return f(s, "%.17g", kDoubles[i]); }},
    // 15 significant digits: every double's shortest digits fit, so both write the same text.
    {"general_15", [](Fn f, Sink& s, std::size_t i) { return f(s, "%.15g", kDoubles[i]); }},
    {"exponent", [](Fn f, Sink& s, std::size_t i) { return f(s, "%e", kDoubles[i]); }},
};

template <bool kOurs>
void BM_Row(benchmark::State& state, int rowIndex) {
    const Row& row = kRows[rowIndex];
    Sink sink;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(row.run(kOurs ? &Ours : &Theirs, sink, i));
        benchmark::ClobberMemory();
        i = (i + 3) & 1015;
    }
}

constexpr int kRowCount = static_cast<int>(sizeof kRows / sizeof kRows[0]);

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // The fastest run of a row counts: the one least disturbed by other
        // load on the machine.
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.run_name.function_name;
            const std::size_t slash = name.find('/');
            if (slash == std::string::npos) continue;
            const int row = std::stoi(name.substr(slash + 1));
            auto& times = name.rfind("vnPrintf/", 0) == 0 ? ours_ : theirs_;
            const double ns = run.GetAdjustedRealTime();
            const auto it = times.find(row);
            if (it == times.end() || ns < it->second) times[row] = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // Whether both did the same work: how many of the row's 1016 outputs differ in text (for
        // "%.17g" ours writes the shortest digits padded with zeros, glibc 17 exact digits).
        std::printf("\n%-16s %12s %12s %8s %8s\n", "row", "vnPrintf ns", "snprintf ns", "ratio", "differ");
        for (const auto& [row, ns] : ours_) {
            const auto it = theirs_.find(row);
            if (it == theirs_.end()) continue;
            int differ = 0;
            for (std::size_t i = 0; i < 1016; ++i) {
                Sink a, b;
                kRows[row].run(&Ours, a, i);
                kRows[row].run(&Theirs, b, i);
                if (std::string(a.buffer) != std::string(b.buffer)) ++differ;
            }
            std::printf("%-16s %12.1f %12.1f %8.2f %8d\n", kRows[row].name, ns, it->second, ns / it->second,
                        differ);
        }
    }

private:
    std::map<int, double> ours_, theirs_;
};

}  // namespace

int main(int argc, char** argv) {
    // Each row's pair runs back to back, in several rounds, so that both see
    // the same machine load; the fastest round of each counts.
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        for (int row = 0; row < kRowCount; ++row) {
            const std::string suffix = std::to_string(row) + "/" + kRows[row].name;
            benchmark::RegisterBenchmark(("vnPrintf/" + suffix).c_str(),
                                         [row](benchmark::State& s) { BM_Row<true>(s, row); });
            benchmark::RegisterBenchmark(("snprintf/" + suffix).c_str(),
                                         [row](benchmark::State& s) { BM_Row<false>(s, row); });
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
