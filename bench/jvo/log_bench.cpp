// The logging framework against spdlog's asynchronous logger, both writing the
// same lines to a file through a writer thread:
// - throughput: lines per second from 1 and 4 producer threads, timed from the
//   first statement until every line is in the file (the writer drained and
//   joined); every run checks that no line was lost;
// - producer side: what one statement costs the logging thread, with the
//   writer running;
// - a statement below the channel's threshold (its operand must not run).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jvo/log/Log.h"
#include "jvo/log/LogFiles.h"
#include "jvo/log/Sinks.h"
#include "jvo/log/ThreadNames.h"

#ifdef KST_BENCH_WITH_SPDLOG
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

constexpr const char* kPayload = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kLinesPerRun = 400000;

// Not constexpr: the gate must read the threshold at run time.
jvo::log::Channel g_channel{"Bench", 0, 1};
jvo::log::Channel g_quietChannel{"Quiet", 0, 3};

std::atomic<long> g_evaluations{0};
const char* CountedOperand() {
    g_evaluations.fetch_add(1, std::memory_order_relaxed);
    return "x";
}

std::string TempFolder() {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/kst-log-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    return pattern;
}

long CountLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    long lines = 0;
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i) lines += buffer[i] == '\n';
    }
    return lines;
}

struct Folder {
    std::string path = TempFolder();
    ~Folder() {
        const std::string command = "rm -rf '" + path + "'";
        if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
    }
};

void RegisterThreadedFileSink(const std::string& file) {
    std::unique_ptr<jvo::log::Sink> tree =
        std::make_unique<jvo::log::ThreadedSink>(std::make_unique<jvo::log::FileSink>(file, false, false));
    jvo::log::SinkRegistry::Instance()->AddSink(tree);
}

void RunProducers(int threads, const std::function<void(int, int)>& produce) {
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t) producers.emplace_back(produce, t, kLinesPerRun / threads);
    for (auto& p : producers) p.join();
}

// --- throughput ------------------------------------------------------------

void BM_Jvo_Throughput(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    Folder folder;
    int run = 0;
    for (auto _ : state) {
        const std::string file = folder.path + "/jvo-" + std::to_string(run++) + ".log";
        RegisterThreadedFileSink(file);
        const auto start = std::chrono::steady_clock::now();
        RunProducers(threads, [](int t, int lines) {
            const std::string name = "Worker" + std::to_string(t);
            jvo::ScopedThreadName scoped(name.c_str());
            for (int i = 0; i < lines; ++i) {
                JVO_LOG(g_channel, jvo::log::kInfo)
                    << "thread " << t << " line " << i << " payload " << kPayload;
            }
        });
        jvo::log::SinkRegistry::DestroyInstance();  // drains and joins the writer, closes the file
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (CountLines(file) != kLinesPerRun) state.SkipWithError("lines were lost");
        unlink(file.c_str());
    }
    state.SetItemsProcessed(state.iterations() * kLinesPerRun);
}
BENCHMARK(BM_Jvo_Throughput)->Arg(1)->Arg(4)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

#ifdef KST_BENCH_WITH_SPDLOG
constexpr const char* kSpdlogPattern = "%L %Y-%m-%d %H:%M:%S.%f [%n] {%t} %v";

std::shared_ptr<spdlog::async_logger> MakeSpdlog(const std::string& file,
                                                 const std::shared_ptr<spdlog::details::thread_pool>& pool) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, true);
    auto logger =
        std::make_shared<spdlog::async_logger>("Bench", sink, pool, spdlog::async_overflow_policy::block);
    logger->set_pattern(kSpdlogPattern, spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::debug);
    return logger;
}

void BM_Spdlog_Throughput(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    Folder folder;
    int run = 0;
    for (auto _ : state) {
        const std::string file = folder.path + "/spdlog-" + std::to_string(run++) + ".log";
        auto pool = std::make_shared<spdlog::details::thread_pool>(static_cast<size_t>(state.range(1)), 1);
        auto logger = MakeSpdlog(file, pool);
        const auto start = std::chrono::steady_clock::now();
        RunProducers(threads, [&logger](int t, int lines) {
            for (int i = 0; i < lines; ++i) logger->info("thread {} line {} payload {}", t, i, kPayload);
        });
        logger.reset();
        pool.reset();  // drains the queue and joins the worker; the sink closes the file
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (CountLines(file) != kLinesPerRun) state.SkipWithError("lines were lost");
        unlink(file.c_str());
    }
    state.SetItemsProcessed(state.iterations() * kLinesPerRun);
}
// Arguments: producer threads, queue slots (8192 is spdlog's default).
BENCHMARK(BM_Spdlog_Throughput)
    ->Args({1, 8192})
    ->Args({4, 8192})
    ->Args({1, 1 << 17})
    ->Args({4, 1 << 17})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
