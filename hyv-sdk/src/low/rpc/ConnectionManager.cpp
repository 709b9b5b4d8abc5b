/*
 * Keeps the table of live connections and forwards each call to the one its id names, handling an
 * unknown id without a crash. CreateConnection wires a new connection to this manager and to the
 * shared statistics hooks before entering it in the table; DestroyConnection and Shutdown take it
 * out again. Metering calls go on to the connection's request gate, if it has one. The queue
 * memory account is shared by the connections, so one with many waiting requests leaves less room
 * for the others.
 */
#include "low/rpc/ConnectionManager.h"

#include <type_traits>

#include "base/Log.h"
#include "base/Status.h"
#include "network/NetworkModule.h"

namespace hyv::rpc {

namespace {

constexpr char kClass[] = "rpc::ConnectionManager";

#define MANAGER_LOG(level, event, method) \
    HYV_LOG(log::GetRpcChannel(), level).Field("event", event).Field("class", kClass).Field("method", method)

void LogInvalidConnectionId(const char* method, ConnectionId id) {
    HYV_LOG(log::GetRpcChannel(), log::Level::kDebug)
        .Field("event", "invalid_connection_id")
        .Field("class", "ConnectionManager")
        .Field("method", method)
        .Field("connection_id", id);
}

}  // namespace

ConnectionManager::ConnectionManager(uint64_t queueMemoryLimit) : queueMemoryLimit_(queueMemoryLimit) {}

// Connections still registered are not destroyed here: by now they must have been.
ConnectionManager::~ConnectionManager() {
    // release() gives up ownership without deleting, so clearing the map runs no Connection
    // destructor. Members are destroyed in reverse order of declaration: hooks_, whose address
    // each connection was given, is gone before connections_ is.
    for (auto& [id, connection] : connections_) connection.release();
}

[[gnu::hot]] Connection* ConnectionManager::FindConnection(ConnectionId id) {
    auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : it->second.get();
}

IConnection* ConnectionManager::GetConnection(ConnectionId id) { return FindConnection(id); }

ConnectionId ConnectionManager::CreateConnection(std::unique_ptr<IRPCFrameTransport> transport) {
    if (!transport) return 0;
    // The connection receives the address of hooks_, which ties it to this manager object; copying
    // the manager is disabled.
    auto connection = std::make_unique<Connection>(std::move(transport), &hooks_);
    // Must come before a metering gate is made for the connection: the gate's constructor reads
    // the manager once to choose its memory account, and without one it queues with no byte limit.
    connection->SetManager(this);
    const ConnectionId id = connection->GetId();
    // On a duplicate id the registered connection stays and the new one is destroyed with its
    // transport. The caller sees 0, as it does for a null transport.
    if (!connections_.emplace(id, std::move(connection)).second) return 0;
    return id;
}

void ConnectionManager::DestroyConnection(ConnectionId id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    Connection& connection = *it->second;
    // Neither this check nor the next one stops the destruction; they only log that the connection
    // was still in use or had undelivered events.
    if (connection.GetState() != CONNECTION_STATE_PENDING_DESTROY) {
        MANAGER_LOG(log::Level::kWarning, "rpc_connection_not_disconnected", "DestroyConnection")
            .Field("connectionId", id);
    }
    if (connection.QueuedEventCount() != 0) {
        MANAGER_LOG(log::Level::kWarning, "rpc_connection_status_queue_not_empty", "DestroyConnection")
            .Field("numPendingEvents", connection.QueuedEventCount());
    }
    // Out of the table first, so that nothing the destruction runs can find it.
    std::unique_ptr<Connection> doomed = std::move(it->second);
    // The entry holds an empty pointer by now, so erasing it destroys no connection; that happens
    // at the reset below.
    connections_.erase(it);
    doomed.reset();
}

void ConnectionManager::Shutdown() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->second->GetState() == CONNECTION_STATE_PENDING_DESTROY) {
            // Destroyed at the end of this block, after its entry has been erased, as in
            // DestroyConnection.
            std::unique_ptr<Connection> doomed = std::move(it->second);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
    // What remains was not marked for destruction. It stays in the table and is only counted in
    // the log; the socket layer is stopped all the same.
    if (!connections_.empty()) {
        MANAGER_LOG(log::Level::kWarning, "rpc_connections_not_destroyed", "Shutdown")
            .Field("numConnections", connections_.size());
    }
    network::Shutdown();
}

// The type of info selects the table at compile time: InboundServiceInfo goes to the inbound one,
// any other type to the outbound one. The discarded branch is not instantiated, so each table
// needs an Insert for its own type only. The method argument names the public caller in the log.
template <typename Info>
void ConnectionManager::RegisterService(const char* method, ConnectionId id, uint32_t serviceHash,
                                        const Info& info) {
    Connection* connection = FindConnection(id);
    if (!connection) {
        LogInvalidConnectionId(method, id);
        return;
    }
    if constexpr (std::is_same_v<Info, InboundServiceInfo>) {
        connection->InboundServices().Insert(serviceHash, info);
    } else {
        connection->OutboundServices().Insert(serviceHash, info);
    }
}

