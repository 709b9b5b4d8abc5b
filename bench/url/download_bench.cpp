// A 256 MiB download from a loopback http.server: through the engine, driven by Process in a tight
// loop as the main loop would when work is pending, side by side with a libcurl easy transfer.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <ostream>
#include <streambuf>

#include "hyv-sdk/url/HttpPeer.h"
#include "url/CURLTransferrer.h"

namespace {

constexpr size_t kSize = 256u << 20;

// Counts what it is given and keeps nothing, as curl's -o /dev/null does.
class DiscardBuf : public std::streambuf {
protected:
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    int overflow(int c) override { return c; }
};

struct Peer {
    Peer() {
        std::string file(1 << 20, 'x');
        for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7);
        {
            std::ofstream f(dir / "big", std::ios::binary);
            for (size_t i = 0; i < kSize / file.size(); ++i)
                f.write(file.data(), static_cast<std::streamsize>(file.size()));
        }
        peer = std::make_unique<http_test::HttpPeer>(
            std::vector<std::string>{"--root", dir.path(), "--lifetime", "600"});
    }
    http_test::TempDir dir;
    std::unique_ptr<http_test::HttpPeer> peer;
};

Peer& GetPeer() {
    static Peer p;
    return p;
}

// Argument: the idle back-off in milliseconds (100 is the engine's default).
void BM_Download_Engine(benchmark::State& state) {
    Peer& p = GetPeer();
    hyv::url::CURLTransferrer::Settings settings;
    settings.maxBodySize = 1ull << 40;
    settings.idleBackoffMs = static_cast<long>(state.range(0));
    hyv::url::CURLTransferrer engine(settings);
    engine.Initialize();
    hyv::url::TransferOptions options;
    options.proxyMode = hyv::url::kProxyModeNone;
    for (auto _ : state) {
        DiscardBuf buf;
        std::ostream out(&buf);
        uint32_t status = 1;
        uint64_t bytes = 0;
        bool done = false;
        engine.Get(p.peer->Url("/files/big"), options, out,
                   [&](uint32_t s, const hyv::url::TransferInfo& info, const std::vector<std::string>&) {
                       status = s;
                       bytes = info.bytesReceived;
                       done = true;
                   });
        while (!done) engine.Process();
        if (status != 0 || bytes != kSize) state.SkipWithError("download failed");
    }
    engine.Shutdown();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

// The reference at its best: a libcurl easy transfer in this process (no process start, no
// shell), writing nowhere, as curl -o /dev/null does; a fresh connection each time, as ours.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

void BM_Download_LibcurlEasy(benchmark::State& state) {
    Peer& p = GetPeer();
    const std::string url = p.peer->Url("/files/big");
    CURL* easy = curl_easy_init();
    for (auto _ : state) {
        curl_easy_reset(easy);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
        curl_off_t bytes = 0;
        if (curl_easy_perform(easy) != CURLE_OK ||
            curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &bytes) != CURLE_OK ||
            bytes != static_cast<curl_off_t>(kSize))
            state.SkipWithError("libcurl transfer failed");
    }
    curl_easy_cleanup(easy);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

BENCHMARK(BM_Download_Engine)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Download_LibcurlEasy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
