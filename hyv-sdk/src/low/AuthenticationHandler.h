#pragma once

// Signs the player in and obtains authentication tokens: registers the authentication service and
// listener for each new connection, sends Logon and GenerateAuthToken through the typed stubs,
// keeps the logon record of the last logon that completed without error, and fans the service's
// logon notifications out to its owner's callbacks. Main thread only; it writes no log records.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/Status.h"
#include "hyv/low/pb/client/api/client/v2/authentication_listener.pb.h"
#include "hyv/low/pb/client/api/client/v2/authentication_service.pb.h"
#include "hyv/low/pb/client/api/client/v2/authentication_types.pb.h"
#include "low/RPCParsers.h"

namespace hyv {

struct LogonParams {
    std::string title;  // the game's program code, at most four characters
    std::string locale;
    std::string authPlatform;
    uint32_t applicationVersion = 0;
    std::string authToken;  // may be empty; never logged
};

// (status, token): the token is empty unless the status is 0.
using AuthTokenCallback = std::function<void(const RPCStatus&, const std::string&)>;

class AuthenticationHandler {
public:
    using LogonQueueUpdateNotification = protocol::authentication::v2::client::LogonQueueUpdateNotification;
    using LogonCompleteNotification = protocol::authentication::v2::client::LogonCompleteNotification;
    using ExternalChallengeNotification = protocol::authentication::v2::client::ExternalChallengeNotification;
    using LogonRecord = protocol::authentication::v2::client::LogonRecord;
    using LogonDone = std::function<void(const StatusResult&)>;

    // Each stores the callback in the first empty slot of its list, or appends it.
    void AddLogonQueueUpdateCallback(NotificationCallback<LogonQueueUpdateNotification> callback);
    void AddLogonCompleteCallback(NotificationCallback<LogonCompleteNotification> callback);
    void AddExternalChallengeCallback(NotificationCallback<ExternalChallengeNotification> callback);

    // For each new connection: keeps its id for every request, registers the authentication
    // service and listener, and stores the parsers of the three notifications it follows.
    void RegisterServices(rpc::ConnectionId connectionId);

    // Sends one logon request; done receives the response's status code (the outcome of the logon
    // itself arrives later as a logon-complete notification).
    void Logon(const LogonParams& params, LogonDone done, const std::string& clientId);
    // Requests a fresh authentication token for the title code.
    void GenerateAuthToken(const std::string& clientId, uint32_t titleCode, AuthTokenCallback callback);

    // The logon request for the parameters: the title shifted in as a program code, platform
    // "Wn64", the auth platform always and the auth token only when it is not empty.
    static protocol::authentication::v2::client::LogonRequest BuildLogonRequest(const LogonParams& params);

    const LogonRecord& GetLogonRecord() const { return logonRecord_; }
    void ClearLogonRecord() { logonRecord_.Clear(); }
    rpc::ConnectionId GetConnectionId() const { return connectionId_; }
    // The owner sets 0 when the connection is lost, so that later requests fail with 3027.
    void SetConnectionId(rpc::ConnectionId connectionId) { connectionId_ = connectionId; }

private:
    friend struct AuthenticationHandlerTestPeer;

    void OnLogonComplete(const std::string& clientId, const LogonCompleteNotification& notification);
    void OnLogonQueueUpdate(const std::string& clientId, const LogonQueueUpdateNotification& notification);
    void OnExternalChallenge(const std::string& clientId, const ExternalChallengeNotification& notification);

    std::vector<NotificationCallback<LogonQueueUpdateNotification>> logonQueueUpdateCallbacks_;
    std::vector<NotificationCallback<LogonCompleteNotification>> logonCompleteCallbacks_;
    std::vector<NotificationCallback<ExternalChallengeNotification>> externalChallengeCallbacks_;
    LogonRecord logonRecord_;
    rpc::ConnectionId connectionId_ = 0;
};

}  // namespace hyv
