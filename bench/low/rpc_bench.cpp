// Unary RPC round trips over TLS on loopback, side by side:
//   - the low-level API (RPC engine, websocket client, TLS engine, socket layer, driven by polling
//     Process as the SDK's connection handler does) against a Boost.Beast echo peer that answers
//     each request frame with a response header carrying its token, status 0 and the same body;
//   - gRPC C++ (async client, sync server in a child process) doing the same unary echo.
// Depth is the number of requests kept in flight; items per second are round trips per second.
// At depth 1 the p50 and p99 round-trip latencies are reported (microseconds). The idle cases
// report the CPU time a connected, idle client uses per second of wall time.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BeastServer.h"
#include "base/Options.h"
#include "base/Status.h"
#include "hyv/low/pb/client/connection_service.pb.h"
#include "hyv/low/pb/client/rpc_types.pb.h"
#include "low/LowLevelAPI.h"
#include "low/MessageHandler.h"
#include "low/rpc/ConnectionManager.h"
#include "platform/tls/TlsTestSupport.h"
#include "ssl/SSLModule.h"
#include "websocket/WebsocketFrameDesktop.h"

#ifdef KST_HAVE_GRPC
#include <grpcpp/grpcpp.h>

#include "echo.grpc.pb.h"
#endif

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kConnectionHash = hyv::protocol::kConnectionServiceHash;

// The reply frame to one request frame, or nothing for a one-way method.
bool Reply(const uint8_t* data, size_t size, std::string* out) {
    if (size < 2) return false;
    const size_t length = (size_t{data[0]} << 8) | data[1];
    if (length > size - 2) return false;
    hyv::protocol::Header request;
    if (!request.ParseFromArray(data + 2, static_cast<int>(length))) return false;
    const bool connection = request.service_hash() == kConnectionHash;
    if (connection && request.method_id() == 5) return false;  // keep-alive
    hyv::protocol::Header header;
    header.set_service_id(254);
    header.set_token(request.token());
    header.set_status(0);
    std::string body;
    if (connection && request.method_id() == 1) {
        hyv::protocol::connection::v1::ConnectResponse response;
        response.mutable_server_id()->set_label(1);
        response.mutable_server_id()->set_epoch(1);
        response.set_ciid("C1");
        body = response.SerializeAsString();
    } else {
        body.assign(reinterpret_cast<const char*>(data) + 2 + length, size - 2 - length);
    }
    const std::string head = header.SerializeAsString();
    out->clear();
    out->push_back(static_cast<char>(head.size() >> 8));
    out->push_back(static_cast<char>(head.size() & 0xff));
    *out += head;
    *out += body;
    return true;
}
uint16_t RpcServerPort() {
    static benchpeer::BeastServer* server = [] {
        tlstest::Pki::Get();
        hyv::ssl::Initialize();
        return new benchpeer::BeastServer(
            [](asio::const_buffer in, std::string* scratch, asio::const_buffer* out) {
                if (!Reply(static_cast<const uint8_t*>(in.data()), in.size(), scratch)) return false;
                *out = asio::buffer(*scratch);
                return true;
            });
    }();
    return server->port;
}

// One connection through the low-level API, connected and ready.
class LowClient {
public:
    explicit LowClient(size_t bodySize) {
        const uint16_t port = RpcServerPort();
        hyv::low::InitializeOptions options;
        options.protobufOwnership = 0;
        // As a product build logs the SDK: warnings and above.
        options.logFunction = [](hyv::log::Level, const std::string&) {};
        options.logLevel = 3;
        hyv::low::Initialize(options);
        id_ = hyv::low::CreateConnection(1);
        handler_ = std::make_unique<hyv::MessageHandler>(
            [this] { return nextToken_++; },
            [this](const hyv::protocol::connection::v1::ConnectResponse&) { connected_ = true; },
            [this](const hyv::RPCStatus&) { failed_ = true; });
        hyv::low::SetMessageHandler(id_, handler_.get());
        const uint32_t filter = hyv::ssl::NextFilterId();
        hyv::ssl::RegisterFilter(filter, hyv::ssl::GetFilterFactory().Create("localhost"));
        hyv::low::Connect(id_, nextToken_++, "localhost", port, filter);
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (!connected_ && !failed_ && Clock::now() < end) Pump();
        request_.set_payload(std::string(bodySize, 'x'));
        onResponse_ = [this](const hyv::rpc::GlobalHandlerParams& p) {
            if (p.header->is_response() && p.header->status() == 0) ++completed;
            return true;
        };
    }
    ~LowClient() {
        hyv::low::DestroyConnection(id_);
        hyv::low::Process(id_, nullptr);
        hyv::low::Shutdown();
    }
    bool ok() const { return connected_ && !failed_; }

    void Send() {
        hyv::protocol::Header header;
        header.set_token(nextToken_++);
        hyv::low::GetConnectionManager()->SendRequest(kConnectionHash, 3, id_, header, request_);
    }
    // One pass as the connection handler makes it: Process while it reports more work.
    void Pump() {
        for (int i = 0; i < 10000 && hyv::low::Process(id_, onResponse_); ++i) {
        }
    }
    uint64_t completed = 0;

private:
    hyv::low::ConnectionId id_ = 0;
    std::unique_ptr<hyv::MessageHandler> handler_;
    hyv::protocol::connection::v1::EchoRequest request_;
    hyv::rpc::GlobalHandler onResponse_;
    uint32_t nextToken_ = 0;
    bool connected_ = false;
    bool failed_ = false;
};

