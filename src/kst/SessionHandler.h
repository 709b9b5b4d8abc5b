// Creates the game session for the player's game account once signed in, and
// follows the session notifications the service pushes. A request is done
// only when the session-created notification arrives; a failed response
// completes it at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/Status.h"
#include "hyv/low/pb/client/api/common/v2/game_account_handle.pb.h"
#include "jvo/EventCallback.h"
#include "kst/ServiceHandler.h"

namespace hyv {
struct RPCStatus;
}
namespace hyv::protocol::session::v2::client {
class CreateSessionResponse;
class SessionCreatedNotification;
class SessionDestroyedNotification;
class SessionQueueUpdatedNotification;
class SessionQueueEndNotification;
}  // namespace hyv::protocol::session::v2::client
namespace hyv::protocol::session::v2::server {
class SessionUpdatedNotification;
}

namespace kst {

class QuenlarInterface;

using StatusCompletion = std::function<void(const hyv::StatusResult&)>;

struct PendingCreateSession {
    hyv::protocol::account::v2::GameAccountHandle gameAccount;
    StatusCompletion completion;
    uint16_t retries = 0;
};

class SessionHandler final : public ServiceHandler {
public:
    explicit SessionHandler(QuenlarInterface& owner);
    ~SessionHandler() override;

    void RegisterServices(uint32_t connectionId) override;
    void OnDisconnected(const hyv::StatusResult& status) override;

    void CreateSession(const hyv::protocol::account::v2::GameAccountHandle& gameAccount, StatusCompletion completion);

    // Fired after a creation that completed with status 0.
    jvo::EventCallback<void()> sessionCreated;

private:
    void CreateSessionInternal();
    void FinishCreateSession(const hyv::StatusResult& status);
    void OnCreateSessionResponse(const hyv::RPCStatus& status,
                                 const hyv::protocol::session::v2::client::CreateSessionResponse& response);
    void OnSessionCreated(const std::string& ciid, const hyv::protocol::session::v2::client::SessionCreatedNotification& n);
    void OnSessionDestroyed(const std::string& ciid,
                            const hyv::protocol::session::v2::client::SessionDestroyedNotification& n);
    void OnSessionUpdated(const std::string& ciid, const hyv::protocol::session::v2::server::SessionUpdatedNotification& n);
    void OnSessionQueueUpdated(const std::string& ciid,
                               const hyv::protocol::session::v2::client::SessionQueueUpdatedNotification& n);
    void OnSessionQueueEnd(const std::string& ciid, const hyv::protocol::session::v2::client::SessionQueueEndNotification& n);

    QuenlarInterface& owner_;
    std::unique_ptr<PendingCreateSession> pending_;
};

}  // namespace kst
