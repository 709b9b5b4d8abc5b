#pragma once

// Counts the RPC messages of every connection per service and per method, in both directions, and
// reports the updated counters after every counted message. It listens on the connection manager's
// four statistics hooks; the low-level API creates one only when the application sets a
// statistics callback.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "low/EventCallback.h"
#include "low/rpc/RPCTypes.h"

namespace hyv::rpc {

inline constexpr uint32_t kStatsDirectionReceived = 1;
inline constexpr uint32_t kStatsDirectionSent = 2;
inline constexpr uint32_t kStatsKindRequest = 1;
inline constexpr uint32_t kStatsKindResponse = 2;

struct ServiceStats {
    std::string serviceName;
    uint64_t messageCount = 0;
    uint64_t totalBytes = 0;
};

struct MethodStats {
    std::string serviceName;
    std::string methodName;
    uint32_t direction = 0;  // kStatsDirection...
    uint32_t kind = 0;       // kStatsKind...
    uint64_t messageCount = 0;
    uint64_t totalBytes = 0;
    uint64_t minSize = 0;  // smallest body seen
    uint64_t maxSize = 0;  // largest body seen
};

// The hooks' signatures: (service record, method record, body size in bytes).
using InboundStatsHook = hyv::EventCallback<void(const InboundServiceInfo*, const MethodInfo*, uint64_t)>;
using OutboundStatsHook = hyv::EventCallback<void(const OutboundServiceInfo*, const MethodInfo*, uint64_t)>;
using StatsReport = hyv::EventCallback<void(const ServiceStats&, const MethodStats&)>;

class StatsCollector {
public:
    StatsCollector(InboundStatsHook& inboundRequestReceived, OutboundStatsHook& outboundResponseReceived,
                   OutboundStatsHook& outboundRequestSent, InboundStatsHook& inboundResponseSent);
    // Unregisters from the hooks that still exist.
    ~StatsCollector();
    StatsCollector(const StatsCollector&) = delete;
    StatsCollector& operator=(const StatsCollector&) = delete;

    // Fired once per counted message with the updated counters.
    StatsReport& Report() { return counters_->report; }

private:
    struct Key {
        uint32_t kind;
        uint32_t direction;
        std::string methodName;
        std::string serviceName;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const noexcept;
    };
    struct NameHash {
        size_t operator()(const std::string& name) const noexcept;
    };

    void Count(const ServiceInfo* service, const MethodInfo* method, uint64_t size, uint32_t kind,
               uint32_t direction);

    // The counters and the report registry, shared with a report in progress: the application's
    // callback may replace the collector, destroying it, while it is being called.
    struct Counters {
        std::unordered_map<Key, MethodStats, KeyHash> methods;
        std::unordered_map<std::string, ServiceStats, NameHash> services;
        StatsReport report;
    };

    std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
    std::weak_ptr<hyv::EventUnregisterCallback> tokens_[4];
};

}  // namespace hyv::rpc
