// Signs the player in by single sign-on: reads the locale and the web token
// the game's launcher left in the launch options, sends the logon, follows the
// logon notifications, and later requests fresh auth tokens, the last of which
// is sent in place of the web token at the next sign-on of the run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/Status.h"
#include "kst/ServiceHandler.h"

namespace hyv {
struct RPCStatus;
}
namespace hyv::protocol::authentication::v2::client {
class LogonCompleteNotification;
class LogonQueueUpdateNotification;
class ExternalChallengeNotification;
}  // namespace hyv::protocol::authentication::v2::client

namespace kst {

class QuenlarInterface;

enum class LoginState : uint16_t { None = 0, InProgress = 1, LoggedIn = 2, ExternalChallenge = 3, Failed = 4 };

using LoginCompletion = std::function<void(const hyv::StatusResult&, LoginState)>;

struct PendingLogin {
    LoginCompletion completion;
    uint16_t retries = 0;
};

// The registry key below the current user that holds the launch options; the
// program id follows it.
inline constexpr char kLaunchOptionsKeyPrefix[] = "Software\\Orvelle\\Quenlar\\Launch Options\\";

class LoginHelper final : public ServiceHandler {
public:
    explicit LoginHelper(QuenlarInterface& owner);
    ~LoginHelper() override;

    void RegisterServices(uint32_t connectionId) override;
    void OnDisconnected(const hyv::StatusResult& status) override;

    // Starts a sign-on; a second one while one is pending completes at once
    // with 6 and InProgress.
    void Login(LoginCompletion completion);
    // Requests a fresh auth token; only when logged in.
    void GenerateAuthToken();

    LoginState State() const { return state_; }
    bool HasAuthToken() const { return !authToken_.empty(); }

private:
    friend struct LoginHelperTestPeer;

    struct LaunchOption {
        uint32_t status = 0;  // 0, or the reader's error
        std::string value;
    };
    LaunchOption ReadLaunchOption(const char* valueName, bool isProtected) const;
    void SsoLoginInternal();
    void FinishLogin(const hyv::StatusResult& status);
    void OnLogonResponse(const hyv::StatusResult& status);
    void OnGenerateAuthTokenResponse(const hyv::RPCStatus& status, const std::string& token);
    void OnLogonComplete(const std::string& ciid,
                         const hyv::protocol::authentication::v2::client::LogonCompleteNotification& n);
    void OnLogonQueueUpdate(const std::string& ciid,
                            const hyv::protocol::authentication::v2::client::LogonQueueUpdateNotification& n);
    void OnExternalChallenge(const std::string& ciid,
                             const hyv::protocol::authentication::v2::client::ExternalChallengeNotification& n);

    QuenlarInterface* owner_;
    LoginState state_ = LoginState::None;
    std::string authToken_;  // a secret: never logged
    std::unique_ptr<PendingLogin> pending_;
};

}  // namespace kst
