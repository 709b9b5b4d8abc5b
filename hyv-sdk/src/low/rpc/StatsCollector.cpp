/*
 * Registers one lambda on each of four hooks, bound to that hook's kind and direction, and leads
 * them all into Count. Count adds the message to the service's totals and to those of its service,
 * method, kind and direction combination, then fires the report with both. The lambdas hold a
 * plain this pointer, so the destructor has to take them off the hooks.
 */
#include "low/rpc/StatsCollector.h"

#include <string_view>

namespace hyv::rpc {

namespace {

// The cast to uint8_t keeps bytes above 0x7f from being sign-extended into the upper hash bits
// where char is signed.
uint64_t Fnv1a64(std::string_view bytes) {
    uint64_t hash = 14695981039346656037ull;
    for (char c : bytes) {
        hash ^= static_cast<uint8_t>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

void Combine(uint64_t& seed, uint64_t value) { seed ^= value + 0x9e3779b9 + (seed << 6) + (seed >> 2); }

}  // namespace

// Mixes the same four fields that operator== compares, so equal keys hash alike. Direction and
// kind share the values 1 and 2; a plain XOR of the two would not tell swapped values apart.
size_t StatsCollector::KeyHash::operator()(const Key& key) const noexcept {
    uint64_t seed = 0;
    Combine(seed, Fnv1a64(key.serviceName));
    Combine(seed, Fnv1a64(key.methodName));
    Combine(seed, key.direction);
    Combine(seed, key.kind);
    return static_cast<size_t>(seed);
}

size_t StatsCollector::NameHash::operator()(const std::string& name) const noexcept {
    return static_cast<size_t>(Fnv1a64(name));
}

StatsCollector::StatsCollector(InboundStatsHook& inboundRequestReceived,
                               OutboundStatsHook& outboundResponseReceived,
                               OutboundStatsHook& outboundRequestSent,
                               InboundStatsHook& inboundResponseSent) {
    // The service parameter is const auto* because inbound and outbound hooks pass different
    // record types; both convert to ServiceInfo in the call to Count.
    auto counter = [this](uint32_t kind, uint32_t direction) {
        return [this, kind, direction](const auto* service, const MethodInfo* method, uint64_t size) {
            Count(service, method, size, kind, direction);
        };
    };
    tokens_[0] = inboundRequestReceived.Register(counter(kStatsKindRequest, kStatsDirectionReceived));
    tokens_[1] = outboundResponseReceived.Register(counter(kStatsKindResponse, kStatsDirectionReceived));
    tokens_[2] = outboundRequestSent.Register(counter(kStatsKindRequest, kStatsDirectionSent));
    tokens_[3] = inboundResponseSent.Register(counter(kStatsKindResponse, kStatsDirectionSent));
}

StatsCollector::~StatsCollector() {
    for (const auto& weak : tokens_) {
        if (auto token = weak.lock()) token->Unregister();
    }
}

void StatsCollector::Count(const ServiceInfo* service, const MethodInfo* method, uint64_t size, uint32_t kind,
                           uint32_t direction) {
    if (!service || !method || service->fullName.empty() || method->name.empty()) return;
    // Kept for the report even when the callback destroys this collector.
    const std::shared_ptr<Counters> counters = counters_;
    ServiceStats& serviceStats = counters->services.try_emplace(service->fullName).first->second;
    if (serviceStats.serviceName.empty()) serviceStats.serviceName = service->fullName;

    Key key{kind, direction, method->name, service->fullName};
    auto [it, created] = counters->methods.try_emplace(key);
    MethodStats& stats = it->second;
    if (created) {
        stats.serviceName = service->fullName;
        stats.methodName = method->name;
        stats.direction = direction;
        stats.kind = kind;
    }
    // The count test lets the first message set the minimum, which starts at 0 and would otherwise
    // stay there. Sizes 120, 80 and 200 give minimum 80 and maximum 200.
    if (stats.messageCount == 0 || size < stats.minSize) stats.minSize = size;
    if (size > stats.maxSize) stats.maxSize = size;
    stats.messageCount += 1;
    stats.totalBytes += size;
    serviceStats.messageCount += 1;
    serviceStats.totalBytes += size;
    counters->report.Fire(serviceStats, stats);
}

}  // namespace hyv::rpc
