#pragma once

// Requests that still wait for their answer (contexts, kept by token, outbound ones also by
// deadline), and the queue of outcomes a connection reports at the start of its next processing
// step (status events).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "hyv/low/pb/client/rpc_types.pb.h"
#include "low/rpc/RPCTypes.h"

namespace hyv::rpc {

// The default request time-out, in microseconds (the unit of the header's `timeout`).
inline constexpr uint64_t kDefaultRequestTimeoutUs = 45'000'000;

struct Context {
    protocol::Header header;  // outbound: the wire header sent; inbound: the request as received
    uint32_t apiToken = 0;    // outbound: the application's token; inbound: 0
    int64_t createTime = 0;   // steady-clock nanoseconds

    // Creation plus the header's `timeout` (microseconds) or the default, saturated at the
    // largest time: a `timeout` from the application can be any 64-bit value.
    int64_t Deadline() const;
};

// Contexts owned by token.
class RPCContextMap {
public:
    RPCContextMap();
    virtual ~RPCContextMap();
    RPCContextMap(const RPCContextMap&) = delete;
    RPCContextMap& operator=(const RPCContextMap&) = delete;

    // Takes ownership; false (and the context destroyed, the map unchanged) when the token is
    // already present.
    virtual bool Add(uint32_t token, std::unique_ptr<Context> context);
    virtual void Remove(uint32_t token);
    virtual void Clear();
    Context* Find(uint32_t token) const;
    size_t Size() const { return contexts_.size(); }
    bool Empty() const { return contexts_.empty(); }

protected:
    U32Map<std::unique_ptr<Context>> contexts_;
};

// Contexts by token with an index by deadline, so that expiry touches only what is due.
class RPCContextTimeoutMap final : public RPCContextMap {
public:
    using ExpireCallback = std::function<void(const Context&)>;

    ~RPCContextTimeoutMap() override;
    bool Add(uint32_t token, std::unique_ptr<Context> context) override;
    void Remove(uint32_t token) override;
    void Clear() override;

    // Calls the callback for, then destroys, every context whose deadline is at or before now,
    // earliest deadline first. The callback may add contexts; those are not expired by this call
    // unless already due.
    void Expire(int64_t now, const ExpireCallback& callback);
    size_t DeadlineCount() const { return index_.size(); }

private:
    std::map<int64_t, std::set<uint32_t>> index_;
};

struct StatusEvent {
    ConnectionId connectionId = 0;
    protocol::Header header;
    MethodKey methodKey = 0;
};

class StatusEventQueue {
public:
    explicit StatusEventQueue(ConnectionId owner) : owner_(owner) {}

    // A connection-level outcome: a header with only `status`.
    void PushStatusEvent(ConnectionId id, uint32_t status);
    // A connect outcome: a header with `token` and `status`.
    void PushStatusEvent(ConnectionId id, uint32_t token, uint32_t status);
    // One request's outcome: a copy of the header with `status` set.
    void PushStatusEvent(ConnectionId id, const protocol::Header& header, MethodKey key, uint32_t status);

    // Takes every queued event out, leaving the queue empty.
    std::vector<StatusEvent> TakeAll() { return std::exchange(events_, {}); }
    size_t Size() const { return events_.size(); }

private:
    void Push(ConnectionId id, protocol::Header header, MethodKey key);

    std::vector<StatusEvent> events_;
    ConnectionId owner_;
};

}  // namespace hyv::rpc
