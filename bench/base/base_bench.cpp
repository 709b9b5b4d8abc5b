// The SDK base's hot paths: a log statement that its gates refuse (every SDK record at the
// application's verbosity), a delivered record, status names and IP address text.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "base/IpAddress.h"
#include "base/Log.h"
#include "base/Status.h"
#include "hyv/low/pb/client/rpc_types.pb.h"

namespace {

using hyv::log::Level;

// A logger at level 3, as a verbose application might set, refusing a debug record at its gate.
void BM_LogSuppressed(benchmark::State& state) {
    // The library calls this function several times with growing iteration counts, so each call
    // registers its own logger and takes it down again at the end.
    const uint32_t id = hyv::log::RegisterLogger(3);
    hyv::log::FunctionSink sink([](Level, const std::string&) {});
    hyv::log::AddSink(id, &sink);
    uint64_t value = 0;
    for (auto _ : state) {
        HYV_LOG(hyv::log::GetRpcChannel(), Level::kDebug).Field("event", "e").Field("count", ++value);
        // Makes the compiler assume that memory has changed, so whatever the gate reads is loaded
        // again on each pass and not hoisted out of the loop.
        benchmark::ClobberMemory();
    }
    // The sink is a local registered by address, so it has to be detached before this function
    // returns.
    hyv::log::RemoveSinks(id);
    hyv::log::FreeRegistryIfEmpty();
    benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_LogSuppressed);

void BM_LogDelivered(benchmark::State& state) {
    const uint32_t id = hyv::log::RegisterLogger(1);
    std::size_t bytes = 0;
    // The sink only adds up text lengths, so the time is spent on building and handing over the
    // record, with no output device involved.
    hyv::log::FunctionSink sink([&bytes](Level, const std::string& text) { bytes += text.size(); });
    hyv::log::AddSink(id, &sink);
    uint64_t value = 0;
    for (auto _ : state) {
        HYV_LOG(hyv::log::GetRpcChannel(), Level::kDebug)
            .Field("event", "rpc_send")
            .Field("method", "hyv::rpc::Connection::Send")
            .Field("token", ++value);
    }
    hyv::log::RemoveSinks(id);
    hyv::log::FreeRegistryIfEmpty();
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_LogDelivered);

void BM_DebugText(benchmark::State& state) {
    hyv::protocol::Header header;
    header.set_service_id(0);
    header.set_method_id(3);
    header.set_token(17);
    header.set_service_hash(0xDEC4F9C0);
    header.set_client_id("0123456789abcdef");
    for (auto _ : state) benchmark::DoNotOptimize(hyv::log::DebugText(header));
}
BENCHMARK(BM_DebugText);

// Uses the same field values as BM_DebugText, so the two figures compare; change both headers
// together.
void BM_ShortDebugString(benchmark::State& state) {
    hyv::protocol::Header header;
    header.set_service_id(0);
    header.set_method_id(3);
    header.set_token(17);
    header.set_service_hash(0xDEC4F9C0);
    header.set_client_id("0123456789abcdef");
    for (auto _ : state) benchmark::DoNotOptimize(header.ShortDebugString());
}
BENCHMARK(BM_ShortDebugString);

void BM_StatusName(benchmark::State& state) {
    uint32_t code = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hyv::GetStatusName(code));
        // 997 and 50000 share no factor, so the walk visits every code from 0 to 49999 before
        // repeating: 0, 997, ... 49850, then 50847 wraps to 847.
        code = (code + 997) % 50000;
    }
}
BENCHMARK(BM_StatusName);

void BM_IpAddressParse(benchmark::State& state) {
    const char* text = "[2001:db8:85a3::8a2e:370:7334]:443";
    // Measured once out here, so that strlen is not part of the timed parse.
    const std::size_t length = std::strlen(text);
    hyv::IpAddress address;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hyv::IpAddressParse(text, length, &address));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_IpAddressParse);

void BM_IpAddressFormat(benchmark::State& state) {
    hyv::IpAddress address;
    // 28 is the literal's length without its terminator and must change with the text.
    hyv::IpAddressParse("2001:db8:85a3::8a2e:370:7334", 28, &address);
    char buffer[66];
    for (auto _ : state) {
        benchmark::DoNotOptimize(hyv::IpAddressFormat(&address, buffer, sizeof(buffer)));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_IpAddressFormat);

}  // namespace

BENCHMARK_MAIN();
