#pragma once

// The process-wide entry point of the RPC engine: it owns every connection by id, registers the
// services each one calls and serves, routes requests and responses, decodes the body of the frame
// being delivered, accounts the memory of metered requests waiting in queues, and carries the
// statistics hooks.

#include <cstdint>
#include <memory>
#include <string>

#include "low/rpc/Connection.h"
#include "low/rpc/RPCTypes.h"

namespace google::protobuf {
class Message;
}

namespace hyv::rpc {

class IConnectionManager {
public:
    virtual void RegisterInboundService(ConnectionId id, uint32_t serviceHash,
                                        const InboundServiceInfo& info) = 0;
    virtual void RegisterOutboundService(ConnectionId id, uint32_t serviceHash,
                                         const OutboundServiceInfo& info) = 0;
    virtual IConnection* GetConnection(ConnectionId id) = 0;
    virtual void SendRequest(uint32_t serviceHash, uint32_t methodId, ConnectionId id,
                             const protocol::Header& apiHeader, const google::protobuf::Message& body) = 0;
    virtual uint32_t SendResponse(ConnectionId id, const protocol::Header& apiHeader,
                                  const google::protobuf::Message& body) = 0;
    virtual bool GetReceivedMessage(uint32_t serviceHash, uint32_t methodId, ConnectionId id,
                                    ReceivedMessageHandle* handle, google::protobuf::Message* out) = 0;
    virtual void AddMeteringEntry(ConnectionId id, const std::string& clientId) = 0;
    virtual void EraseMeteringEntry(ConnectionId id, const std::string& clientId) = 0;
    virtual bool ReserveQueueMemory(uint64_t bytes) = 0;
    virtual void ReleaseQueueMemory(uint64_t bytes) = 0;
    virtual ~IConnectionManager() = default;
};

class ConnectionManager final : public IConnectionManager {
public:
    // The limit in bytes (the options' KiB times 1024); 0 means no limit.
    explicit ConnectionManager(uint64_t queueMemoryLimit = 0);
    ~ConnectionManager() override;
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    void RegisterInboundService(ConnectionId id, uint32_t serviceHash,
                                const InboundServiceInfo& info) override;
    void RegisterOutboundService(ConnectionId id, uint32_t serviceHash,
                                 const OutboundServiceInfo& info) override;
    IConnection* GetConnection(ConnectionId id) override;
    void SendRequest(uint32_t serviceHash, uint32_t methodId, ConnectionId id,
                     const protocol::Header& apiHeader, const google::protobuf::Message& body) override;
    uint32_t SendResponse(ConnectionId id, const protocol::Header& apiHeader,
                          const google::protobuf::Message& body) override;
    bool GetReceivedMessage(uint32_t serviceHash, uint32_t methodId, ConnectionId id,
                            ReceivedMessageHandle* handle, google::protobuf::Message* out) override;
    void AddMeteringEntry(ConnectionId id, const std::string& clientId) override;
    void EraseMeteringEntry(ConnectionId id, const std::string& clientId) override;
    bool ReserveQueueMemory(uint64_t bytes) override;
    void ReleaseQueueMemory(uint64_t bytes) override;

    // A new connection over the transport; its id, or 0 when the id is already taken.
    ConnectionId CreateConnection(std::unique_ptr<IRPCFrameTransport> transport);
    void DestroyConnection(ConnectionId id);
    // Destroys the connections marked for destruction, then stops the socket layer.
    void Shutdown();

    // The connection itself (GetConnection gives its IConnection face), or null.
    Connection* FindConnection(ConnectionId id);
    size_t ConnectionCount() const { return connections_.size(); }
    StatisticsHooks& Hooks() { return hooks_; }
    uint64_t QueueMemoryUsed() const { return queueMemoryUsed_; }
    uint64_t QueueMemoryLimit() const { return queueMemoryLimit_; }

private:
    template <typename Info>
    void RegisterService(const char* method, ConnectionId id, uint32_t serviceHash, const Info& info);

    U32Map<std::unique_ptr<Connection>> connections_;
    StatisticsHooks hooks_;
    uint64_t queueMemoryUsed_ = 0;
    uint64_t queueMemoryLimit_;
};

}  // namespace hyv::rpc
