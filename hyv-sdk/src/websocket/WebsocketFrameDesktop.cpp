#include "websocket/WebsocketFrameDesktop.h"

#include <algorithm>
#include <chrono>

#include "base/Log.h"
#include "base/Options.h"
#include "base/Status.h"
#include "qnrt-websocket/Codec.h"

namespace hyv::websocket {

namespace {

int64_t SteadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

}  // namespace

WebsocketFrameDesktop::WebsocketFrameDesktop(std::string path, std::string protocol,
                                             std::unique_ptr<network::NetworkConnection> connection)
    : path_(std::move(path)),
      protocol_(std::move(protocol)),
      connection_(std::move(connection)),
      clock_(SteadyNow) {}

WebsocketFrameDesktop::~WebsocketFrameDesktop() {
    connection_.reset();
    endpoint_.reset();
}

void WebsocketFrameDesktop::SetClock(Clock clock) { clock_ = clock ? std::move(clock) : Clock(SteadyNow); }

uint32_t WebsocketFrameDesktop::CreateEndpoint() {
    qnrt::websocket::WebSocketConfig config;
    config.role = qnrt::websocket::kRoleClient;
    config.readCallback = [this](uint8_t* buffer, size_t length) { return ReadFromNetwork(buffer, length); };
    config.writeCallback = [this](const uint8_t* data, size_t length) {
        return WriteToNetwork(data, length);
    };
    config.protocol = protocol_;
    config.path = path_;
    // An IPv6 literal is bracketed, so that the port stays apart from the address.
    const std::string& host = connection_->GetHost();
    std::string hostText =
        host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
    config.host = hostText + ":" + std::to_string(connection_->GetPort());

    const low::InitializeOptions& options = low::GetOrCreateOptions();
    if (options.customHandshake) {
        config.extraHeaders = options.handshakeHeaders;
        if (!options.handshakeUser.empty() || !options.handshakePassword.empty()) {
            std::string credentials = options.handshakeUser + ":" + options.handshakePassword;
            // One Authorization value: the credentials replace whatever the headers held.
            config.extraHeaders["Authorization"] =
                "Basic " + qnrt::websocket::Base64Encode(reinterpret_cast<const uint8_t*>(credentials.data()),
                                                         credentials.size());
        }
        for (const auto& [name, value] : config.extraHeaders) {
            // A line break would end the header early and let the rest pass as headers of its own.
            if (name.empty() || HasLineBreak(name) || HasLineBreak(value) ||
                name.find(':') != std::string::npos) {
                HYV_LOG(log::GetDefaultChannel(), log::Level::kError)
                    .Field("event", "websocket_invalid_handshake_header");
                return ERROR_INTERNAL;
            }
        }
    }

    std::unique_ptr<qnrt::websocket::WebSocket> endpoint = qnrt::websocket::WebSocket::Create(config, clock_);
    if (!endpoint) {
        HYV_LOG(log::GetDefaultChannel(), log::Level::kError)
            .Field("event", "websocket_instance_allocation_failed");
        return ERROR_INTERNAL;
    }
    endpoint_ = std::move(endpoint);
    endpoint_->Connect();
    return ERROR_OK;
}

[[gnu::hot]] void WebsocketFrameDesktop::Process(const ReadCallback& onMessage, uint32_t* status) {
    uint32_t out = ERROR_OK;
    if (deadlineArmed_) {
        TransportState state = GetState();
        if (state == kTransportOpen || state == kTransportClosed || state == kTransportUnknown) {
            deadlineArmed_ = false;
        } else if (clock_() >= deadline_) {
            // No progress to an open websocket in time: end the attempt as a failure, so that the
            // owner's reconnection takes over.
            deadlineArmed_ = false;
            connection_->CloseWithError(ERROR_TIMED_OUT);
            if (endpoint_) endpoint_->Close();
            if (status) *status = ERROR_INTERNAL;
            return;
        }
    }
    if (!endpoint_) {
        out = CreateEndpoint();
    } else if (failurePending_) {
        // The endpoint failed in the call that handed on the last message: reported now.
        failurePending_ = false;
        out = ERROR_INTERNAL;
    } else {
        uint32_t update = endpoint_->Update();
        size_t size = endpoint_->PeekMessageSize();
        if (size != 0) {
            if (readBuffer_.size() < size) readBuffer_.resize(size);
            endpoint_->ReadMessage(readBuffer_.data(), size);
            if (onMessage) onMessage(readBuffer_.data(), size);
            out = ERROR_OK;
            failurePending_ = update != 0;
        } else {
            out = update != 0 ? ERROR_INTERNAL : ERROR_OK;
        }
    }
    connection_->Update();
    if (status) *status = out;
}

uint32_t WebsocketFrameDesktop::Send(const uint8_t* data, size_t length) {
    // The endpoint queues whatever it is given, whatever its state; once it or the connection
    // under it has closed (a read or write failure, the peer's close, the deadline, Disconnect)
    // nothing it holds is ever written, so a message taken then would be reported sent and never
    // leave. It is refused like any other message this transport cannot carry, and the failure
    // that ended the connection stays its last error.
    if (!endpoint_ || !CanCarry()) return ERROR_INTERNAL;
    return endpoint_->SendMessage(data, length, qnrt::websocket::kMessageBinary) ==
                   qnrt::websocket::kSendQueued
               ? ERROR_OK
               : ERROR_INTERNAL;
}

bool WebsocketFrameDesktop::CanCarry() const {
    const uint32_t endpoint = endpoint_->GetState();
    if (endpoint != qnrt::websocket::kStateHandshaking && endpoint != qnrt::websocket::kStateOpen)
        return false;
    const network::ConnectionStatus status = connection_->GetStatus();
    return status == network::kStatusConnecting || status == network::kStatusConnected;
}

TransportState WebsocketFrameDesktop::GetState() {
    switch (connection_->GetStatus()) {
        case network::kStatusUnknown:
            return kTransportUnknown;
        case network::kStatusConnecting:
            return kTransportConnecting;
        case network::kStatusConnected:
            return endpoint_ && endpoint_->GetState() == qnrt::websocket::kStateOpen ? kTransportOpen
                                                                                     : kTransportConnecting;
        case network::kStatusFailed:
        case network::kStatusClosed:
            return kTransportClosed;
        default:
            return kTransportUnknown;
    }
}

uint32_t WebsocketFrameDesktop::GetLastError() {
    if (endpoint_ && endpoint_->GetState() == qnrt::websocket::kStateFailed) return ERROR_WEBSOCKET_HANDSHAKE;
    return connection_->GetLastError();
}

uint32_t WebsocketFrameDesktop::Connect(const char* host, uint16_t port, uint32_t filterId) {
    uint32_t r = connection_->Connect(host, port, filterId);
    if (r != ERROR_OK) return r;
    endpoint_.reset();
    failurePending_ = false;
    deadlineArmed_ = true;
    deadline_ = clock_() + kConnectDeadline;
    return ERROR_OK;
}

uint32_t WebsocketFrameDesktop::Disconnect() {
    connection_->Close();
    if (endpoint_) endpoint_->Close();
    deadlineArmed_ = false;
    return ERROR_OK;
}

[[gnu::hot]] bool WebsocketFrameDesktop::IsReadable() {
    uint64_t id = connection_->GetConnectionId();
    network::ConnectionStatus s = connection_->Network().GetStatus(id);
    if (s != network::kStatusConnecting && s != network::kStatusConnected) return false;
    return connection_->Network().IsReadable(id);
}

[[gnu::hot]] bool WebsocketFrameDesktop::HasPendingData() {
    if (!endpoint_) return false;
    // A failure still to be reported needs one more call, whatever the socket does.
    if (failurePending_) return true;
    if (endpoint_->PeekMessageSize() != 0) return true;
    return connection_->GetBufferedCount() > 0;
}

int32_t WebsocketFrameDesktop::GetSocketError() {
    return connection_->Network().GetSocketError(connection_->GetConnectionId());
}

[[gnu::hot]] int WebsocketFrameDesktop::ReadFromNetwork(uint8_t* buffer, size_t length) {
    size_t count = 0;
    uint32_t r = connection_->Read(buffer, length, &count);
    if (r == ERROR_OK || r == ERROR_NETWORK_MODULE_NOT_READY_TO_READ) return static_cast<int>(count);
    endpoint_->Close();
    return -1;
}

int WebsocketFrameDesktop::WriteToNetwork(const uint8_t* data, size_t length) {
    if (connection_->GetStatus() != network::kStatusConnected) return 0;
    // The rest stays with the endpoint, which offers it again on the next pass.
    length = std::min(length, kMaxWriteChunk);
    if (connection_->Send(data, length) == ERROR_OK) return static_cast<int>(length);
    endpoint_->Close();
    return 0;
}

std::unique_ptr<IWebsocketTransport> CreateWebsocketTransport() {
    auto connection =
        std::make_unique<network::NetworkConnection>(std::make_unique<network::DefaultNetworkInterface>(),
                                                     std::make_unique<network::DefaultSSLInterface>());
    return std::make_unique<WebsocketFrameDesktop>("/", kRpcSubprotocol, std::move(connection));
}

}  // namespace hyv::websocket
