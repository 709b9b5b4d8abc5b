// TLS through the SDK's filter over loopback against a plain OpenSSL client (SSL_read/SSL_write
// on a socket), both talking to the same OpenSSL server thread: bulk throughput both ways and
// full handshakes (TCP connect, TLS 1.2 handshake, chain and host-name checks) per second.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/Status.h"
#include "platform/tls/TlsTestSupport.h"
#include "ssl/SSLModule.h"

namespace {

// 8388608 bytes. Upload sends whole 65536-byte blocks, 128 of them here, so this must stay a
// multiple of that size to match the count it announces.
constexpr size_t kBulk = 8 << 20;

// The server: per connection one command byte and an 8-byte count:
// 'S' send that many bytes, 'K' read that many and answer one byte, 'H' nothing (close).
class Server {
public:
    Server() {
        const tlstest::Pki& pki = tlstest::Pki::Get();
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx_, pki.Path("localhost-chain.pem").c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, pki.Path("localhost.key").c_str(), SSL_FILETYPE_PEM);
        // With the session cache and tickets both off, no client can resume an earlier session, so
        // each handshake counted is a full one.
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 64);
        socklen_t len = sizeof a;
        // The address was bound with port 0, which lets the kernel pick a free port; this reads
        // back the one it chose.
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // Started last, because Run uses the context and the listening socket from its first step.
        thread_ = std::thread([this] { Run(); });
    }
    // The order matters: the flag is set first, then the shutdown wakes a thread blocked in
    // accept, and the join comes before the context is freed, because Run creates its SSL objects
    // from it. The join also waits for a connection still being served.
    ~Server() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
        SSL_CTX_free(ctx_);
    }
    int port = 0;

private:
    // Serves one connection at a time on a single thread. A second client can connect meanwhile,
    // but it waits in the listen backlog and its handshake gets no answer until the first client
    // has closed.
    void Run() {
        std::vector<char> block(1 << 16, 's');
        while (!stop_) {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) break;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                unsigned char command[9];
                size_t got = 0, n = 0;
                while (got < 9 && SSL_read_ex(ssl, command + got, 9 - got, &n) == 1) got += n;
                uint64_t count = 0;
                // The count travels in host byte order, which works because both ends run in the
                // same process. After a short read, got is below 9 and neither command runs.
                std::memcpy(&count, command + 1, 8);
                if (got == 9 && command[0] == 'S') {
                    while (count > 0) {
                        size_t k = std::min<uint64_t>(count, block.size());
                        if (SSL_write_ex(ssl, block.data(), k, &n) != 1) break;
                        count -= n;
                    }
                } else if (got == 9 && command[0] == 'K') {
                    // Received bytes overwrite the block, so a later 'S' sends whatever is left in
                    // it; the clients check only byte counts. Capping each read at count keeps the
                    // subtraction from going below zero.
                    while (count > 0 &&
                           SSL_read_ex(ssl, block.data(), std::min<uint64_t>(count, block.size()), &n) == 1)
                        count -= n;
                    SSL_write_ex(ssl, "k", 1, &n);
                }
                // Wait for the client to go before closing, so its reads end cleanly.
                char c;
                // Reads the raw socket, beneath TLS, and discards leftover bytes until recv
                // returns 0 on close or a negative value on error.
                while (recv(fd, &c, 1, 0) > 0) {
                }
            }
            // OpenSSL's error queue belongs to the thread, which goes on to serve later
            // connections, so entries from this one are dropped here.
            ERR_clear_error();
            SSL_free(ssl);
            close(fd);
        }
    }
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Built on the first call and shared by all the benchmarks, which therefore have to close one
// client before they open the next.
Server& TheServer() {
    static Server server;
    return server;
}

// ---- the SDK filter over a socket ----

