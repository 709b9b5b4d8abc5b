/*
 * Publishes which program the player is in as a rich presence field of the game account.
 * UpdatePresence stores the request in pending_, UpdatePresenceInternal builds and sends the
 * message from it, and the response goes through FinishUpdatePresence to the stored completion.
 * One update runs at a time, and a disconnect discards it.
 */
#include "kst/PresenceHandler.h"

#include <utility>

#include "hyv/low/pb/client/api/client/v2/presence_service.pb.h"
#include "hyv/low/pb/client/api/client/v2/presence_types.pb.h"
#include "base/Text.h"
#include "kst/LogChannels.h"
#include "kst/LogSetup.h"
#include "kst/QuenlarInterface.h"
#include "low/ConnectionHandler.h"
#include "low/ServiceRegistration.h"
#include "low/ServiceStubs.h"

namespace kst {
namespace {

using jvo::log::kDebug;
using jvo::log::kError;
namespace presence = hyv::protocol::presence::v2;

// The service platform's own program code, under which the game account's
// presence fields live.
constexpr char kPlatformProgram[] = "QN";
constexpr uint32_t kGameAccountGroup = 2;
constexpr uint32_t kRichPresenceField = 8;

}  // namespace

// Packs the three parts into a serialised key, which travels as an opaque blob inside the field
// value. Program id and stream are sent as four-character codes, not as text.
std::string MakeRichPresenceBlob(const std::string& programId, const std::string& stream, uint32_t localizationId) {
    presence::RichPresenceKey key;
    key.set_title_id(hyv::StringToFourCC(programId));
    key.set_stream(hyv::StringToFourCC(stream));
    key.set_localization_id(localizationId);
    return key.SerializeAsString();
}

PresenceHandler::PresenceHandler(QuenlarInterface* owner) : owner_(owner) {}

PresenceHandler::~PresenceHandler() = default;

void PresenceHandler::RegisterServices(uint32_t connectionId) {
    hyv::RegisterPresenceServiceOutbound(connectionId);
    // Registered so that its notifications are known; none is handled.
    hyv::RegisterPresenceListenerInbound(connectionId);
}

void PresenceHandler::UpdatePresence(const std::string& programId, StatusCompletion completion) {
    if (pending_) {
        if (completion) completion({hyv::ERROR_IN_PROGRESS, "Request already inflight for UpdatePresence!"});
        return;
    }
    // The program id is copied into the request before sending, because UpdatePresenceInternal
    // reads it from there, and a retry may do so after the caller's string is gone.
    pending_ = std::make_unique<PendingPresenceUpdate>();
    pending_->programId = programId;
    pending_->completion = std::move(completion);
    UpdatePresenceInternal();
}

void PresenceHandler::UpdatePresenceInternal() {
    presence::client::UpdateRequest request;
    presence::PresenceFieldUpdate* update = request.add_updates();
    presence::PresenceFieldKey* key = update->mutable_key();
    // Two program codes are in play: the field's key carries the platform's code, while the blob
    // carries that of the game from the pending request.
    key->set_title_id(hyv::StringToFourCC(kPlatformProgram));
    key->set_group(kGameAccountGroup);
    key->set_field(kRichPresenceField);
    update->mutable_value()->set_blob_value(
        MakeRichPresenceBlob(pending_->programId, pending_->stream, pending_->localizationId));
    // The connection and client ids are looked up at each send, so a retry uses the current ones.
    const hyv::ConnectionHandler& connection = owner_->GetConnectionHandler();
    hyv::SendPresenceUpdate(connection.GetConnectionId(), connection.GetClientInstanceId(), request,
                            [this](const hyv::RPCStatus& status) { OnUpdatePresenceResponse(status); });
}

void PresenceHandler::OnUpdatePresenceResponse(const hyv::RPCStatus& status) {
    JVO_LOG(kPresenceHandlerChannel, kDebug) << "UpdatePresence response rpcStatus=" << status.code
                                             << " reason=" << Loggable(status.message);
    // Success and failure take the same path. The completion receives the message as it came; only
    // the logged copy is escaped.
    FinishUpdatePresence({status.code, status.message});
}

void PresenceHandler::FinishUpdatePresence(const hyv::StatusResult& status) {
    CompletePending(pending_, status, kPresenceHandlerChannel, "Timeout encountered for UpdatePresence. Retrying...",
                    [this] { UpdatePresenceInternal(); });
}

void PresenceHandler::OnDisconnected(const hyv::StatusResult&) {
    if (!pending_) return;
    JVO_LOG(kPresenceHandlerChannel, kError) << "Disconnected in the middle of a presence update request";
    // Dropped without calling the completion. Clearing it also lets the next UpdatePresence
    // through, which would otherwise be refused as already in flight.
    pending_.reset();
}

}  // namespace kst
