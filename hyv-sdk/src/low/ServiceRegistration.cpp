/*
 * Turns the schema's protobuf descriptors into the service records that the RPC engine needs and
 * registers them on a connection. Each public function picks one service and one direction, a
 * helper for that direction fetches the connection manager, and MakeServiceInfo builds the record.
 * No state is kept here, so the record is built anew at each registration.
 */
#include "low/ServiceRegistration.h"

#include <google/protobuf/descriptor.h>

#include <string>

#include "hyv/low/pb/client/global_extensions/method_options.pb.h"
#include "hyv/low/pb/client/global_extensions/service_options.pb.h"
#include "hyv/low/pb/client/rpc_types.pb.h"
#include "low/LowLevelAPI.h"
#include "low/rpc/ConnectionManager.h"

namespace hyv {

// The descriptor is found by the protobuf full name, while the hash comes from the separate
// descriptor name; the two are not interchangeable.
rpc::ServiceInfo MakeServiceInfo(const protocol::ServiceName& service, bool inbound) {
    rpc::ServiceInfo info;
    const google::protobuf::ServiceDescriptor* descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(service.full_name));
    // Returns before the hash is set, so an unknown service's record has neither name nor methods.
    if (!descriptor) return info;
    info.serviceHash = service.hash;
    info.fullName = descriptor->full_name();
    // Read once from the service and applied to the key of each of its methods.
    const bool useClientId =
        descriptor->options().GetExtension(protocol::sdk_service_options).use_client_id();
    const std::string& noResponse = protocol::NO_RESPONSE::descriptor()->full_name();
    for (int i = 0; i < descriptor->method_count(); ++i) {
        const google::protobuf::MethodDescriptor* method = descriptor->method(i);
        const protocol::HYVMethodOptions& options = method->options().GetExtension(protocol::method_options);
        // Skipped before the indexing below, which would otherwise create an entry for the
        // obsolete method.
        if (options.obsolete()) continue;
        // Indexed by the id from the method's options, not by its position in the descriptor; the
        // stubs send this same id.
        rpc::MethodInfo& entry = info.methods[options.id()];
        entry.name = method->name();
        // AddNotificationParser makes its keys with both flags true, so a listener's keys agree
        // with them only when its service sets use_client_id.
        entry.methodKey = rpc::MakeMethodKey(service.hash, inbound, useClientId, options.id());
        // Only the NO_RESPONSE output type marks a method as one-way; one that returns NoData
        // still counts as answered and gets 0.
        entry.oneWay = method->output_type()->full_name() == noResponse ? 1 : 0;
    }
    return info;
}

namespace {

void RegisterOutbound(rpc::ConnectionId connectionId, const protocol::ServiceName& service) {
    rpc::IConnectionManager* manager = low::GetConnectionManager();
    if (!manager) return;
    rpc::OutboundServiceInfo info;
    // Fills just the shared base part; whatever the outbound type adds keeps its initial value.
    static_cast<rpc::ServiceInfo&>(info) = MakeServiceInfo(service, false);
    manager->RegisterOutboundService(connectionId, service.hash, info);
}

void RegisterInbound(rpc::ConnectionId connectionId, const protocol::ServiceName& service) {
    rpc::IConnectionManager* manager = low::GetConnectionManager();
    // Without a manager nothing is registered, and the caller is not told.
    if (!manager) return;
    rpc::InboundServiceInfo info;
    static_cast<rpc::ServiceInfo&>(info) = MakeServiceInfo(service, true);
    manager->RegisterInboundService(connectionId, service.hash, info);
}

}  // namespace

void RegisterConnectionServiceOutbound(rpc::ConnectionId id) {
    RegisterOutbound(id, protocol::kConnectionService);
}
// The same service and hash as the outbound registration; the inbound flag in the method keys
// keeps the two directions apart.
void RegisterConnectionServiceInbound(rpc::ConnectionId id) {
    RegisterInbound(id, protocol::kConnectionService);
}
void RegisterAuthenticationServiceOutbound(rpc::ConnectionId id) {
    RegisterOutbound(id, protocol::kAuthenticationService);
}
void RegisterAuthenticationListenerInbound(rpc::ConnectionId id) {
    RegisterInbound(id, protocol::kAuthenticationListener);
}
void RegisterSessionServiceOutbound(rpc::ConnectionId id) { RegisterOutbound(id, protocol::kSessionService); }
void RegisterSessionListenerInbound(rpc::ConnectionId id) { RegisterInbound(id, protocol::kSessionListener); }
// Shares its short name with the client's session listener, but its descriptor name has "server"
// in it and so gives another hash.
void RegisterServerSessionListenerInbound(rpc::ConnectionId id) {
    RegisterInbound(id, protocol::kServerSessionListener);
}
void RegisterPresenceServiceOutbound(rpc::ConnectionId id) {
    RegisterOutbound(id, protocol::kPresenceService);
}
void RegisterPresenceListenerInbound(rpc::ConnectionId id) {
    RegisterInbound(id, protocol::kPresenceListener);
}

}  // namespace hyv
