#include "low/rpc/RPCFrameTransport.h"

#include <google/protobuf/message.h>

#include "base/Log.h"
#include "base/Status.h"
#include "websocket/WebsocketFrameDesktop.h"

namespace hyv::rpc {

namespace {

constexpr char kClass[] = "rpc::WebsocketRPCFrameTransport";
constexpr size_t kMaxHeaderSize = 0xffff;

uint32_t g_lastTransportId = 0;
WebsocketTransportFactory g_factory;

#define FRAME_LOG(level, event, method)      \
    HYV_LOG(log::GetDefaultChannel(), level) \
        .Field("event", event)               \
        .Field("class", kClass)              \
        .Field("method", method)

}  // namespace

const char* FrameTransportStateName(FrameTransportState state) {
    switch (state) {
        case FRAMETRANSPORT_STATE_NONE:
            return "FRAMETRANSPORT_STATE_NONE";
        case FRAMETRANSPORT_STATE_CONNECTING:
            return "FRAMETRANSPORT_STATE_CONNECTING";
        case FRAMETRANSPORT_STATE_CONNECTED:
            return "FRAMETRANSPORT_STATE_CONNECTED";
        case FRAMETRANSPORT_STATE_DISCONNECTED:
            return "FRAMETRANSPORT_STATE_DISCONNECTED";
    }
    return "FRAMETRANSPORT_STATE_UNKNOWN";
}

WebsocketRPCFrameTransport::WebsocketRPCFrameTransport(
    std::unique_ptr<websocket::IWebsocketTransport> websocket)
    : id_(++g_lastTransportId), websocket_(std::move(websocket)) {}

WebsocketRPCFrameTransport::~WebsocketRPCFrameTransport() = default;

[[gnu::hot]] void WebsocketRPCFrameTransport::Process(const FrameCallback& onFrame, uint32_t* status) {
    // The websocket calls back only from inside this call, so the caller's callback is referred to,
    // not copied (a copy would not fit the small callable's own storage and be made on the heap
    // every step).
    websocket_->Process(
        [this, &onFrame](const uint8_t* data, size_t size) { OnReadComplete(onFrame, data, size); }, status);
}

uint32_t WebsocketRPCFrameTransport::SendMessage(const Header& header,
                                                 const google::protobuf::Message& body) {
    if (!body.IsInitialized()) {
        FRAME_LOG(log::Level::kDebug, "rpc_malformed_request", "SendMessage")
            .MessageField("header", header)
            .MessageField("message", body);
        return ERROR_RPC_MALFORMED_REQUEST;
    }
    const size_t headerSize = header.ByteSizeLong();
    if (headerSize > kMaxHeaderSize || !header.IsInitialized()) {
        FRAME_LOG(log::Level::kDebug, "rpc_malformed_request", "SendMessage")
            .MessageField("header", header)
            .MessageField("message", body);
        return ERROR_RPC_MALFORMED_REQUEST;
    }
    const size_t bodySize = body.ByteSizeLong();
    std::vector<uint8_t> frame(2 + headerSize + bodySize);
    frame[0] = static_cast<uint8_t>(headerSize >> 8);
    frame[1] = static_cast<uint8_t>(headerSize);
    header.SerializeWithCachedSizesToArray(frame.data() + 2);
    if (bodySize != 0) body.SerializeWithCachedSizesToArray(frame.data() + 2 + headerSize);

    FRAME_LOG(log::Level::kDebug, "rpc_write", "SendMessage")
        .MessageField("header", header)
        .Field("packetSize", frame.size());
    if (websocket_->Send(frame.data(), frame.size()) != ERROR_OK) return ERROR_RPC_WRITE_FAILED;
    FRAME_LOG(log::Level::kDebug, "rpc_write", "SendMessage");
    return ERROR_OK;
}

void WebsocketRPCFrameTransport::OnReadComplete(const FrameCallback& onFrame, const uint8_t* data,
                                                size_t size) {
    FRAME_LOG(log::Level::kDebug, "rpc_read_complete", "OnReadComplete");
    if (receiveBuffer_.size() < size) receiveBuffer_.resize(size);
    if (size != 0) std::copy(data, data + size, receiveBuffer_.begin());
    const uint8_t* frame = receiveBuffer_.data();

    // A message with no whole header is no frame; one whose header does not parse, or lacks its
    // token or service id, could only be paired with a request by guesswork (an absent token reads
    // as 0). Either is dropped: nothing is delivered and the connection stays. A header that lacks
    // only a required field of an `error` entry can still be paired, so it is delivered.
    const char* fault = nullptr;
    size_t headerSize = 0;
    if (size < 2) {
        fault = "short_message";
    } else {
        headerSize = (size_t{frame[0]} << 8) | frame[1];
        FRAME_LOG(log::Level::kDebug, "rpc_read_header_size", "OnReadComplete").Field("transport_id", id_);
        if (headerSize > size - 2) {
            fault = "header_past_end";
        } else {
            const bool parsed = header_.ParsePartialFromArray(frame + 2, static_cast<int>(headerSize));
            FRAME_LOG(log::Level::kDebug, "rpc_read_header_body", "OnReadComplete")
                .Field("transport_id", id_);
            if (!parsed) {
                fault = "header_not_parsed";
            } else if (!header_.has_token() || !header_.has_service_id()) {
                fault = "header_incomplete";
            }
        }
    }
    if (fault) {
        FRAME_LOG(log::Level::kWarning, "rpc_read_invalid_frame", "OnReadComplete")
            .Field("transport_id", id_)
            .Field("reason", fault)
            .Field("size", size);
        header_.Clear();
        return;
    }
    if (header_.IsInitialized()) {
        FRAME_LOG(log::Level::kDebug, "rpc_read_header_body_success", "OnReadComplete")
            .MessageField("header", header_);
    }

    bodyData_ = frame + 2 + headerSize;
    bodySize_ = size - 2 - headerSize;
    FRAME_LOG(log::Level::kDebug, "rpc_read_message_body", "OnReadComplete").Field("transport_id", id_);
    onFrame(header_);
    bodyData_ = nullptr;
    bodySize_ = 0;
}

void WebsocketRPCFrameTransport::MakeRequestHeader(const Header& apiHeader, uint32_t serviceHash,
                                                   uint32_t methodId, uint32_t wireToken, Header* out) {
    if (out != &apiHeader) out->CopyFrom(apiHeader);
    out->set_service_id(kRequestServiceId);
    out->set_method_id(methodId);
    out->set_token(wireToken);
    out->set_service_hash(serviceHash);
    out->clear_status();
    out->clear_size();
    out->clear_is_response();
    out->clear_error();
    if (out->has_object_id() && out->object_id() == 0) out->clear_object_id();
    // The default time-out never travels.
    if (out->has_timeout() && out->timeout() == 45'000'000) out->clear_timeout();
}

void WebsocketRPCFrameTransport::MakeResponseHeader(const Header& requestHeader, Header* out) {
    if (out != &requestHeader) out->CopyFrom(requestHeader);
    out->set_service_id(kResponseServiceId);
    out->clear_method_id();
    out->clear_object_id();
    out->clear_is_response();
}

FrameTransportState WebsocketRPCFrameTransport::GetState() {
    switch (websocket_->GetState()) {
        case websocket::kTransportConnecting:
            return FRAMETRANSPORT_STATE_CONNECTING;
        case websocket::kTransportOpen:
            return FRAMETRANSPORT_STATE_CONNECTED;
        case websocket::kTransportClosed:
            return FRAMETRANSPORT_STATE_DISCONNECTED;
        default:
            return FRAMETRANSPORT_STATE_NONE;
    }
}

uint32_t WebsocketRPCFrameTransport::GetLastError() { return websocket_->GetLastError(); }
uint32_t WebsocketRPCFrameTransport::Connect(const char* host, uint16_t port, uint32_t filterId) {
    return websocket_->Connect(host, port, filterId);
}
uint32_t WebsocketRPCFrameTransport::Disconnect() { return websocket_->Disconnect(); }
int32_t WebsocketRPCFrameTransport::GetSocketError() { return websocket_->GetSocketError(); }
[[gnu::hot]] bool WebsocketRPCFrameTransport::IsReadable() { return websocket_->IsReadable(); }
[[gnu::hot]] bool WebsocketRPCFrameTransport::HasPendingData() { return websocket_->HasPendingData(); }

void SetWebsocketTransportFactoryForTesting(WebsocketTransportFactory factory) {
    g_factory = std::move(factory);
}

std::unique_ptr<IRPCFrameTransport> CreateRPCFrameTransport() {
    std::unique_ptr<websocket::IWebsocketTransport> websocket =
        g_factory ? g_factory() : websocket::CreateWebsocketTransport();
    if (!websocket) return nullptr;
    return std::make_unique<WebsocketRPCFrameTransport>(std::move(websocket));
}

}  // namespace hyv::rpc