struct FilterClient {
    explicit FilterClient(int port) : socket(port) {
        filter = hyv::ssl::GetFilterFactory().Create("localhost");
        // A borrowed view of the object that filter owns, valid only as long as filter is. The
        // cast is unchecked, so the factory must return an SSLFilter.
        ssl = static_cast<hyv::ssl::SSLFilter*>(filter.get());
    }
    // Moves ciphertext from the filter to the socket in pieces of up to 64 KiB until the filter
    // has none left. False means that a send failed.
    bool Flush() {
        size_t n = 0;
        while (true) {
            ssl->TakeEncryptedOutput(out, sizeof out, &n);
            if (n == 0) return true;
            if (!socket.SendAll(out, n)) return false;
        }
    }
    // Receives only when the previous bytes are used up, since the filter may take just part of
    // what it is offered. If 5000 bytes arrive and 3000 are consumed, the next call offers the
    // remaining 2000 without touching the socket. False means the peer closed or the receive
    // failed.
    bool Fill() {
        if (at == end) {
            ssize_t n = socket.Recv(in, sizeof in);
            if (n <= 0) return false;
            at = 0;
            end = static_cast<size_t>(n);
        }
        size_t consumed = 0;
        ssl->PutEncryptedInput(in + at, end - at, &consumed);
        at += consumed;
        return true;
    }
    // The filter does no socket work itself: each step says whether it needs output sent or input
    // delivered, and the loop does that before stepping again. An empty peer chain counts as
    // failure.
    bool Handshake() {
        while (true) {
            hyv::ssl::HandshakeStepResult r = ssl->HandshakeStep();
            if (r == hyv::ssl::kHandshakeDone) break;
            if (r == hyv::ssl::kHandshakeFailed) return false;
            if (r == hyv::ssl::kHandshakeWantWrite ? !Flush() : !Fill()) return false;
        }
        // What the network connection does after the handshake.
        if (ssl->VerifyCertificateChain() != hyv::ERROR_OK) return false;
        std::vector<hyv::ssl::PeerCertificate> chain;
        ssl->GetPeerCertificates(&chain);
        return !chain.empty();
    }
    // The filter may accept only part of the plaintext, so the loop advances by what was taken and
    // sends the resulting ciphertext before offering more.
    bool Write(const uint8_t* p, size_t n) {
        while (n) {
            size_t taken = 0;
            if (ssl->WritePlaintext(p, n, &taken) != hyv::ERROR_OK) return false;
            p += taken;
            n -= taken;
            if (!Flush()) return false;
        }
        return true;
    }
    // Asks the filter first, because input already delivered may hold plaintext, and goes to the
    // socket only when it reports that it is not ready. A return of 0 stands for a closed
    // connection or any failure.
    size_t Read(uint8_t* p, size_t n) {
        while (true) {
            size_t got = 0;
            uint32_t status = ssl->ReadPlaintext(p, n, &got);
            if (status == hyv::ERROR_OK) return got;
            if (status != hyv::ERROR_NETWORK_MODULE_NOT_READY_TO_READ || !Fill()) return 0;
        }
    }
    tlstest::Socket socket;
    std::unique_ptr<hyv::ssl::Filter> filter;
    hyv::ssl::SSLFilter* ssl = nullptr;
    uint8_t out[65536];
    uint8_t in[65536];
    // The bytes from at up to end in the input buffer are received but not yet taken by the
    // filter.
    size_t at = 0, end = 0;
};

// ---- a plain OpenSSL client ----

SSL_CTX* PlainContext() {
    static SSL_CTX* ctx = [] {
        tlstest::Pki::Get();
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);  // the same protocol the filter speaks
        // Loads trust roots from OpenSSL's default locations, which SSL_CERT_FILE and SSL_CERT_DIR
        // can redirect, so those settings must be in place before this call.
        SSL_CTX_set_default_verify_paths(c);
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
        return c;
    }();
    return ctx;
}

// Offers the same Handshake, Write and Read as FilterClient, with 0 from Read on failure, so the
// benchmark templates accept either.
struct PlainClient {
    explicit PlainClient(int port) : socket(port) {
        ssl = SSL_new(PlainContext());
        // Makes the host name part of certificate verification, so a mismatch fails SSL_connect.
        SSL_set1_host(ssl, "localhost");
        SSL_set_fd(ssl, socket.fd());
    }
    // SSL_set_fd leaves ownership of the descriptor with the socket member, which is destroyed
    // after this body has run.
    ~PlainClient() { SSL_free(ssl); }
    bool Handshake() { return SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK; }
    bool Write(const uint8_t* p, size_t n) {
        size_t w = 0;
        while (n) {
            if (SSL_write_ex(ssl, p, n, &w) != 1) return false;
            p += w;
            n -= w;
        }
        return true;
    }
    size_t Read(uint8_t* p, size_t n) {
        size_t got = 0;
        return SSL_read_ex(ssl, p, n, &got) == 1 ? got : 0;
    }
    tlstest::Socket socket;
    SSL* ssl;
};

