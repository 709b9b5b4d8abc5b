#pragma once

// The typed client stubs of the services the SDK's handlers and the application call. Each takes
// the connection id, the client id (sent only when not empty), the request and the callback, and
// returns nothing: an early failure (3027, 1900, 3021) calls back before it returns, every other
// outcome arrives from a later low-level Process.

#include <string>

#include "hyv/low/pb/client/api/client/v2/authentication_service.pb.h"
#include "hyv/low/pb/client/api/client/v2/presence_service.pb.h"
#include "hyv/low/pb/client/api/client/v2/session_service.pb.h"
#include "hyv/low/pb/client/rpc_types.pb.h"
#include "low/RPCParsers.h"

namespace hyv {

void SendLogon(rpc::ConnectionId connectionId, const std::string& clientId,
               const protocol::authentication::v2::client::LogonRequest& request,
               RPCResponseCallback<protocol::NoData> callback);
void SendGenerateAuthToken(
    rpc::ConnectionId connectionId, const std::string& clientId,
    const protocol::authentication::v2::client::GenerateAuthTokenRequest& request,
    RPCResponseCallback<protocol::authentication::v2::client::GenerateAuthTokenResponse> callback);
void SendCreateSession(rpc::ConnectionId connectionId, const std::string& clientId,
                       const protocol::session::v2::client::CreateSessionRequest& request,
                       RPCResponseCallback<protocol::session::v2::client::CreateSessionResponse> callback);
void SendPresenceUpdate(rpc::ConnectionId connectionId, const std::string& clientId,
                        const protocol::presence::v2::client::UpdateRequest& request,
                        RPCResponseCallback<protocol::NoData> callback);

}  // namespace hyv
