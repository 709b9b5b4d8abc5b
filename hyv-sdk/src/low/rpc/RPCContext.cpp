#include "low/rpc/RPCContext.h"

#include <limits>

namespace hyv::rpc {

int64_t Context::Deadline() const {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const uint64_t timeoutUs = header.has_timeout() ? header.timeout() : kDefaultRequestTimeoutUs;
    if (timeoutUs > static_cast<uint64_t>(kMax) / 1000) return kMax;
    const int64_t span = static_cast<int64_t>(timeoutUs * 1000);
    return createTime > kMax - span ? kMax : createTime + span;
}

RPCContextMap::RPCContextMap() = default;
RPCContextMap::~RPCContextMap() = default;

bool RPCContextMap::Add(uint32_t token, std::unique_ptr<Context> context) {
    return contexts_.emplace(token, std::move(context)).second;
}

void RPCContextMap::Remove(uint32_t token) { contexts_.erase(token); }

void RPCContextMap::Clear() { contexts_.clear(); }

Context* RPCContextMap::Find(uint32_t token) const {
    auto it = contexts_.find(token);
    return it == contexts_.end() ? nullptr : it->second.get();
}

RPCContextTimeoutMap::~RPCContextTimeoutMap() = default;

bool RPCContextTimeoutMap::Add(uint32_t token, std::unique_ptr<Context> context) {
    const int64_t deadline = context->Deadline();
    if (!RPCContextMap::Add(token, std::move(context))) return false;
    if (!index_[deadline].insert(token).second) {
        contexts_.erase(token);
        return false;
    }
    return true;
}

void RPCContextTimeoutMap::Remove(uint32_t token) {
    Context* context = Find(token);
    if (!context) return;
    auto it = index_.find(context->Deadline());
    if (it != index_.end()) {
        it->second.erase(token);
        if (it->second.empty()) index_.erase(it);
    }
    RPCContextMap::Remove(token);
}

void RPCContextTimeoutMap::Clear() {
    RPCContextMap::Clear();
    index_.clear();
}

void RPCContextTimeoutMap::Expire(int64_t now, const ExpireCallback& callback) {
    while (!index_.empty() && index_.begin()->first <= now) {
        // The deadline's tokens are taken out first, so a callback that adds or removes contexts
        // never disturbs the walk.
        std::set<uint32_t> tokens = std::move(index_.begin()->second);
        index_.erase(index_.begin());
        for (uint32_t token : tokens) {
            auto it = contexts_.find(token);
            if (it == contexts_.end()) continue;
            std::unique_ptr<Context> context = std::move(it->second);
            contexts_.erase(it);
            if (callback) callback(*context);
        }
    }
}

void StatusEventQueue::Push(ConnectionId id, protocol::Header header, MethodKey key) {
    if (id != owner_) return;
    events_.push_back(StatusEvent{id, std::move(header), key});
}

void StatusEventQueue::PushStatusEvent(ConnectionId id, uint32_t status) {
    protocol::Header header;
    header.set_status(status);
    Push(id, std::move(header), 0);
}

void StatusEventQueue::PushStatusEvent(ConnectionId id, uint32_t token, uint32_t status) {
    protocol::Header header;
    header.set_token(token);
    header.set_status(status);
    Push(id, std::move(header), 0);
}

void StatusEventQueue::PushStatusEvent(ConnectionId id, const protocol::Header& header, MethodKey key,
                                       uint32_t status) {
    protocol::Header copy(header);
    copy.set_status(status);
    Push(id, std::move(copy), key);
}

}  // namespace hyv::rpc