#endif

// --- producer side -----------------------------------------------------------

constexpr int kProducerIterations = 200000;

void BM_Jvo_ProducerCost(benchmark::State& state) {
    Folder folder;
    RegisterThreadedFileSink(folder.path + "/jvo-producer.log");
    jvo::ScopedThreadName scoped("Worker0");
    int i = 0;
    for (auto _ : state) {
        JVO_LOG(g_channel, jvo::log::kInfo) << "thread " << 0 << " line " << i++ << " payload " << kPayload;
    }
    jvo::log::SinkRegistry::DestroyInstance();  // after the timed loop
}
BENCHMARK(BM_Jvo_ProducerCost)->Iterations(kProducerIterations);

#ifdef KST_BENCH_WITH_SPDLOG
void BM_Spdlog_ProducerCost(benchmark::State& state) {
    Folder folder;
    // Room for every statement, so that the producer never waits for the writer.
    auto pool = std::make_shared<spdlog::details::thread_pool>(kProducerIterations + 1024, 1);
    auto logger = MakeSpdlog(folder.path + "/spdlog-producer.log", pool);
    int i = 0;
    for (auto _ : state) logger->info("thread {} line {} payload {}", 0, i++, kPayload);
    logger.reset();  // after the timed loop
    pool.reset();
}
BENCHMARK(BM_Spdlog_ProducerCost)->Iterations(kProducerIterations);
#endif

// --- below the threshold ---------------------------------------------------------

void BM_Jvo_BelowThreshold(benchmark::State& state) {
    g_evaluations = 0;
    for (auto _ : state) {
        JVO_LOG(g_quietChannel, jvo::log::kDebug) << "never " << CountedOperand();
        benchmark::ClobberMemory();  // the threshold is read again every time
    }
    if (g_evaluations != 0) state.SkipWithError("an operand was evaluated");
    state.counters["operand_evaluations"] = static_cast<double>(g_evaluations.load());
}
BENCHMARK(BM_Jvo_BelowThreshold);

#ifdef KST_BENCH_WITH_SPDLOG
void BM_Spdlog_BelowThreshold(benchmark::State& state) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/null", true);
    auto logger = std::make_shared<spdlog::logger>("Quiet", sink);
    logger->set_level(spdlog::level::warn);
    g_evaluations = 0;
    for (auto _ : state) {
        logger->debug("never {}", CountedOperand());  // spdlog evaluates its arguments
        benchmark::ClobberMemory();
    }
    state.counters["operand_evaluations"] = static_cast<double>(g_evaluations.load());
}
BENCHMARK(BM_Spdlog_BelowThreshold);
#endif

// --- pruning ---------------------------------------------------------------------

// A folder of 2000 log files of one stem, 1000 of them too old: the walk, the
// sort and 1985 deletions.
void BM_PruneOldLogs(benchmark::State& state) {
    Folder folder;
    jvo::log::LoggingConfiguration config;
    config.directory = folder.path;
    config.filePrefixes = {"kst-hyv", "kst"};
    const int64_t nowSeconds = 1766000000;
    for (auto _ : state) {
        for (int i = 0; i < 2000; ++i) {
            const std::string name = folder.path + "/kst-" + std::to_string(i) + ".log";
            FILE* file = fopen(name.c_str(), "w");
            if (file) fclose(file);
            struct timespec times[2] = {{nowSeconds - (i < 1000 ? 20 : 1) * 86400 + i, 0}, {}};
            times[1] = times[0];
            utimensat(AT_FDCWD, name.c_str(), times, 0);
        }
        const auto start = std::chrono::steady_clock::now();
        jvo::log::PruneOldLogs(config, folder.path, nowSeconds * 10000000LL);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_PruneOldLogs)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
