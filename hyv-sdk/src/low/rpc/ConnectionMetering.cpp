/*
 * Decides whether a request goes out now, waits or fails, and holds the waiting ones in one queue
 * per method. Until SetMeteringConfig has run there is neither a default meter nor a queue map,
 * and Admit lets requests through. After that, a request the meter refuses for the moment is
 * copied into its method's queue against a shared memory account, and leaves it through
 * SendQueuedRequests, ExpireQueuedRequests or FailQueuedRequests. Whichever way it leaves, its
 * reserved bytes are returned first. Callbacks may re-enter the connection, so no loop holds a
 * queue iterator across one.
 */
#include "low/rpc/ConnectionMetering.h"

#include "base/Log.h"
#include "base/Status.h"

namespace hyv::rpc {

using hyv::protocol::Header;
using hyv::protocol::config::RPCMeterConfig;

namespace {

// Meters are given microseconds, while queue deadlines stay in nanoseconds. The division drops the
// remainder: 1999 ns becomes 1.
int64_t Microseconds(int64_t ns) { return ns / 1000; }

}  // namespace

ConnectionMetering::ConnectionMetering(uint32_t connection_id, QueueMemory memory)
    : connection_id_(connection_id), memory_(std::move(memory)) {}

// Only gives the reserved bytes back; no failure is reported from here. If the waiting requests
// need a completion, FailQueuedRequests has to run before this. The release function is still
// called here, so whatever it refers to must be alive.
ConnectionMetering::~ConnectionMetering() {
    if (!queues_) return;
    for (auto& [key, queue] : *queues_) {
        for (auto& request : queue) Release(*request);
    }
}

void ConnectionMetering::SetMeteringConfig(const RPCMeterConfig& config, uint32_t headroom_percent,
                                           const MeteringServices& services, int64_t now_ns) {
    headroom_percent_ = headroom_percent;
    // An unsound value counts as absent, so it cannot replace a sound one merged earlier.
    RPCMeterConfig sound = config;
    // Sanitizing edits in place, hence the copy of the const argument.
    SanitizeMeterConfig(&sound);
    merged_.MergeFrom(sound);
    default_meter_ = std::make_unique<Metering>(merged_, headroom_percent_, services, Microseconds(now_ns));
    // Created once and then kept, so requests already waiting survive a new configuration and are
    // checked against the new default meter.
    if (!queues_)
        queues_ =
            std::make_unique<std::unordered_map<uint64_t, std::deque<std::unique_ptr<QueuedRequest>>>>();
}

void ConnectionMetering::AddMeteringEntry(const std::string& client_id, const MeteringServices& services,
                                          int64_t now_ns) {
    // A repeated add keeps the running meter; replacing it would hand the client a fresh balance.
    if (client_meters_.contains(client_id)) return;
    client_meters_.emplace(
        client_id, std::make_shared<Metering>(merged_, headroom_percent_, services, Microseconds(now_ns)));
}

// From here on the client's requests fall back to the default meter, as its lookup in
// CheckMetering finds nothing.
void ConnectionMetering::EraseMeteringEntry(const std::string& client_id) { client_meters_.erase(client_id); }

uint32_t ConnectionMetering::CheckMetering(uint32_t service_hash, uint32_t method_id,
                                           uint64_t serialized_size, uint64_t memory_size,
                                           const std::string& request_client_id, const MeteringCaller& caller,
                                           int64_t now_ns) {
    // The default meter applies unless the connection is at level 1 and the request's client has a
    // meter of its own.
    Metering* meter = default_meter_.get();
    if (caller.metering_level == 1) {
        if (auto it = client_meters_.find(request_client_id); it != client_meters_.end())
            meter = it->second.get();
    }
    // Logs a request made for a client other than the connection's own that still ended up on the
    // default meter. The result of the check is not affected.
    if (meter == default_meter_.get() && !request_client_id.empty() && !caller.client_id.empty() &&
        request_client_id != caller.client_id) {
        HYV_LOG(hyv::log::GetRpcChannel(), hyv::log::Level::kInfo)
            .Field("event", "client_not_registered")
            .Field("class", "rpc::Connection")
            .Field("method", method_id)
            .Field("serviceHash", service_hash);
    }
    if (!meter) return kMeteringAllowed;
    return meter->CheckCall(service_hash, method_id, serialized_size, memory_size, Microseconds(now_ns));
}

ConnectionMetering::Admission ConnectionMetering::Admit(uint64_t method_key, uint32_t service_hash,
                                                        uint32_t method_id, const Header& api_header,
                                                        const google::protobuf::Message& body,
                                                        int64_t deadline_ns, const MeteringCaller& caller,
                                                        int64_t now_ns, const FailRequest& fail) {
    if (!default_meter_) return Admission::kSend;
    const uint64_t memory_size = body.SpaceUsedLong();
    std::deque<std::unique_ptr<QueuedRequest>>* queue = nullptr;
    // Drained queues stay in the map, so an empty one counts as no queue.
    if (queues_) {
        if (auto it = queues_->find(method_key); it != queues_->end() && !it->second.empty())
            queue = &it->second;
    }
    // When requests of this method already wait, the check is skipped and the new one joins the
    // end; otherwise it could overtake them. Its own check comes once it reaches the front.
    if (!queue) {
        const uint32_t result = CheckMetering(service_hash, method_id, body.ByteSizeLong(), memory_size,
                                              api_header.client_id(), caller, now_ns);
        if (result == kMeteringAllowed) return Admission::kSend;
        // These two results are final and fail the request at once. Any other refusal is treated
        // as temporary and leads to the queue.
        if (result == kMeteringSizeLimit || result == kMeteringRateLimitNoRefill || !queues_) {
            fail(method_key, api_header, hyv::ERROR_RPC_QUOTA_EXCEEDED);
            return Admission::kFailed;
        }
        queue = &(*queues_)[method_key];
    }

    // A body of 1000 bytes reserves 1240 with the fixed overhead of 240.
    const uint64_t reserved = memory_size + kQueuedRequestOverhead;
    // The reservation is tested last, so a request turned away by the cap of 64 has reserved
    // nothing, and one that did reserve is always queued below.
    if (queue->size() >= kMaxQueuedRequestsPerMethod || !memory_.reserve || !memory_.reserve(reserved)) {
        HYV_LOG(hyv::log::GetRpcChannel(), hyv::log::Level::kWarning)
            .Field("event", "Metering queue memory limit exeeded")
            .Field("method", "SendRequest")
            .Field("type", method_key)
            .Field("connectionId", connection_id_);
        fail(method_key, api_header, hyv::ERROR_RPC_QUOTA_EXCEEDED);
        return Admission::kFailed;
    }
    auto request = std::make_unique<QueuedRequest>();
    request->service_hash = service_hash;
    request->method_id = method_id;
    request->header = api_header;
    // The caller keeps its message, so the queue needs a deep copy. New() makes an empty message
    // of the same concrete type for CopyFrom to fill.
    request->body.reset(body.New());
    request->body->CopyFrom(body);
    request->memory_size = memory_size;
    request->reserved = reserved;
    request->deadline_ns = deadline_ns;
    queue->push_back(std::move(request));
    return Admission::kQueued;
}

// The queue must not be empty. The bytes are returned here, before the caller sends or fails the
// request.
std::unique_ptr<QueuedRequest> ConnectionMetering::Take(std::deque<std::unique_ptr<QueuedRequest>>& queue) {
    std::unique_ptr<QueuedRequest> request = std::move(queue.front());
    queue.pop_front();
    Release(*request);
    return request;
}

void ConnectionMetering::Release(QueuedRequest& request) {
    if (request.reserved != 0 && memory_.release) memory_.release(request.reserved);
    // Zeroing makes a second Release of the same request do nothing.
    request.reserved = 0;
}

[[gnu::hot]] void ConnectionMetering::SendQueuedRequests(const MeteringCaller& caller, int64_t now_ns,
                                            const SendQueued& send) {
    if (!queues_ || !default_meter_) return;
    std::vector<uint64_t> keys;
    for (const auto& [key, queue] : *queues_) {
        if (!queue.empty()) keys.push_back(key);
    }
    // Sending can close the connection, which fails and empties the queues: look each one up again.
    for (uint64_t key : keys) {
        auto it = queues_->find(key);
        if (it == queues_->end() || it->second.empty()) continue;
        // Only the front is checked, which keeps each method's requests in order. If it is refused
        // it stays, and those behind it wait too, until a later update or their deadline.
        QueuedRequest& front = *it->second.front();
        const uint32_t result = CheckMetering(front.service_hash, front.method_id, front.body->ByteSizeLong(),
                                              front.memory_size, front.header.client_id(), caller, now_ns);
        if (result != kMeteringAllowed) continue;
        // Removed before sending: if the send closes the connection, FailQueuedRequests no longer
        // finds this request and cannot fail it as well.
        std::unique_ptr<QueuedRequest> request = Take(it->second);
        send(*request);
    }
}

[[gnu::hot]] void ConnectionMetering::ExpireQueuedRequests(int64_t now_ns, const FailRequest& fail) {
    if (!queues_) return;
    // Expired requests are collected first and reported after the scan, because fail may change
    // the queues being walked. The whole queue is scanned, since a later request can have an
    // earlier deadline than the front.
    std::vector<std::pair<uint64_t, std::unique_ptr<QueuedRequest>>> expired;
    for (auto& [key, queue] : *queues_) {
        for (auto it = queue.begin(); it != queue.end();) {
            if ((*it)->deadline_ns <= now_ns) {
                Release(**it);
                expired.emplace_back(key, std::move(*it));
                it = queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& [key, request] : expired) fail(key, request->header, hyv::ERROR_RPC_REQUEST_TIMED_OUT);
}

void ConnectionMetering::FailQueuedRequests(uint32_t status, const FailRequest& fail) {
    if (!queues_) return;
    // The queues are emptied before the first callback runs, so a request queued from inside a
    // callback is not failed by this pass. Order holds within a method, but not between methods,
    // as the map is unordered.
    std::vector<std::pair<uint64_t, std::unique_ptr<QueuedRequest>>> failed;
    for (auto& [key, queue] : *queues_) {
        while (!queue.empty()) failed.emplace_back(key, Take(queue));
    }
    for (auto& [key, request] : failed) fail(key, request->header, status);
}

size_t ConnectionMetering::queued_count() const {
    size_t count = 0;
    if (queues_) {
        for (const auto& [key, queue] : *queues_) count += queue.size();
    }
    return count;
}

}  // namespace hyv::rpc