void ReportLatency(benchmark::State& state, std::vector<double>& samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// Keeps `depth` requests in flight; each iteration is one completed round trip.
template <typename Client>
void RoundTrips(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const int depth = static_cast<int>(state.range(1));
    Client client(size);
    if (!client.ok()) {
        state.SkipWithError("connect failed");
        return;
    }
    std::vector<double> samples;
    const bool timed = depth == 1;
    for (int i = 0; i < depth; ++i) client.Send();
    uint64_t consumed = 0;
    Clock::time_point sent = Clock::now();
    for (auto _ : state) {
        while (client.completed == consumed) client.Pump();
        ++consumed;
        if (timed) {
            const Clock::time_point now = Clock::now();
            samples.push_back(std::chrono::duration<double, std::micro>(now - sent).count());
            sent = now;
        }
        client.Send();
    }
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (client.completed < consumed + static_cast<uint64_t>(depth) && Clock::now() < end) client.Pump();
    state.SetItemsProcessed(state.iterations());
    if (timed) ReportLatency(state, samples);
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A connected client left idle for 3 s; `pass` is what the application does each 100 ms.
template <typename Client>
void Idle(benchmark::State& state) {
    Client client(64);
    if (!client.ok()) {
        state.SkipWithError("connect failed");
        return;
    }
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double before = CpuSeconds();
        const Clock::time_point start = Clock::now();
        while (Clock::now() - start < std::chrono::seconds(3)) {
            client.Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        cpu += CpuSeconds() - before;
        wall += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["cpu_us_per_s"] = wall > 0 ? cpu / wall * 1e6 : 0;
}

#ifdef KST_HAVE_GRPC

// The gRPC echo server runs in a child process (this program started again with
// kGrpcServerFlag), so that its threads are not counted in the client's CPU time.
constexpr char kGrpcServerFlag[] = "--grpc-echo-server";

class EchoService final : public kstbench::Echo::Service {
    grpc::Status Call(grpc::ServerContext*, const kstbench::Blob* request,
                      kstbench::Blob* response) override {
        *response = *request;
        return grpc::Status::OK;
    }
};

// The child's whole life: serve on a loopback port, print it, run until killed.
int RunGrpcServer(const std::string& pkiDir) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back(
        {tlstest::ReadFile(pkiDir + "/localhost.key"), tlstest::ReadFile(pkiDir + "/localhost-chain.pem")});
    EchoService service;
    grpc::ServerBuilder builder;
    int bound = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(ssl), &bound);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    std::printf("%d\n", bound);
    std::fflush(stdout);
    server->Wait();
    return 0;
}

int GrpcServerPort() {
    static std::unique_ptr<tlstest::PeerProcess> child;
    static int port = [] {
        child = std::make_unique<tlstest::PeerProcess>(
            std::vector<std::string>{"/proc/self/exe", kGrpcServerFlag, tlstest::Pki::Get().dir});
        return std::atoi(child->ReadLine(20000).c_str());
    }();
    return port;
}

class GrpcClient {
public:
    explicit GrpcClient(size_t bodySize) {
        const int port = GrpcServerPort();
        grpc::SslCredentialsOptions ssl;
        ssl.pem_root_certs = tlstest::Pki::Get().Read("root.pem");
        channel_ = grpc::CreateChannel("localhost:" + std::to_string(port), grpc::SslCredentials(ssl));
        stub_ = kstbench::Echo::NewStub(channel_);
        request_.set_data(std::string(bodySize, 'x'));
        connected_ = port > 0 &&
                     channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
    }
    ~GrpcClient() {
        while (pending_ > 0) Pump();
        cq_.Shutdown();
        void* tag;
        bool ok;
        while (cq_.Next(&tag, &ok)) {
        }
    }
    bool ok() const { return connected_; }

    void Send() {
        auto* call = new Call;
        call->reader = stub_->AsyncCall(&call->context, request_, &cq_);
        call->reader->Finish(&call->response, &call->status, call);
        ++pending_;
    }
    // Waits for one completion.
    void Pump() {
        void* tag;
        bool ok;
        if (!cq_.Next(&tag, &ok)) return;
        auto* call = static_cast<Call*>(tag);
        if (ok && call->status.ok()) ++completed;
        delete call;
        --pending_;
    }
    uint64_t completed = 0;

private:
    struct Call {
        grpc::ClientContext context;
        kstbench::Blob response;
        grpc::Status status;
        std::unique_ptr<grpc::ClientAsyncResponseReader<kstbench::Blob>> reader;
    };
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<kstbench::Echo::Stub> stub_;
    grpc::CompletionQueue cq_;
    kstbench::Blob request_;
    int pending_ = 0;
    bool connected_ = false;
};

// Idle: nothing in flight, so the driver only sleeps (the channel's own threads do what they do).
class GrpcIdleClient : public GrpcClient {
public:
    using GrpcClient::GrpcClient;
    void Pump() {}
};

#endif

void Depths(benchmark::internal::Benchmark* b) {
    for (int64_t size : {64, 4096}) {
        for (int64_t depth : {1, 16, 256}) b->Args({size, depth});
    }
    b->ArgNames({"body", "depth"})->UseRealTime()->MinTime(1.0);
}

}  // namespace

BENCHMARK(RoundTrips<LowClient>)->Apply(Depths);
#ifdef KST_HAVE_GRPC
BENCHMARK(RoundTrips<GrpcClient>)->Apply(Depths);
#endif
BENCHMARK(Idle<LowClient>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
#ifdef KST_HAVE_GRPC
BENCHMARK(Idle<GrpcIdleClient>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

int main(int argc, char** argv) {
#ifdef KST_HAVE_GRPC
    if (argc == 3 && std::string(argv[1]) == kGrpcServerFlag) return RunGrpcServer(argv[2]);
#endif
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
