#include "low/MeteringHandler.h"

#include <cstring>
#include <istream>
#include <ostream>
#include <streambuf>
#include <utility>

#include "base/Clock.h"
#include "base/FileSystem.h"
#include "base/Options.h"
#include "content/CompressedContainer.h"
#include "content/ContentHandle.h"
#include "low/LowLevelAPI.h"

namespace hyv {
namespace {

// An in-memory sink that refuses to grow past its limit: the write that would pass it fails, so
// the HTTP engine ends the transfer instead of filling memory.
class BoundedBuffer final : public std::streambuf {
public:
    explicit BoundedBuffer(size_t limit) : limit_(limit) {}
    const std::string& data() const { return data_; }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (n < 0 || static_cast<size_t>(n) > limit_ - data_.size()) return 0;
        data_.append(s, static_cast<size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        if (data_.size() >= limit_) return traits_type::eof();
        data_.push_back(traits_type::to_char_type(c));
        return c;
    }

private:
    std::string data_;
    size_t limit_;
};

// Reads bytes held elsewhere, without a copy.
class MemoryReader final : public std::streambuf {
public:
    explicit MemoryReader(std::string_view bytes) {
        char* p = const_cast<char*>(bytes.data());
        setg(p, p, p + bytes.size());
    }
};

bool HasHttpScheme(const std::string& url) {
    auto startsWith = [&](const char* scheme) {
        const size_t n = std::strlen(scheme);
        if (url.size() <= n) return false;
        for (size_t i = 0; i < n; ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != scheme[i]) return false;
        }
        return true;
    };
    return startsWith("http://") || startsWith("https://");
}

}  // namespace

struct MeteringHandler::PendingDownload {
    protocol::ContentHandle handle;
    BoundedBuffer buffer{kMaxContentSize};
    std::ostream stream{&buffer};
    uint32_t transferId = 0;
    uint64_t generation = 0;  // of the retrieval that started it
};

MeteringHandler::MeteringHandler() : MeteringHandler(&low::SetRPCMeteringConfig) {}

MeteringHandler::MeteringHandler(ApplyFunction apply) : apply_(std::move(apply)) {}

MeteringHandler::~MeteringHandler() { CancelPendingDownloads(); }

void MeteringHandler::RetrieveMeteringFiles(
    rpc::ConnectionId connectionId, const protocol::connection::v1::ConnectionMeteringContentHandles& handles,
    DoneCallback done) {
    // One retrieval at a time: an earlier one still running ends now, so that none of its
    // completions can count toward this one and its done is still called once. That done may
    // start another retrieval, which this one ends in turn, until none is left running.
    while (active_) {
        CancelPendingDownloads();
        FinishRetrieval();
    }
    const uint64_t generation = ++generation_;
    connectionId_ = connectionId;
    headroomPercentage_ = kHeadroomPercentage;
    done_ = std::move(done);
    applied_ = 0;
    total_ = static_cast<uint32_t>(handles.content_handle_size());
    active_ = true;
    deadline_ = GetClock().SteadyNanoseconds() + kRetrievalDeadlineNs;

    std::vector<protocol::ContentHandle> missing;
    uint32_t taken = 0;
    for (const protocol::ContentHandle& handle : handles.content_handle()) {
        if (taken++ == kMaxContentHandles) break;  // the rest stay unapplied
        std::vector<uint8_t> bytes;
        if (LoadCachedFile(handle, bytes)) {
            const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            const bool applied = ApplyConfig(connectionId_, view, headroomPercentage_);
            // Ended from inside the apply: the state now belongs to the next retrieval, if any.
            if (!IsCurrent(generation)) return;
            if (applied) ++applied_;
        } else {
            missing.push_back(handle);
        }
    }
    if (missing.empty()) {
        FinishRetrieval();
    } else {
        DownloadFiles(missing);
    }
}

[[gnu::hot]] void MeteringHandler::Process() {
    if (active_ && !starting_ && GetClock().SteadyNanoseconds() >= deadline_) {
        CancelPendingDownloads();
        FinishRetrieval();
    }
}

void MeteringHandler::Abandon(rpc::ConnectionId connectionId) {
    if (!active_ || connectionId != connectionId_) return;
    CancelPendingDownloads();
    active_ = false;
    done_ = nullptr;
}

bool MeteringHandler::LoadCachedFile(const protocol::ContentHandle& handle, std::vector<uint8_t>& bytes) {
    // Without a cache root there is no cache: a path relative to the working folder is never used.
    const std::string root = GetCacheFolder();
    if (root.empty()) return false;
    const std::string path = MakeContentHandleCachePath(handle, root);
    if (path.empty()) return false;  // hash or usage unfit for a file name
    // No larger than a download may be: a bigger file is not read, and is downloaded instead.
    if (!filesystem::LoadFile(path.c_str(), bytes, kMaxContentSize)) return false;
    return VerifyContentHandleHash(handle, bytes.data(), bytes.size());
}

