#pragma once

// The services the SDK registers on each connection: the records the RPC engine keys its tables
// by (service hash, full name, the methods that are not obsolete with their keys and one-way
// flags), made from the schema's descriptors, and one registration function per row. The
// connection service is registered by the low-level CreateConnection, the others by the handlers
// that use them.

#include "low/pb/client/service_hashes.h"
#include "low/rpc/RPCTypes.h"

namespace hyv {

// The record of a schema service in one direction: methods keyed with bit 31 for inbound, bit 30
// when the service's `use_client_id` option is set. An unknown service gives an empty record.
rpc::ServiceInfo MakeServiceInfo(const protocol::ServiceName& service, bool inbound);

void RegisterConnectionServiceOutbound(rpc::ConnectionId connectionId);
void RegisterConnectionServiceInbound(rpc::ConnectionId connectionId);
void RegisterAuthenticationServiceOutbound(rpc::ConnectionId connectionId);
void RegisterAuthenticationListenerInbound(rpc::ConnectionId connectionId);
void RegisterSessionServiceOutbound(rpc::ConnectionId connectionId);
void RegisterSessionListenerInbound(rpc::ConnectionId connectionId);
void RegisterServerSessionListenerInbound(rpc::ConnectionId connectionId);
void RegisterPresenceServiceOutbound(rpc::ConnectionId connectionId);
void RegisterPresenceListenerInbound(rpc::ConnectionId connectionId);

}  // namespace hyv
