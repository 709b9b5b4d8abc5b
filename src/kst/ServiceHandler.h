// The common base of the facade's service handlers, and the rule every one of
// their requests follows while it waits for its answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "base/Status.h"
#include "jvo/log/Log.h"

namespace kst {

// The facade tells every handler at once about a new connection, a ready
// connection, a lost connection and the end of the run; the main loop asks
// each for work. Every operation does nothing unless a handler overrides it.
class ServiceHandler {
public:
    virtual ~ServiceHandler() = default;
    // A new connection, before it connects: register services and listeners.
    virtual void RegisterServices(uint32_t /*connectionId*/) {}
    // True when the handler has more work for the next pass.
    virtual bool Update() { return false; }
    virtual void Shutdown() {}
    virtual void OnConnected() {}
    virtual void OnDisconnected(const hyv::StatusResult& /*status*/) {}
};

inline constexpr uint32_t kLoginHelperId = 1;
inline constexpr uint32_t kPresenceHandlerId = 2;
inline constexpr uint32_t kSessionHandlerId = 3;

// One request of a kind that waits for its answer: at most one is pending;
// the record keeps its inputs, the caller's completion and a retry count.
//
// Completing it: the first time-out (3006) sends it once more from the same
// record, logging `retryText`; any other outcome, or a second time-out, moves
// the completion out, deletes the record and then calls the completion, so it
// may start a new request of the same kind. With nothing pending, nothing
// happens. Returns true when the request was sent again.
template <typename Record, typename Resend, typename... Extra>
bool CompletePending(std::unique_ptr<Record>& pending, const hyv::StatusResult& status,
                     const jvo::log::Channel& channel, std::string_view retryText, Resend&& resend,
                     Extra&&... extra) {
    if (!pending) return false;
    if (status.code == hyv::ERROR_RPC_REQUEST_TIMED_OUT && pending->retries == 0) {
        pending->retries = 1;
        JVO_LOG(channel, jvo::log::kInfo) << retryText;
        resend();
        return true;
    }
    auto completion = std::move(pending->completion);
    pending.reset();
    if (completion) completion(status, std::forward<Extra>(extra)...);
    return false;
}

}  // namespace kst
