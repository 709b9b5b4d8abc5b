// Publishes the player's rich presence for the game once the game session
// exists: one update that sets the game account's rich-presence field to a key
// naming the game's program and its "root" presence stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kst/ServiceHandler.h"
#include "kst/SessionHandler.h"

namespace hyv {
struct RPCStatus;
}

namespace kst {

class QuenlarInterface;

struct PendingPresenceUpdate {
    std::string programId;
    std::string stream = "root";
    uint32_t localizationId = 0;
    StatusCompletion completion;
    uint16_t retries = 0;
};

// The key of the rich-presence field, serialized: the program's code, the
// stream's code and the localization id, all three present.
std::string MakeRichPresenceBlob(const std::string& programId, const std::string& stream, uint32_t localizationId);

class PresenceHandler final : public ServiceHandler {
public:
    explicit PresenceHandler(QuenlarInterface* owner);
    ~PresenceHandler() override;

    void RegisterServices(uint32_t connectionId) override;
    void OnDisconnected(const hyv::StatusResult& status) override;

    void UpdatePresence(const std::string& programId, StatusCompletion completion);

private:
    void UpdatePresenceInternal();
    void FinishUpdatePresence(const hyv::StatusResult& status);
    void OnUpdatePresenceResponse(const hyv::RPCStatus& status);

    QuenlarInterface* owner_;
    std::unique_ptr<PendingPresenceUpdate> pending_;
};

}  // namespace kst
