#pragma once

// Turns the metering content that a connect response names into an applied metering
// configuration: each content handle is taken from the local content cache when a verified copy
// is there, else downloaded through the process-wide HTTP engine, checked against the handle's
// SHA-256 and stored in the cache; the "ZpmC" container is unpacked, the RPCMeterConfig parsed and
// applied to the connection. One retrieval ends with exactly one done call: 0 when every handle
// was applied, 1 otherwise. Main thread only; nothing is logged here.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Status.h"
#include "hyv/low/pb/client/connection_service.pb.h"
#include "hyv/low/pb/client/content_handle_types.pb.h"
#include "hyv/low/pb/client/rpc_config.pb.h"
#include "low/rpc/RPCTypes.h"
#include "url/URLTransferrer.h"

namespace hyv {

class MeteringHandler {
public:
    using DoneCallback = std::function<void(rpc::ConnectionId, const StatusResult&)>;
    // Applies one configuration to a connection with a headroom percentage; false when the
    // connection does not exist.
    using ApplyFunction =
        std::function<bool(rpc::ConnectionId, const protocol::config::RPCMeterConfig&, uint32_t)>;

    // Headroom percentage passed with every configuration.
    static constexpr uint32_t kHeadroomPercentage = 10;
    // A retrieval still waiting for downloads this long after it started ends with status 1.
    static constexpr int64_t kRetrievalDeadlineNs = 30'000'000'000;
    // Largest download, largest cached file read, and largest configuration a container may
    // announce. All come from the network; a metering configuration is a few KiB.
    static constexpr size_t kMaxContentSize = 4u << 20;
    // Most content handles one retrieval deals with (a service names a few); the others count as
    // not applied. Together with the size bound this caps what one connect response can make the
    // handler download and hold.
    static constexpr uint32_t kMaxContentHandles = 16;

    // Applies through the low-level SetRPCMeteringConfig.
    MeteringHandler();
    // Applies through the given function (tests).
    explicit MeteringHandler(ApplyFunction apply);
    // Cancels the downloads still running (their streams are freed here), without a done call.
    ~MeteringHandler();
    MeteringHandler(const MeteringHandler&) = delete;
    MeteringHandler& operator=(const MeteringHandler&) = delete;

    // Starts one retrieval. Done is called exactly once: inside this call when nothing has to be
    // downloaded, else from a completion of the HTTP engine or from Process at the deadline. A
    // retrieval still running is first ended (its downloads cancelled, its done called with 1);
    // so is one that such a done starts. This may be called from inside an apply (from what the
    // configuration's apply calls out to): the retrieval being applied ends there, and nothing more
    // of it is applied or counted.
    void RetrieveMeteringFiles(rpc::ConnectionId connectionId,
                               const protocol::connection::v1::ConnectionMeteringContentHandles& handles,
                               DoneCallback done);
    // Ends a retrieval whose downloads have not all completed by its deadline. Called on every
    // pass of the main loop (the connection handler's Process does it).
    void Process();
    // Ends the running retrieval, when it is the one for that connection, without its done call,
    // cancelling its downloads: for the owner of the done callback when it goes away first.
    void Abandon(rpc::ConnectionId connectionId);

    bool IsRetrieving() const { return active_; }
    size_t PendingDownloadCount() const { return pending_.size(); }

private:
    struct PendingDownload;

    bool LoadCachedFile(const protocol::ContentHandle& handle, std::vector<uint8_t>& bytes);
    bool ApplyConfig(rpc::ConnectionId connectionId, std::string_view bytes, uint32_t headroomPercentage);
    void DownloadFiles(const std::vector<protocol::ContentHandle>& missing);
    void OnTransferComplete(uint64_t serial, uint32_t status);
    void CancelPendingDownloads();
    void FinishRetrieval();
    // True while the retrieval of that generation runs. An apply calls out, and what it calls may
    // start a new retrieval or abandon this one; after every call out the handler asks this
    // before it touches the retrieval's state again.
    bool IsCurrent(uint64_t generation) const { return active_ && generation == generation_; }

    // Downloads in flight by serial (a number of this handler's own that is never reused, so a
    // completion of a cancelled or superseded download finds nothing and is dropped).
    std::map<uint64_t, std::unique_ptr<PendingDownload>> pending_;
    rpc::ConnectionId connectionId_ = 0;
    DoneCallback done_;
    uint32_t headroomPercentage_ = 0;
    uint32_t total_ = 0;
    uint32_t applied_ = 0;

    ApplyFunction apply_;
    uint64_t nextSerial_ = 1;
    uint64_t generation_ = 0;  // counts retrievals: each download belongs to the one that started it
    bool active_ = false;    // a retrieval runs and has not called done
    bool starting_ = false;  // downloads are being started: completions must not finish yet
    int64_t deadline_ = 0;   // steady nanoseconds
};

}  // namespace hyv
