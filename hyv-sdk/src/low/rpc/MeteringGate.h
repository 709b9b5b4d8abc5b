#pragma once

// The metering gate of one connection: the connection's metering state (ConnectionMetering) put
// between its validated requests and the wire. It is installed on the connection with the first
// metering configuration; a connection without it meters nothing.

#include <cstdint>
#include <string>

#include "hyv/low/pb/client/rpc_config.pb.h"
#include "low/rpc/Connection.h"
#include "low/rpc/ConnectionMetering.h"

namespace hyv::rpc {

class MeteringGate final : public IRequestGate {
public:
    explicit MeteringGate(Connection& connection);

    // Merges the configuration in and restarts the default meter (see ConnectionMetering).
    void SetMeteringConfig(Connection& connection, const protocol::config::RPCMeterConfig& config,
                           uint32_t headroomPercent);

    Decision Admit(Connection& connection, uint32_t serviceHash, uint32_t methodId, MethodKey key,
                   const protocol::Header& apiHeader, const google::protobuf::Message& body) override;
    // Sends the queued requests whose turn has come, then times out those past their deadline.
    void OnUpdate(Connection& connection) override;
    // Fails every queued request with 1016.
    void OnClose(Connection& connection) override;
    void AddClient(Connection& connection, const std::string& clientId) override;
    void EraseClient(Connection& connection, const std::string& clientId) override;

    const ConnectionMetering& Metering() const { return metering_; }

private:
    ConnectionMetering metering_;
};

// The connection's metering gate, installed on first use.
MeteringGate& GetOrCreateMeteringGate(Connection& connection);

}  // namespace hyv::rpc
