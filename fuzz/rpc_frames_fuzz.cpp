// RPC frames as the engine's frame transport receives them from the websocket: each message split
// into its header length, header and body, the header decoded. The input is a sequence of
// websocket messages, each a 16-bit big-endian length and that many bytes (the last one takes what
// is left). Every frame handed on must have a complete header and a body that lies inside its
// message. The SDK's log is on at every level (into a sink that only counts), so the records that
// print headers from the wire run too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/Log.h"
#include "low/rpc/RPCFrameTransport.h"
#include "websocket/IWebsocketTransport.h"

namespace {

// A websocket transport whose Process hands on the next queued message.
class QueuedWebsocket final : public hyv::websocket::IWebsocketTransport {
public:
    std::vector<std::vector<uint8_t>> messages;
    size_t next = 0;
    void Process(const hyv::websocket::ReadCallback& onMessage, uint32_t* status) override {
        if (next < messages.size()) {
            const std::vector<uint8_t>& m = messages[next++];
            onMessage(m.data(), m.size());
        }
        if (status) *status = 0;
    }
    uint32_t Send(const uint8_t*, size_t) override { return 0; }
    hyv::websocket::TransportState GetState() override { return hyv::websocket::kTransportOpen; }
    uint32_t GetLastError() override { return 0; }
    uint32_t Connect(const char*, uint16_t, uint32_t) override { return 0; }
    uint32_t Disconnect() override { return 0; }
    bool IsReadable() override { return true; }
    bool HasPendingData() override { return false; }
    int32_t GetSocketError() override { return 0; }
};

class CountingSink final : public hyv::log::Sink {
public:
    void Write(const hyv::log::Record& record) override { bytes += record.message.size(); }
    size_t bytes = 0;
};

CountingSink g_sink;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (hyv::log::Channel* c : {&hyv::log::GetDefaultChannel(), &hyv::log::GetRpcChannel()}) c->level = 0;
    hyv::log::AddSink(hyv::log::RegisterLogger(0), &g_sink);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto owned = std::make_unique<QueuedWebsocket>();
    QueuedWebsocket* websocket = owned.get();
    for (size_t at = 0; at < size;) {
        size_t n = size - at;
        if (n >= 2) {
            n = std::min<size_t>((size_t{data[at]} << 8) | data[at + 1], n - 2);
            at += 2;
        }
        websocket->messages.emplace_back(data + at, data + at + n);
        at += n;
    }
    hyv::rpc::WebsocketRPCFrameTransport transport(std::move(owned));
    const uint8_t* messageStart = nullptr;
    size_t messageSize = 0;
    while (websocket->next < websocket->messages.size()) {
        const std::vector<uint8_t>& m = websocket->messages[websocket->next];
        messageSize = m.size();
        uint32_t status = 1;
        transport.Process(
            [&](hyv::rpc::Header& header) {
                // Delivered: every header that parsed and has its token and service id, a
                // nested entry left incomplete or not.
                if (!header.has_token() || !header.has_service_id()) std::abort();
                messageStart = transport.GetBodyData();
                const size_t headerSize = header.ByteSizeLong();
                (void)headerSize;
                if (transport.GetBodySize() + 2 > messageSize) std::abort();
                if (transport.GetBodySize() != 0 && messageStart == nullptr) std::abort();
                // The body is read where the transport says it is.
                volatile uint8_t sum = 0;
                for (size_t i = 0; i < transport.GetBodySize(); ++i) sum = sum + messageStart[i];
                (void)hyv::log::DebugText(header);
            },
            &status);
        if (status != 0) std::abort();
        if (transport.GetBodyData() != nullptr || transport.GetBodySize() != 0) std::abort();
    }
    return 0;
}
