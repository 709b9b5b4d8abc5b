/*
 * Binds each typed request to its service hash and method id and passes it to SendTypedRequest,
 * which checks the connection, stores a response parser and sends. The connection manager is
 * fetched anew on each call; when there is none, the callback gets
 * ERROR_RPC_INVALID_CONNECTION_ID.
 */
#include "low/ServiceStubs.h"

#include <utility>

#include "low/LowLevelAPI.h"
#include "low/pb/client/service_hashes.h"

namespace hyv {

namespace auth = protocol::authentication::v2::client;

void SendLogon(rpc::ConnectionId connectionId, const std::string& clientId, const auth::LogonRequest& request,
               RPCResponseCallback<protocol::NoData> callback) {
    // The response type is spelled out because it cannot be deduced from the callback's alias; the
    // request type is deduced.
    SendTypedRequest<protocol::NoData>(low::GetConnectionManager(), protocol::kAuthenticationServiceHash, 1,
                                       connectionId, clientId, request, std::move(callback));
}

// A reply with status ERROR_OK whose body does not decode reaches the callback as
// ERROR_RPC_MALFORMED_RESPONSE with a default response.
void SendGenerateAuthToken(rpc::ConnectionId connectionId, const std::string& clientId,
                           const auth::GenerateAuthTokenRequest& request,
                           RPCResponseCallback<auth::GenerateAuthTokenResponse> callback) {
    SendTypedRequest<auth::GenerateAuthTokenResponse>(low::GetConnectionManager(),
                                                      protocol::kAuthenticationServiceHash, 3, connectionId,
                                                      clientId, request, std::move(callback));
}

// Method id 1 is also Logon's; the service hash tells them apart.
void SendCreateSession(rpc::ConnectionId connectionId, const std::string& clientId,
                       const protocol::session::v2::client::CreateSessionRequest& request,
                       RPCResponseCallback<protocol::session::v2::client::CreateSessionResponse> callback) {
    SendTypedRequest<protocol::session::v2::client::CreateSessionResponse>(
        low::GetConnectionManager(), protocol::kSessionServiceHash, 1, connectionId, clientId, request,
        std::move(callback));
}

void SendPresenceUpdate(rpc::ConnectionId connectionId, const std::string& clientId,
                        const protocol::presence::v2::client::UpdateRequest& request,
                        RPCResponseCallback<protocol::NoData> callback) {
    // With NoData no decoder is set, so the header's status alone decides the outcome.
    SendTypedRequest<protocol::NoData>(low::GetConnectionManager(), protocol::kPresenceServiceHash, 6,
                                       connectionId, clientId, request, std::move(callback));
}

}  // namespace hyv
