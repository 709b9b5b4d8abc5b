// The RPC engine without sockets: a connection over an in-memory websocket whose peer answers
// every request at once (its work, a header parse and a frame rebuild per request, is included).
//
//   BM_RoundTrip/64, /4096    request out, reply in, body decoded (items/s = round trips/s)
//   BM_ExpireNoneDue          the time-out check of every processing step, 10,000 pending
//   BM_DispatchResponse       a response through the message handler to its parser
//   BM_PendingRequestMemory   heap bytes held per request awaiting its reply (64-byte body)
//
// Debug records are off (a logger at level 3), as in a run at the default verbosity.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/Log.h"
#include "hyv/low/pb/client/connection_service.pb.h"
#include "low/MessageHandler.h"
#include "low/rpc/ConnectionManager.h"

// The heap bytes the program holds (as the allocator sized the blocks), so that a benchmark can
// read what stays allocated after a step.
namespace {
std::atomic<int64_t> g_live{0};
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

namespace rpc = hyv::rpc;
namespace cs = hyv::protocol::connection::v1;
using hyv::protocol::Header;

constexpr uint32_t kHash = rpc::ServiceHash("bench.Service");

// A websocket whose peer answers each request with its own body, or keeps silent.
class LoopbackWebsocket final : public hyv::websocket::IWebsocketTransport {
public:
    explicit LoopbackWebsocket(bool answer) : answer_(answer) {}
    void Process(const hyv::websocket::ReadCallback& onMessage, uint32_t* status) override {
        *status = 0;
        if (inbox_.empty()) return;
        std::string m = std::move(inbox_.front());
        inbox_.pop_front();
        onMessage(reinterpret_cast<const uint8_t*>(m.data()), m.size());
    }
    uint32_t Send(const uint8_t* data, size_t length) override {
        if (!answer_) return 0;
        const size_t l = (size_t{data[0]} << 8) | data[1];
        request_.ParseFromArray(data + 2, static_cast<int>(l));
        reply_.Clear();
        reply_.set_service_id(254);
        reply_.set_token(request_.token());
        reply_.set_status(0);
        std::string frame(2, '\0');
        reply_.AppendToString(&frame);
        frame[0] = static_cast<char>((frame.size() - 2) >> 8);
        frame[1] = static_cast<char>(frame.size() - 2);
        frame.append(reinterpret_cast<const char*>(data) + 2 + l, length - 2 - l);
        inbox_.push_back(std::move(frame));
        return 0;
    }
    hyv::websocket::TransportState GetState() override { return hyv::websocket::kTransportOpen; }
    uint32_t GetLastError() override { return 0; }
    uint32_t Connect(const char*, uint16_t, uint32_t) override { return 0; }
    uint32_t Disconnect() override { return 0; }
    bool IsReadable() override { return false; }
    bool HasPendingData() override { return !inbox_.empty(); }
    int32_t GetSocketError() override { return 0; }

private:
    bool answer_;
    Header request_;
    Header reply_;
    std::deque<std::string> inbox_;
};

struct QuietLog {
    QuietLog() : id(hyv::log::RegisterLogger(3)) {}
    ~QuietLog() { hyv::log::RemoveSinks(id); }
    uint32_t id;
};

// A connected connection of a manager over the loopback websocket, with one method registered.
struct Engine {
    explicit Engine(bool answer) {
        id = manager.CreateConnection(
            std::make_unique<rpc::WebsocketRPCFrameTransport>(std::make_unique<LoopbackWebsocket>(answer)));
        conn = manager.FindConnection(id);
        rpc::OutboundServiceInfo info;
        info.serviceHash = kHash;
        info.fullName = "bench.Service";
        info.methods[1] = rpc::MethodInfo{"Echo", rpc::MakeMethodKey(kHash, false, false, 1), 0};
        manager.RegisterOutboundService(id, kHash, info);
        conn->Connect(0, "memory", 1, 0);
        conn->Process(nullptr);  // sees the transport open
        conn->OnConnectResponse(Header(), cs::ConnectResponse());
    }
    ~Engine() {
        conn->SetState(rpc::CONNECTION_STATE_PENDING_DESTROY);
        manager.DestroyConnection(id);
    }
    rpc::ConnectionManager manager;
    rpc::ConnectionId id = 0;
    rpc::Connection* conn = nullptr;
};

void BM_RoundTrip(benchmark::State& state) {
    QuietLog quiet;
    Engine engine(true);
    cs::EchoRequest body;
    body.set_payload(std::string(static_cast<size_t>(state.range(0)), 'x'));
    cs::EchoRequest decoded;
    uint64_t answered = 0;
    rpc::GlobalHandler handler = [&](const rpc::GlobalHandlerParams& p) {
        if (p.messageHandle &&
            engine.manager.GetReceivedMessage(kHash, 1, p.connectionId, p.messageHandle, &decoded)) {
            ++answered;
        }
        return true;
    };
    Header api;
    uint32_t token = 0;
    for (auto _ : state) {
        api.set_token(token++);
        engine.manager.SendRequest(kHash, 1, engine.id, api, body);
        engine.conn->Process(handler);
    }
    if (answered != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a reply was lost");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip)->Arg(64)->Arg(4096);

void BM_ExpireNoneDue(benchmark::State& state) {
    rpc::RPCContextTimeoutMap map;
    for (uint32_t t = 0; t < 10000; ++t) {
        auto c = std::make_unique<rpc::Context>();
        c->createTime = 1'000'000'000 + t;  // 10,000 distinct deadlines
        map.Add(t, std::move(c));
    }
    uint64_t expired = 0;
    for (auto _ : state) {
        map.Expire(1'000'000'000, [&](const rpc::Context&) { ++expired; });
        benchmark::DoNotOptimize(expired);
    }
    if (expired != 0) state.SkipWithError("something expired");
}
BENCHMARK(BM_ExpireNoneDue);

class CountingParser final : public hyv::ParseInterface {
public:
    explicit CountingParser(uint64_t* n) : n_(n) {}
    void Parse(const rpc::GlobalHandlerParams&) override { ++*n_; }

private:
    uint64_t* n_;
};

void BM_DispatchResponse(benchmark::State& state) {
    uint32_t next = 0;
    hyv::MessageHandler handler([&] { return next++; }, nullptr, nullptr);
    uint64_t parsed = 0;
    Header header;
    header.set_is_response(true);
    rpc::GlobalHandlerParams params{1, &header, 0, nullptr};
    for (auto _ : state) {
        header.set_token(handler.AddOutboundParser(std::make_unique<CountingParser>(&parsed)));
        handler.Dispatch(params);
    }
    if (parsed != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a parser was missed");
    state.SetLabel("parser added and dispatched");
}
BENCHMARK(BM_DispatchResponse);

void BM_PendingRequestMemory(benchmark::State& state) {
    QuietLog quiet;
    constexpr int kRequests = 10000;
    cs::EchoRequest body;
    body.set_payload(std::string(64, 'x'));
    double perRequest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Engine engine(false);
        Header api;
        // Warm the reusable buffers first, so that only what stays per request is counted.
        api.set_token(0);
        engine.manager.SendRequest(kHash, 1, engine.id, api, body);
        const int64_t before = g_live.load();
        state.ResumeTiming();
        for (int i = 1; i <= kRequests; ++i) {
            api.set_token(static_cast<uint32_t>(i));
            engine.manager.SendRequest(kHash, 1, engine.id, api, body);
        }
        state.PauseTiming();
        perRequest = static_cast<double>(g_live.load() - before) / kRequests;
        if (engine.conn->PendingOutboundCount() != kRequests + 1) state.SkipWithError("requests lost");
        state.ResumeTiming();
    }
    state.counters["bytes_per_request"] = perRequest;  // the body is not kept: all of it is overhead
}
BENCHMARK(BM_PendingRequestMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
