#pragma once

// The names and records the RPC engine, the low-level API and the handlers share: the service hash
// and method key, the service-information records and their per-connection maps, what a connection
// hands the layer above for every received frame and status event, and the status every response
// callback receives.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "low/pb/client/service_hashes.h"

namespace hyv::protocol {
class Header;
}

namespace hyv {

// The outcome a response callback receives: the response header's `status` and its `error_reason`
// (empty when absent), or a code the SDK produced itself with an empty message.
struct RPCStatus {
    uint32_t code = 0;
    std::string message;
    // True only when a response frame from the peer arrived for the request, whatever its status
    // (a body that does not decode included); false for every outcome the SDK made itself without
    // one: a stub's early failure, a time-out, a close, a metering refusal, a send failure. The code
    // alone cannot tell: the peer may answer with any code, the SDK's own ones too.
    bool replyReceived = false;
};

}  // namespace hyv

namespace hyv::rpc {

class Connection;

using ConnectionId = uint32_t;

// The 32-bit FNV-1a hash of a service's `descriptor_name` option (never of its protobuf full name).
// The same function makes the compile-time constants of the schema's services.
constexpr uint32_t ServiceHash(std::string_view descriptorName) noexcept {
    return protocol::Fnv1a32(descriptorName);
}

// A method in one direction: the service hash in bits 63..32, bit 31 for a method this side serves
// (inbound), bit 30 for a service whose `use_client_id` option is set, the method id in bits 29..0.
using MethodKey = uint64_t;
inline constexpr uint64_t kMethodKeyInbound = 0x80000000u;
inline constexpr uint64_t kMethodKeyUseClientId = 0x40000000u;
inline constexpr uint32_t kMethodIdMask = 0x3fffffffu;

constexpr MethodKey MakeMethodKey(uint32_t serviceHash, bool inbound, bool useClientId,
                                  uint32_t methodId) noexcept {
    return (static_cast<uint64_t>(serviceHash) << 32) | (inbound ? kMethodKeyInbound : 0) |
           (useClientId ? kMethodKeyUseClientId : 0) | (methodId & kMethodIdMask);
}
constexpr uint32_t MethodKeyServiceHash(MethodKey key) noexcept { return static_cast<uint32_t>(key >> 32); }
constexpr uint32_t MethodKeyMethodId(MethodKey key) noexcept {
    return static_cast<uint32_t>(key) & kMethodIdMask;
}

// Hashes a 32-bit key as its four bytes (least significant first) with 64-bit FNV-1a: the hash of
// every table the engine keys by service hash, method id, token or connection id.
struct U32KeyHash {
    size_t operator()(uint32_t key) const noexcept {
        uint64_t hash = 14695981039346656037ull;
        for (int i = 0; i < 4; ++i) {
            hash ^= (key >> (8 * i)) & 0xffu;
            hash *= 1099511628211ull;
        }
        return static_cast<size_t>(hash);
    }
};

// A hash map keyed by a 32-bit number: 8 buckets at first, maximum load factor 1.0.
template <typename T>
class U32Map : public std::unordered_map<uint32_t, T, U32KeyHash> {
public:
    U32Map() : std::unordered_map<uint32_t, T, U32KeyHash>(8) { this->max_load_factor(1.0f); }
};

struct MethodInfo {
    std::string name;
    MethodKey methodKey = 0;
    uint32_t oneWay = 0;  // 1 when the output type is NO_RESPONSE: no response is awaited
};

// One service: the hash it is registered under, its protobuf full name and its methods that are
// not marked obsolete, by method id.
struct ServiceInfo {
    uint32_t serviceHash = 0;
    std::string fullName;
    U32Map<MethodInfo> methods;

    const MethodInfo* Find(uint32_t methodId) const {
        auto it = methods.find(methodId);
        return it == methods.end() ? nullptr : &it->second;
    }
};

struct InboundServiceInfo : ServiceInfo {};   // a service this side serves
struct OutboundServiceInfo : ServiceInfo {};  // a service this side calls

class ServiceMapBase {
public:
    virtual void Clear() = 0;
    virtual ~ServiceMapBase() = default;
};

// The services of one kind that one connection knows, by service hash.
template <typename T>
class ServiceMap final : public ServiceMapBase {
public:
    void Clear() override { services_.clear(); }
    const T* Find(uint32_t serviceHash) const {
        auto it = services_.find(serviceHash);
        return it == services_.end() ? nullptr : &it->second;
    }
    // Stores a copy under the hash unless the hash is already present (the first one stays);
    // true when stored.
    bool Insert(uint32_t serviceHash, const T& info) { return services_.emplace(serviceHash, info).second; }
    size_t Size() const { return services_.size(); }

private:
    U32Map<T> services_;
};

// Names the frame being delivered, so that the receiver can have its body decoded
// (IConnectionManager::GetReceivedMessage) while the delivery lasts.
struct ReceivedMessageHandle {
    Connection* connection = nullptr;
    uint32_t serviceHash = 0;
    uint32_t methodId = 0;
};

// What the layer above gets for every received frame (with a message handle) and every status
// event (without one). The header is valid only during the call.
struct GlobalHandlerParams {
    ConnectionId connectionId = 0;
    protocol::Header* header = nullptr;
    MethodKey methodKey = 0;  // 0 when unknown
    ReceivedMessageHandle* messageHandle = nullptr;
};

// True when the handler consumed the message.
using GlobalHandler = std::function<bool(const GlobalHandlerParams&)>;

}  // namespace hyv::rpc
