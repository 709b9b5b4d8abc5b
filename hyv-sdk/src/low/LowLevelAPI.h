#pragma once

// The SDK's flat entry layer: sets the SDK up and takes it down, creates, drives and destroys RPC
// connections by numeric id, and carries the connection service's own traffic (the connect
// handshake, keep-alives, echo and forced disconnects) so that no caller sees it. Everything else
// a connection receives goes to its message handler and, failing that, to the global handler the
// caller of Process supplies. All functions run on the main thread.
//
// Calling order: Initialize; per connection CreateConnection, SetMessageHandler, Connect, then
// Process repeatedly; DestroyConnection followed by further Process calls for that id until it is
// gone; Shutdown last.

#include <cstdint>
#include <memory>

#include "base/Options.h"
#include "low/rpc/RPCTypes.h"

namespace hyv {
class MessageHandler;
namespace protocol {
class Header;
namespace config {
class RPCMeterConfig;
}
}  // namespace protocol
namespace rpc {
class Connection;
class ConnectionManager;
class IConnectionManager;
class StatsCollector;
}  // namespace rpc
}  // namespace hyv

namespace hyv::low {

using ConnectionId = rpc::ConnectionId;

// The SDK name and versions every connect request carries.
inline constexpr char kSdkName[] = "HYV C++ SDK";
inline constexpr uint32_t kSdkVersion[3] = {9, 2, 0};
inline constexpr char kSdkVersionString[] = "9.2.0";
inline constexpr uint32_t kProtocolVersion[3] = {3, 20, 3};
inline constexpr char kProtocolVersionString[] = "3.20.3-ef144f8142";

// 1 when it created the connection manager, 0 when one existed already (which the caller should
// treat as failure; the existing manager and its connections are left alone).
int32_t Initialize(const InitializeOptions& options);
void Shutdown();

// Only transport version 1 exists; any other gives 0 and creates nothing.
ConnectionId CreateConnection(uint32_t transportVersion);
// `token` is the API token of the connect request; `filterId` names a filter of the TLS module.
void Connect(ConnectionId id, uint32_t token, const char* address, uint16_t port, uint32_t filterId);
// One processing step; true when more work is waiting.
bool Process(ConnectionId id, const rpc::GlobalHandler& handler);
// Marks the connection; the next Process for the id destroys it.
void DestroyConnection(ConnectionId id);
// Not owned; may be null.
void SetMessageHandler(ConnectionId id, MessageHandler* handler);
// True when the connection exists.
bool SetRPCMeteringConfig(ConnectionId id, const protocol::config::RPCMeterConfig& config,
                          uint32_t headroomPercent);

// The process-wide connection manager (null before Initialize and after Shutdown).
rpc::IConnectionManager* GetConnectionManager();
rpc::ConnectionManager* GetConnectionManagerImpl();
// Replaces the process-wide statistics context (null removes it).
void SetStatsContext(std::unique_ptr<rpc::StatsCollector> stats);
rpc::StatsCollector* GetStatsContext();

// Internal: the routing of every frame and status event of a connection, and the connection
// service's handlers. Exposed for the SDK's own use and its tests.
bool InternalGlobalHandler(const rpc::GlobalHandlerParams& params, const rpc::GlobalHandler& handler);
void OnConnect(ConnectionId id, uint32_t token);
void OnDisconnect(ConnectionId id, uint32_t status);
void SendKeepAlive(ConnectionId id, uint32_t wireToken);
bool HandleConnectResponse(rpc::Connection& connection, MessageHandler* messageHandler,
                           const protocol::Header& header, rpc::ReceivedMessageHandle* handle);
void HandleEcho(rpc::Connection& connection, uint32_t token, rpc::ReceivedMessageHandle* handle);
void HandleKeepAlive(rpc::Connection& connection, const protocol::Header& header);
bool HandleForceDisconnect(rpc::Connection& connection, MessageHandler* messageHandler,
                           rpc::ReceivedMessageHandle* handle);

// The connection service's keys this layer recognises.
inline constexpr rpc::MethodKey kConnectResponseKey =
    rpc::MakeMethodKey(protocol::kConnectionServiceHash, false, false, 1);
inline constexpr rpc::MethodKey kKeepAliveKey =
    rpc::MakeMethodKey(protocol::kConnectionServiceHash, false, false, 5);
inline constexpr rpc::MethodKey kEchoKey =
    rpc::MakeMethodKey(protocol::kConnectionServiceHash, true, false, 3);
inline constexpr rpc::MethodKey kForceDisconnectKey =
    rpc::MakeMethodKey(protocol::kConnectionServiceHash, true, false, 4);

}  // namespace hyv::low