bool MeteringHandler::ApplyConfig(rpc::ConnectionId connectionId, std::string_view bytes,
                                  uint32_t headroomPercentage) {
    MemoryReader reader(bytes);
    std::istream in(&reader);
    std::string unpacked;
    if (ReadCompressedContainer(in, unpacked, kMaxContentSize) == 0) return false;
    protocol::config::RPCMeterConfig config;
    if (!config.ParseFromString(unpacked)) return false;
    return apply_ && apply_(connectionId, config, headroomPercentage);
}

void MeteringHandler::DownloadFiles(const std::vector<protocol::ContentHandle>& missing) {
    url::TransferOptions options;
    options.proxyMode = url::kProxyModeNone;
    const uint64_t generation = generation_;
    starting_ = true;
    for (const protocol::ContentHandle& handle : missing) {
        // The handle comes from the network: it must name its content by a full SHA-256 and a
        // usage fit for a cache file name, and be fetched over http or https only.
        const std::string url = MakeContentHandleUrl(handle);
        if (handle.hash().size() != 32 || !IsCacheSafeUsage(handle.usage()) || !HasHttpScheme(url) ||
            !url::g_transferrer) {
            continue;  // a failed fetch
        }
        const uint64_t serial = nextSerial_++;
        auto download = std::make_unique<PendingDownload>();
        download->handle = handle;
        download->generation = generation_;
        PendingDownload& d = *download;
        pending_.emplace(serial, std::move(download));
        const uint32_t id = url::g_transferrer->Get(
            url, options, d.stream,
            [this, serial](uint32_t status, const url::TransferInfo&, const std::vector<std::string>&) {
                OnTransferComplete(serial, status);
            });
        // A download completed inside Get is applied there, and that may end this retrieval: the
        // rest of its handles are not fetched. Any download still starting is one of another
        // retrieval's, and has finished starting by now.
        if (!IsCurrent(generation)) {
            starting_ = false;
            return;
        }
        auto it = pending_.find(serial);
        if (it == pending_.end()) continue;  // completed (failed) inside Get
        if (id == 0) {
            pending_.erase(it);  // did not start: a failed fetch
        } else {
            it->second->transferId = id;
        }
    }
    starting_ = false;
    if (pending_.empty()) FinishRetrieval();
}

void MeteringHandler::OnTransferComplete(uint64_t serial, uint32_t status) {
    auto it = pending_.find(serial);
    if (it == pending_.end()) return;  // cancelled, or of a retrieval that has ended
    std::unique_ptr<PendingDownload> download = std::move(it->second);
    pending_.erase(it);
    // A download of another retrieval is never applied to or counted for this one.
    const bool current = active_ && download->generation == generation_;
    const std::string& bytes = download->buffer.data();
    // Only content that matches its handle's hash is applied or cached; anything else counts as a
    // failed fetch.
    if (current && status == ERROR_OK &&
        VerifyContentHandleHash(download->handle, bytes.data(), bytes.size())) {
        if (low::GetOrCreateOptions().customHandshake == 0 && !GetCacheFolder().empty()) {
            SaveContentHandleToCache(download->handle, bytes.data(), bytes.size());
        }
        const bool applied = ApplyConfig(connectionId_, bytes, headroomPercentage_);
        // Ended from inside the apply: the count and the pending downloads are another's now.
        if (!IsCurrent(download->generation)) return;
        if (applied) ++applied_;
    }
    if (pending_.empty() && !starting_) FinishRetrieval();
}

void MeteringHandler::CancelPendingDownloads() {
    // Taken out of the map first: the cancelled transfers complete inside Cancel, find nothing and
    // are dropped; their streams live until the engine has let go of them.
    std::map<uint64_t, std::unique_ptr<PendingDownload>> cancelled;
    cancelled.swap(pending_);
    for (auto& [serial, download] : cancelled) {
        if (url::g_transferrer && download->transferId != 0) url::g_transferrer->Cancel(download->transferId);
    }
}

void MeteringHandler::FinishRetrieval() {
    if (!active_) return;
    active_ = false;
    DoneCallback done = std::move(done_);
    done_ = nullptr;
    const StatusResult status{applied_ == total_ ? ERROR_OK : ERROR_INTERNAL, std::string()};
    // Last: done may start the next retrieval.
    if (done) done(connectionId_, status);
}

}  // namespace hyv
