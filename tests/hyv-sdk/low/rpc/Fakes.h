#pragma once

// Stand-ins for the engine's tests: a websocket transport the test drives by hand, a log capture,
// frame building and reading, and a small service table.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/Log.h"
#include "base/Status.h"
#include "hyv/low/pb/client/rpc_types.pb.h"
#include "low/rpc/RPCTypes.h"
#include "websocket/IWebsocketTransport.h"

namespace hyvtest {

// What a fake websocket did and will do; kept by the test while the transport owns the fake.
struct WebsocketScript {
    hyv::websocket::TransportState state = hyv::websocket::kTransportConnecting;
    uint32_t connectResult = 0;
    uint32_t sendResult = 0;
    uint32_t lastError = 0;
    uint32_t nextProcessStatus = 0;  // reported by the next Process, then back to 0
    bool readable = false;
    std::deque<std::vector<uint8_t>> inbox;  // one message per Process
    std::vector<std::vector<uint8_t>> sent;  // every message given to Send
    int connects = 0;
    int disconnects = 0;
};

class FakeWebsocket final : public hyv::websocket::IWebsocketTransport {
public:
    explicit FakeWebsocket(std::shared_ptr<WebsocketScript> script) : s_(std::move(script)) {}
    void Process(const hyv::websocket::ReadCallback& onMessage, uint32_t* status) override {
        *status = std::exchange(s_->nextProcessStatus, 0);
        if (!s_->inbox.empty()) {
            std::vector<uint8_t> m = std::move(s_->inbox.front());
            s_->inbox.pop_front();
            onMessage(m.data(), m.size());
        }
    }
    uint32_t Send(const uint8_t* data, size_t length) override {
        if (s_->sendResult != 0) return s_->sendResult;
        s_->sent.emplace_back(data, data + length);
        return 0;
    }
    hyv::websocket::TransportState GetState() override { return s_->state; }
    uint32_t GetLastError() override { return s_->lastError; }
    uint32_t Connect(const char*, uint16_t, uint32_t) override {
        ++s_->connects;
        return s_->connectResult;
    }
    uint32_t Disconnect() override {
        ++s_->disconnects;
        s_->state = hyv::websocket::kTransportClosed;
        return 0;
    }
    bool IsReadable() override { return s_->readable; }
    bool HasPendingData() override { return !s_->inbox.empty(); }
    int32_t GetSocketError() override { return 0; }

private:
    std::shared_ptr<WebsocketScript> s_;
};

// Every record made while it lives (the logger at level 1).
class LogCapture final : public hyv::log::Sink {
public:
    LogCapture() {
        id_ = hyv::log::RegisterLogger(1);
        hyv::log::AddSink(id_, this);
    }
    ~LogCapture() override {
        hyv::log::RemoveSinks(id_);
        hyv::log::FreeRegistryIfEmpty();
    }
    void Write(const hyv::log::Record& record) override { records.push_back(record); }

    // The records whose message holds "|event=<event>" followed by a separator or its end.
    std::vector<hyv::log::Record> With(const std::string& event) const {
        std::vector<hyv::log::Record> out;
        const std::string key = "|event=" + event;
        for (const auto& r : records) {
            size_t at = r.message.find(key);
            if (at != std::string::npos &&
                (at + key.size() == r.message.size() || r.message[at + key.size()] == '|')) {
                out.push_back(r);
            }
        }
        return out;
    }
    size_t Count(const std::string& event) const { return With(event).size(); }
    void Clear() { records.clear(); }

    std::vector<hyv::log::Record> records;

private:
    uint32_t id_ = 0;
};

inline std::vector<uint8_t> Frame(const hyv::protocol::Header& header, const std::string& body = {}) {
    std::string h = header.SerializePartialAsString();
    std::string bytes;
    bytes += static_cast<char>(h.size() >> 8);
    bytes += static_cast<char>(h.size() & 0xff);
    bytes += h;
    bytes += body;
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

struct ParsedFrame {
    hyv::protocol::Header header;
    std::string body;
};

inline ParsedFrame Parse(const std::vector<uint8_t>& frame) {
    ParsedFrame p;
    size_t l = (size_t{frame.at(0)} << 8) | frame.at(1);
    p.header.ParseFromArray(frame.data() + 2, static_cast<int>(l));
    p.body.assign(frame.begin() + 2 + l, frame.end());
    return p;
}

// A response header as the peer sends it.
inline hyv::protocol::Header Reply(uint32_t wireToken, uint32_t status = 0) {
    hyv::protocol::Header h;
    h.set_service_id(254);
    h.set_token(wireToken);
    h.set_status(status);
    return h;
}

// A test service: method 1 answers, method 2 is one-way; registered both ways.
inline constexpr uint32_t kTestHash = hyv::rpc::ServiceHash("test.Service");

template <typename Info>
Info TestService(bool inbound) {
    Info info;
    info.serviceHash = kTestHash;
    info.fullName = "test.Service";
    info.methods[1] = hyv::rpc::MethodInfo{"Ask", hyv::rpc::MakeMethodKey(kTestHash, inbound, true, 1), 0};
    info.methods[2] = hyv::rpc::MethodInfo{"Tell", hyv::rpc::MakeMethodKey(kTestHash, inbound, true, 2), 1};
    return info;
}

}  // namespace hyvtest
