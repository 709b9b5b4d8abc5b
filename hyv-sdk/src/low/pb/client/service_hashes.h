// Service hashes of the protocol schema's services.
//
// A service is named on the wire (the RPC header's service_hash) and in the RPC engine's tables by
// the 32-bit FNV-1a hash of the UTF-8 bytes of its `descriptor_name` service option, without a
// terminator; it is never the hash of the protobuf full name. The hashes are fixed for a build, so
// they are computed here at compile time from the descriptor names; a test keeps these names equal
// to the options of the registered descriptors.
#pragma once

#include <cstdint>
#include <string_view>

namespace hyv::protocol {

// 32-bit FNV-1a: offset basis 2166136261, prime 16777619; per byte, xor then multiply.
constexpr uint32_t Fnv1a32(std::string_view bytes) noexcept {
    uint32_t hash = 2166136261u;
    for (char c : bytes) {
        hash ^= static_cast<uint8_t>(c);
        hash *= 16777619u;
    }
    return hash;
}

// One service of the schema: its protobuf full name, its descriptor name and the hash of the latter.
struct ServiceName {
    std::string_view full_name;
    std::string_view descriptor_name;
    uint32_t hash;
};

namespace detail {
constexpr ServiceName MakeServiceName(std::string_view full_name, std::string_view descriptor_name) {
    return ServiceName{full_name, descriptor_name, Fnv1a32(descriptor_name)};
}
}  // namespace detail

inline constexpr ServiceName kConnectionService = detail::MakeServiceName(
    "hyv.protocol.connection.v1.ConnectionService", "qnrt.protocol.connection.ConnectionService");
inline constexpr ServiceName kAuthenticationService =
    detail::MakeServiceName("hyv.protocol.authentication.v2.client.AuthenticationService",
                            "qnrt.protocol.authentication.v2.client.AuthenticationService");
inline constexpr ServiceName kAuthenticationListener =
    detail::MakeServiceName("hyv.protocol.authentication.v2.client.AuthenticationListener",
                            "qnrt.protocol.authentication.v2.client.AuthenticationListener");
inline constexpr ServiceName kSessionService = detail::MakeServiceName(
    "hyv.protocol.session.v2.client.SessionService", "qnrt.protocol.session.v2.client.SessionService");
inline constexpr ServiceName kSessionListener = detail::MakeServiceName(
    "hyv.protocol.session.v2.client.SessionListener", "qnrt.protocol.session.v2.client.SessionListener");
inline constexpr ServiceName kServerSessionListener = detail::MakeServiceName(
    "hyv.protocol.session.v2.server.SessionListener", "qnrt.protocol.session.v2.server.SessionListener");
inline constexpr ServiceName kPresenceService = detail::MakeServiceName(
    "hyv.protocol.presence.v2.client.PresenceService", "qnrt.protocol.presence.v2.client.PresenceService");
// The descriptor name carries ".client" although the package does not.
inline constexpr ServiceName kPresenceListener = detail::MakeServiceName(
    "hyv.protocol.presence.v2.PresenceListener", "qnrt.protocol.presence.v2.client.PresenceListener");

// Every service of the schema.
inline constexpr ServiceName kAllServices[] = {
    kConnectionService, kAuthenticationService, kAuthenticationListener, kSessionService,
    kSessionListener,   kServerSessionListener, kPresenceService,        kPresenceListener,
};

inline constexpr uint32_t kConnectionServiceHash = kConnectionService.hash;
inline constexpr uint32_t kAuthenticationServiceHash = kAuthenticationService.hash;
inline constexpr uint32_t kAuthenticationListenerHash = kAuthenticationListener.hash;
inline constexpr uint32_t kSessionServiceHash = kSessionService.hash;
inline constexpr uint32_t kSessionListenerHash = kSessionListener.hash;
inline constexpr uint32_t kServerSessionListenerHash = kServerSessionListener.hash;
inline constexpr uint32_t kPresenceServiceHash = kPresenceService.hash;
inline constexpr uint32_t kPresenceListenerHash = kPresenceListener.hash;

}  // namespace hyv::protocol