void ConnectionManager::RegisterInboundService(ConnectionId id, uint32_t serviceHash,
                                               const InboundServiceInfo& info) {
    RegisterService("RegisterInboundService", id, serviceHash, info);
}

void ConnectionManager::RegisterOutboundService(ConnectionId id, uint32_t serviceHash,
                                                const OutboundServiceInfo& info) {
    RegisterService("RegisterOutboundService", id, serviceHash, info);
}

// With an unknown id the request is dropped after a debug log, and the void return tells the
// caller nothing. SendResponse reports the same case as ERROR_INVALID_ARGS.
void ConnectionManager::SendRequest(uint32_t serviceHash, uint32_t methodId, ConnectionId id,
                                    const protocol::Header& apiHeader,
                                    const google::protobuf::Message& body) {
    Connection* connection = FindConnection(id);
    if (!connection) {
        LogInvalidConnectionId("SendRequest", id);
        return;
    }
    connection->SendRequest(serviceHash, methodId, apiHeader, body);
}

uint32_t ConnectionManager::SendResponse(ConnectionId id, const protocol::Header& apiHeader,
                                         const google::protobuf::Message& body) {
    Connection* connection = FindConnection(id);
    if (!connection) {
        HYV_LOG(log::GetRpcChannel(), log::Level::kDebug)
            .Field("event", "invalid_connection_id")
            .Field("method", "SendResponse")
            .Field("connection_id", id);
        return ERROR_INVALID_ARGS;
    }
    return connection->SendResponse(apiHeader, body);
}

bool ConnectionManager::GetReceivedMessage(uint32_t serviceHash, uint32_t methodId, ConnectionId id,
                                           ReceivedMessageHandle* handle, google::protobuf::Message* out) {
    if (!handle) {
        MANAGER_LOG(log::Level::kWarning, "rpc_invalid_handle", "GetReceivedMessage");
        return false;
    }
    // The handle must agree with the caller on service, method and connection, so a body is not
    // decoded for the wrong call. The null test comes first because GetId() is called through the
    // same pointer. The id is not looked up in the table, so the handle's connection must still be
    // alive.
    if (!handle->connection || handle->serviceHash != serviceHash || handle->methodId != methodId ||
        handle->connection->GetId() != id) {
        MANAGER_LOG(log::Level::kWarning, "rpc_invalid_context", "GetReceivedMessage");
        return false;
    }
    return handle->connection->GetReceivedMessage(out);
}

void ConnectionManager::AddMeteringEntry(ConnectionId id, const std::string& clientId) {
    Connection* connection = FindConnection(id);
    // Per-client meters exist only at metering level 1 and inside a gate. An entry added before
    // the gate exists is not remembered for later.
    if (!connection || clientId.empty() || connection->GetMeteringLevel() != 1) return;
    if (IRequestGate* gate = connection->GetRequestGate()) gate->AddClient(*connection, clientId);
}

void ConnectionManager::EraseMeteringEntry(ConnectionId id, const std::string& clientId) {
    Connection* connection = FindConnection(id);
    if (!connection || clientId.empty() || connection->GetMeteringLevel() != 1) return;
    if (IRequestGate* gate = connection->GetRequestGate()) gate->EraseClient(*connection, clientId);
}

bool ConnectionManager::ReserveQueueMemory(uint64_t bytes) {
    // Without a limit nothing is counted either, so queueMemoryUsed_ stays 0.
    if (queueMemoryLimit_ == 0) return true;
    // Written as a subtraction so that a huge byte count cannot overflow a sum; the first test
    // keeps the subtraction from wrapping. With a limit of 1000 and 700 used, 300 bytes fit (700 >
    // 700 is false) and 301 are refused (700 > 699).
    if (bytes > queueMemoryLimit_ || queueMemoryUsed_ > queueMemoryLimit_ - bytes) return false;
    queueMemoryUsed_ += bytes;
    return true;
}

void ConnectionManager::ReleaseQueueMemory(uint64_t bytes) {
    // Matches the early return in ReserveQueueMemory: nothing was counted, so there is nothing to
    // give back.
    if (queueMemoryLimit_ == 0) return;
    // The counter is unsigned: going below zero would wrap to a huge value and make later
    // reservations fail. It is set to 0 instead.
    if (bytes > queueMemoryUsed_) {
        MANAGER_LOG(log::Level::kInfo, "rpc_metering_queue_memory_used_negative", "ReleaseQueueMemory");
        queueMemoryUsed_ = 0;
        return;
    }
    queueMemoryUsed_ -= bytes;
}

}  // namespace hyv::rpc
