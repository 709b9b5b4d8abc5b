#pragma once

// The metering state of one RPC connection: the merged configuration, the meters built from it and
// the requests the meters hold back. The connection asks it, for every request it is about to
// send, whether to send it now, queue it or fail it, and lets it send the queued requests whose
// turn has come on each update.
//
// A queued request keeps the deadline it would have had if it had been sent when it was queued: it
// times out like a sent one, and a close that is not silent fails it, so no completion is lost.

#include <google/protobuf/message.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "hyv/low/pb/client/rpc_config.pb.h"
#include "hyv/low/pb/client/rpc_types.pb.h"
#include "low/rpc/RPCMetering.h"

namespace hyv::rpc {

// Bytes a queued request reserves beyond its body's memory size.
inline constexpr uint64_t kQueuedRequestOverhead = 240;
// The queue memory limit that applies when the application sets none (0): queueing is driven by
// the service's configuration, so it must not grow without bound.
inline constexpr uint64_t kDefaultQueueMemoryCeiling = 4ull << 20;
// The most requests one method may have waiting.
inline constexpr size_t kMaxQueuedRequestsPerMethod = 64;

// The connection manager's account of queued bytes.
struct QueueMemory {
    std::function<bool(uint64_t bytes)> reserve;
    std::function<void(uint64_t bytes)> release;
};

// One request held back by the meter.
struct QueuedRequest {
    uint32_t service_hash = 0;
    uint32_t method_id = 0;
    hyv::protocol::Header header;  // the API header
    std::unique_ptr<google::protobuf::Message> body;
    uint64_t memory_size = 0;
    uint64_t reserved = 0;
    int64_t deadline_ns = 0;  // steady clock
};

// What the meters need of the connection at each check.
struct MeteringCaller {
    const std::string& client_id;  // the connection's, from the connect response
    uint32_t metering_level;       // 1: per-client meters apply
};

class ConnectionMetering {
public:
    // Reports the failure of one request (its method key, API header and status).
    using FailRequest =
        std::function<void(uint64_t method_key, const hyv::protocol::Header& header, uint32_t status)>;
    // Sends one queued request through the connection's send core.
    using SendQueued = std::function<void(QueuedRequest& request)>;

    enum class Admission { kSend, kQueued, kFailed };

    ConnectionMetering(uint32_t connection_id, QueueMemory memory);
    // Returns the bytes of the requests still queued.
    ~ConnectionMetering();
    ConnectionMetering(const ConnectionMetering&) = delete;
    ConnectionMetering& operator=(const ConnectionMetering&) = delete;

    // Merges the configuration (unsound floats dropped first) into the merged one and restarts the
    // default meter from it with fresh balances. Per-client meters are kept as they are.
    void SetMeteringConfig(const hyv::protocol::config::RPCMeterConfig& config, uint32_t headroom_percent,
                           const MeteringServices& services, int64_t now_ns);
    // A per-client meter from the merged configuration, unless the client has one already.
    void AddMeteringEntry(const std::string& client_id, const MeteringServices& services, int64_t now_ns);
    void EraseMeteringEntry(const std::string& client_id);

    // Whether a configuration arrived, so that requests are metered at all.
    bool active() const { return default_meter_ != nullptr; }

    // Runs the check of the meter that applies to the request's client id.
    uint32_t CheckMetering(uint32_t service_hash, uint32_t method_id, uint64_t serialized_size,
                           uint64_t memory_size, const std::string& request_client_id,
                           const MeteringCaller& caller, int64_t now_ns);

    // The gate for a validated request: send it now, queue it (behind the requests of its method
    // that wait already), or fail it with 3014 through `fail`.
    Admission Admit(uint64_t method_key, uint32_t service_hash, uint32_t method_id,
                    const hyv::protocol::Header& api_header, const google::protobuf::Message& body,
                    int64_t deadline_ns, const MeteringCaller& caller, int64_t now_ns,
                    const FailRequest& fail);

    // Sends the oldest request of each method whose check passes now, at most one per method.
    void SendQueuedRequests(const MeteringCaller& caller, int64_t now_ns, const SendQueued& send);
    // Fails with 3006 every queued request whose deadline is at or before now.
    void ExpireQueuedRequests(int64_t now_ns, const FailRequest& fail);
    // Fails every queued request with `status`, oldest first per method.
    void FailQueuedRequests(uint32_t status, const FailRequest& fail);

    size_t queued_count() const;
    const hyv::protocol::config::RPCMeterConfig& merged_config() const { return merged_; }
    uint32_t headroom_percent() const { return headroom_percent_; }
    Metering* default_meter() const { return default_meter_.get(); }

private:
    std::unique_ptr<QueuedRequest> Take(std::deque<std::unique_ptr<QueuedRequest>>& queue);
    void Release(QueuedRequest& request);

    uint32_t connection_id_;
    QueueMemory memory_;
    hyv::protocol::config::RPCMeterConfig merged_;
    uint32_t headroom_percent_ = 0;
    std::unique_ptr<Metering> default_meter_;
    std::unordered_map<std::string, std::shared_ptr<Metering>> client_meters_;
    // Method key to its waiting requests, oldest first; absent until the first configuration.
    std::unique_ptr<std::unordered_map<uint64_t, std::deque<std::unique_ptr<QueuedRequest>>>> queues_;
};

}  // namespace hyv::rpc
