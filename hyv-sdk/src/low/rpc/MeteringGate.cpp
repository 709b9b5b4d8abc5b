/*
 * Connects the metering of ConnectionMetering to a Connection by supplying the clock, the memory
 * account and the callbacks it needs. A new request passes through Admit, which turns the outcome
 * into a Decision for the caller. Requests that were queued come back later through OnUpdate,
 * which sends or expires them, or through OnClose, which fails them. The callbacks refer to the
 * connection and its manager without owning them, so both must outlive the gate's use of them.
 */
#include "low/rpc/MeteringGate.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Status.h"
#include "low/rpc/ConnectionManager.h"
#include "low/rpc/RPCContext.h"

namespace hyv::rpc {

namespace {

// The manager is looked up once and captured as a raw pointer. It must outlive the gate, because
// destroying the metering state returns the bytes still reserved.
QueueMemory ManagerAccount(Connection& connection) {
    IConnectionManager* manager = connection.GetManager();
    if (!manager) {
        // A connection made without a manager (tests) queues within the per-method cap only.
        return {[](uint64_t) { return true; }, [](uint64_t) {}};
    }
    return {[manager](uint64_t bytes) { return manager->ReserveQueueMemory(bytes); },
            [manager](uint64_t bytes) { manager->ReleaseQueueMemory(bytes); }};
}

// The functions capture the connection by reference and query it at each call, so they see its
// current service table. Meters built with them must not be used after the connection is gone.
MeteringServices ServicesOf(Connection& connection) {
    MeteringServices services;
    services.has_service = [&connection](uint32_t hash) {
        return connection.OutboundServices().Find(hash) != nullptr;
    };
    services.method_key = [&connection](uint32_t hash, uint32_t methodId) {
        return connection.OutboundMethodKey(hash, methodId);
    };
    services.write_connection = [&connection](log::LogLine& line) {
        connection.AppendLogField(line, "connection");
    };
    return services;
}

// The result refers to the client id without copying it, so it is built anew for each call and not
// stored.
MeteringCaller CallerOf(const Connection& connection) {
    return {connection.GetClientId(), connection.GetMeteringLevel()};
}

// A steady clock, so that changing the system time neither expires waiting requests nor extends
// their deadlines.
int64_t Now() { return GetClock().SteadyNanoseconds(); }

ConnectionMetering::FailRequest FailThrough(Connection& connection) {
    return [&connection](uint64_t key, const protocol::Header& header, uint32_t status) {
        connection.FailRequest(key, header, status);
    };
}

}  // namespace

MeteringGate::MeteringGate(Connection& connection)
    : metering_(connection.GetId(), ManagerAccount(connection)) {}

void MeteringGate::SetMeteringConfig(Connection& connection, const protocol::config::RPCMeterConfig& config,
                                     uint32_t headroomPercent) {
    metering_.SetMeteringConfig(config, headroomPercent, ServicesOf(connection), Now());
}

IRequestGate::Decision MeteringGate::Admit(Connection& connection, uint32_t serviceHash, uint32_t methodId,
                                           MethodKey key, const protocol::Header& apiHeader,
                                           const google::protobuf::Message& body) {
    const int64_t now = Now();
    // The deadline the request would have had, had it gone out now.
    Context unsent;
    // This context is never registered or sent; it only lets Deadline() work from the header and
    // creation time.
    unsent.header = apiHeader;
    unsent.createTime = now;
    Decision decision;
    // Records the status instead of calling FailRequest, so the failure reaches the caller through
    // the Decision. Capturing a local is fine because the metering calls fail before its Admit
    // returns. A request over quota thus yields kFail with ERROR_RPC_QUOTA_EXCEEDED.
    auto fail = [&decision](uint64_t, const protocol::Header&, uint32_t status) { decision.status = status; };
    switch (metering_.Admit(key, serviceHash, methodId, apiHeader, body, unsent.Deadline(),
                            CallerOf(connection), now, fail)) {
        case ConnectionMetering::Admission::kSend:
            decision.verdict = Verdict::kSend;
            break;
        case ConnectionMetering::Admission::kQueued:
            decision.verdict = Verdict::kQueued;
            break;
        case ConnectionMetering::Admission::kFailed:
            decision.verdict = Verdict::kFail;
            break;
    }
    return decision;
}

[[gnu::hot]] void MeteringGate::OnUpdate(Connection& connection) {
    const int64_t now = Now();
    // Sending comes before expiring, with the same time for both: a front request whose deadline
    // is reached in this very update still goes out if its meter allows it. The check has just
    // passed, so the request goes straight to SendCore.
    metering_.SendQueuedRequests(CallerOf(connection), now, [&connection](QueuedRequest& request) {
        connection.SendCore(request.service_hash, request.method_id, request.header, *request.body);
    });
    metering_.ExpireQueuedRequests(now, FailThrough(connection));
}

void MeteringGate::OnClose(Connection& connection) {
    metering_.FailQueuedRequests(ERROR_NETWORK_MODULE_SOCKET_CLOSED, FailThrough(connection));
}

void MeteringGate::AddClient(Connection& connection, const std::string& clientId) {
    metering_.AddMeteringEntry(clientId, ServicesOf(connection), Now());
}

void MeteringGate::EraseClient(Connection&, const std::string& clientId) {
    metering_.EraseMeteringEntry(clientId);
}

MeteringGate& GetOrCreateMeteringGate(Connection& connection) {
    // The cast gives null both for no gate and for a gate of another type; in either case a new
    // metering gate is installed.
    if (auto* gate = dynamic_cast<MeteringGate*>(connection.GetRequestGate())) return *gate;
    auto gate = std::make_unique<MeteringGate>(connection);
    // Taken before the pointer is moved away; the gate object itself does not move, so the
    // reference stays valid.
    MeteringGate& result = *gate;
    connection.SetRequestGate(std::move(gate));
    return result;
}

}  // namespace hyv::rpc