void Setup() {
    static bool done = [] {
        tlstest::Pki::Get();
        return hyv::ssl::Initialize() == hyv::ERROR_OK;
    }();
    (void)done;
}

template <typename Client>
void Handshakes(benchmark::State& state) {
    Setup();
    // Fetched before the loop, so that starting the server is not timed.
    int port = TheServer().port;
    for (auto _ : state) {
        Client c(port);
        if (!c.Handshake()) {
            state.SkipWithError("handshake failed");
            break;
        }
        uint8_t command[9] = {'H'};
        c.Write(command, sizeof command);
    }
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Connecting and the handshake happen with the timer paused. The client is destroyed at the end of
// the loop body, with the timer running, so closing is included.
template <typename Client>
void Download(benchmark::State& state) {
    Setup();
    std::vector<uint8_t> buffer(1 << 16);
    for (auto _ : state) {
        state.PauseTiming();
        Client c(TheServer().port);
        if (!c.Handshake()) {
            state.SkipWithError("handshake failed");
            break;
        }
        state.ResumeTiming();
        uint8_t command[9] = {'S'};
        uint64_t count = kBulk;
        std::memcpy(command + 1, &count, 8);
        c.Write(command, sizeof command);
        size_t got = 0;
        while (got < kBulk) {
            // A read may return less than the buffer holds: a TLS record carries at most 16384
            // bytes of plaintext, so the plain client needs at least 512 reads for 8 MiB.
            size_t n = c.Read(buffer.data(), buffer.size());
            if (n == 0) break;
            got += n;
        }
        if (got != kBulk) state.SkipWithError("short download");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

template <typename Client>
void Upload(benchmark::State& state) {
    Setup();
    std::vector<uint8_t> data(1 << 16, 'u');
    for (auto _ : state) {
        state.PauseTiming();
        Client c(TheServer().port);
        if (!c.Handshake()) {
            state.SkipWithError("handshake failed");
            break;
        }
        state.ResumeTiming();
        uint8_t command[9] = {'K'};
        uint64_t count = kBulk;
        std::memcpy(command + 1, &count, 8);
        c.Write(command, sizeof command);
        for (size_t sent = 0; sent < kBulk; sent += data.size()) c.Write(data.data(), data.size());
        uint8_t ack = 0;
        // The server answers only after reading the whole count, so waiting here keeps the clock
        // running until the data has arrived, not merely until it sits in socket buffers. A failed
        // write also shows up here as a missing answer.
        if (c.Read(&ack, 1) != 1) state.SkipWithError("no acknowledgement");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

// The checks the network connection runs after a handshake, on an established filter.
void PostHandshakeChecks(benchmark::State& state) {
    Setup();
    // One connection serves all iterations and occupies the server until this client is destroyed
    // on return.
    FilterClient c(TheServer().port);
    if (!c.Handshake()) {
        state.SkipWithError("handshake failed");
        return;
    }
    std::vector<hyv::ssl::PeerCertificate> chain;
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.ssl->VerifyCertificateChain());
        if (state.range(0)) c.ssl->GetPeerCertificates(&chain);
    }
    uint8_t command[9] = {'H'};
    c.Write(command, sizeof command);
}

// The difference between the 0 and 1 runs is the cost of fetching the peer certificates.
BENCHMARK(PostHandshakeChecks)->ArgName("with_peer_chain")->Arg(0)->Arg(1);
// Wall time is used because much of the work happens on the server thread and in socket waits,
// which the benchmark thread's CPU time would leave out.
BENCHMARK_TEMPLATE(Handshakes, FilterClient)->Name("Handshakes/filter")->UseRealTime()->MinTime(2);
BENCHMARK_TEMPLATE(Handshakes, PlainClient)->Name("Handshakes/plain_openssl")->UseRealTime()->MinTime(2);
BENCHMARK_TEMPLATE(Download, FilterClient)->Name("Download/filter")->UseRealTime()->MinTime(2);
BENCHMARK_TEMPLATE(Download, PlainClient)->Name("Download/plain_openssl")->UseRealTime()->MinTime(2);
BENCHMARK_TEMPLATE(Upload, FilterClient)->Name("Upload/filter")->UseRealTime()->MinTime(2);
BENCHMARK_TEMPLATE(Upload, PlainClient)->Name("Upload/plain_openssl")->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
