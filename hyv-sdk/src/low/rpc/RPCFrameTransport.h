#pragma once

// RPC frames over one websocket transport. A frame is one binary websocket message: the header's
// serialized size as 16 bits, most significant byte first, the serialized hyv::protocol::Header,
// then the serialized body to the end of the message.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "hyv/low/pb/client/rpc_types.pb.h"
#include "websocket/IWebsocketTransport.h"

namespace google::protobuf {
class Message;
}

namespace hyv::rpc {

using Header = protocol::Header;
using FrameCallback = std::function<void(Header&)>;

enum FrameTransportState : int32_t {
    FRAMETRANSPORT_STATE_NONE = 0,
    FRAMETRANSPORT_STATE_CONNECTING = 1,
    FRAMETRANSPORT_STATE_CONNECTED = 2,
    FRAMETRANSPORT_STATE_DISCONNECTED = 3,
};

const char* FrameTransportStateName(FrameTransportState state);

// On the wire a request carries service id 0 and a response 254.
inline constexpr uint32_t kRequestServiceId = 0;
inline constexpr uint32_t kResponseServiceId = 254;

class IRPCFrameTransport {
public:
    virtual ~IRPCFrameTransport() = default;
    // One step of the websocket transport; the callback runs once per received, well-formed frame.
    virtual void Process(const FrameCallback& onFrame, uint32_t* status) = 0;
    // 0, 3013 (a required field missing, a header too long) or 3000 (the websocket refused it).
    virtual uint32_t SendMessage(const Header& header, const google::protobuf::Message& body) = 0;
    virtual void MakeResponseHeader(const Header& requestHeader, Header* out) = 0;
    virtual void MakeRequestHeader(const Header& apiHeader, uint32_t serviceHash, uint32_t methodId,
                                   uint32_t wireToken, Header* out) = 0;
    virtual uint32_t GetId() = 0;
    virtual FrameTransportState GetState() = 0;
    virtual uint32_t GetLastError() = 0;
    // The body of the frame being delivered; null and 0 outside the frame callback.
    virtual const uint8_t* GetBodyData() = 0;
    virtual size_t GetBodySize() = 0;
    virtual uint32_t Connect(const char* host, uint16_t port, uint32_t filterId) = 0;
    virtual uint32_t Disconnect() = 0;
    virtual int32_t GetSocketError() = 0;
    virtual bool IsReadable() = 0;
    virtual bool HasPendingData() = 0;
};

class WebsocketRPCFrameTransport final : public IRPCFrameTransport {
public:
    explicit WebsocketRPCFrameTransport(std::unique_ptr<websocket::IWebsocketTransport> websocket);
    ~WebsocketRPCFrameTransport() override;

    void Process(const FrameCallback& onFrame, uint32_t* status) override;
    uint32_t SendMessage(const Header& header, const google::protobuf::Message& body) override;
    void MakeResponseHeader(const Header& requestHeader, Header* out) override;
    void MakeRequestHeader(const Header& apiHeader, uint32_t serviceHash, uint32_t methodId,
                           uint32_t wireToken, Header* out) override;
    uint32_t GetId() override { return id_; }
    FrameTransportState GetState() override;
    uint32_t GetLastError() override;
    const uint8_t* GetBodyData() override { return bodyData_; }
    size_t GetBodySize() override { return bodySize_; }
    uint32_t Connect(const char* host, uint16_t port, uint32_t filterId) override;
    uint32_t Disconnect() override;
    int32_t GetSocketError() override;
    bool IsReadable() override;
    bool HasPendingData() override;

    websocket::IWebsocketTransport& Websocket() { return *websocket_; }

private:
    void OnReadComplete(const FrameCallback& onFrame, const uint8_t* data, size_t size);

    uint32_t id_;
    std::vector<uint8_t> receiveBuffer_;
    Header header_;
    const uint8_t* bodyData_ = nullptr;
    size_t bodySize_ = 0;
    std::unique_ptr<websocket::IWebsocketTransport> websocket_;
};

// Makes the websocket transport of every new RPC connection. The product uses the real one
// (websocket::CreateWebsocketTransport); tests install a factory of their own.
using WebsocketTransportFactory = std::function<std::unique_ptr<websocket::IWebsocketTransport>()>;
// A null factory goes back to the real transport.
void SetWebsocketTransportFactoryForTesting(WebsocketTransportFactory factory);

// A frame transport over a new websocket transport from the installed factory.
std::unique_ptr<IRPCFrameTransport> CreateRPCFrameTransport();

}  // namespace hyv::rpc
