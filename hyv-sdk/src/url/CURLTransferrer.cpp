#include "url/CURLTransferrer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/Status.h"
#include "platform/certificates.h"
#include "url/ProxyDiscovery.h"

namespace hyv::url {

std::unique_ptr<URLTransferrer> g_transferrer;

namespace {

// Process-wide: ids never repeat, across engines too. The first transfer is 1.
std::atomic<uint32_t> g_lastTransferId{0};

constexpr char kContentLength[] = "Content-Length: ";
constexpr size_t kContentLengthPrefix = sizeof(kContentLength) - 1;  // 16

bool StartDetachedThread(std::function<void()> work) {
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

CURLTransferrer::CURLTransferrer() : CURLTransferrer(Settings{}) {}

CURLTransferrer::CURLTransferrer(Settings settings)
    : settings_(std::move(settings)), threadStarter_(&StartDetachedThread) {}

CURLTransferrer::~CURLTransferrer() {
    // The owner shuts the engine down first; this only keeps a forgotten Shutdown from leaking.
    if (multi_ != nullptr || globalInit_) Shutdown();
}

void CURLTransferrer::Initialize() {
    if (shutdownPending_) {
        // Brought up again inside the callback that shut it down: libcurl stays open.
        shutdownPending_ = false;
        return;
    }
    // Read once per start of the engine, as the TLS layer reads its trust once.
    trust_ = platform::GetUserTrustLocations();
    if (!globalInit_) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        globalInit_ = true;
    }
    if (multi_ == nullptr) multi_ = curl_multi_init();
}

bool CURLTransferrer::Shutdown() {
    if (inPerform_) {
        // Called from inside one of libcurl's callbacks: its handles may be in use, so every
        // transfer is dropped now without a completion (its callbacks then stop it) and libcurl is
        // closed once perform returns.
        for (auto& [id, transfer] : transfers_) {
            transfer->cancelled = true;
            cancelledInPerform_.push_back(std::move(transfer));
        }
        transfers_.clear();
        handles_.clear();
        addsAfterPerform_.clear();
        shutdownPending_ = true;
        return true;
    }
    shutdownPending_ = false;
    // The transfers are taken out first and go last: their callbacks may own objects that cancel or
    // start transfers when they are destroyed, and those find the engine shut down.
    std::map<uint32_t, std::unique_ptr<Transfer>> dropped;
    dropped.swap(transfers_);
    std::vector<std::unique_ptr<Transfer>> reaped;
    reaped.swap(cancelledInPerform_);
    handles_.clear();
    addsAfterPerform_.clear();
    for (auto& [id, transfer] : dropped) {
        if (transfer->added && multi_ != nullptr) curl_multi_remove_handle(multi_, transfer->easy);
        CleanupEasy(*transfer);
    }
    for (auto& transfer : reaped) {
        if (transfer->added && multi_ != nullptr) curl_multi_remove_handle(multi_, transfer->easy);
        CleanupEasy(*transfer);
    }
    bool ok = false;
    if (multi_ != nullptr) {
        ok = curl_multi_cleanup(multi_) == CURLM_OK;
        multi_ = nullptr;
    }
    if (globalInit_) {
        curl_global_cleanup();
        globalInit_ = false;
    }
    dropped.clear();
    reaped.clear();
    return ok;
}

uint32_t CURLTransferrer::Get(const std::string& url, const TransferOptions& options, std::ostream& out,
                              TransferCompleteCallback onComplete) {
    return Start(url, nullptr, options, out, std::move(onComplete));
}

uint32_t CURLTransferrer::Post(const std::string& url, const std::string& body,
                               const TransferOptions& options, std::ostream& out,
                               TransferCompleteCallback onComplete) {
    return Start(url, &body, options, out, std::move(onComplete));
}

uint32_t CURLTransferrer::Start(const std::string& url, const std::string* body,
                                const TransferOptions& options, std::ostream& out,
                                TransferCompleteCallback onComplete) {
    auto transfer = std::make_unique<Transfer>();
    transfer->progress = options.progress;
    transfer->complete = std::move(onComplete);
    transfer->out = &out;
    transfer->maxBodySize = settings_.maxBodySize;
    if (body != nullptr) transfer->body = *body;

    if (multi_ == nullptr || shutdownPending_) {
        if (transfer->complete) transfer->complete(ERROR_API_NOT_READY, transfer->info, transfer->headers);
        return 0;
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        if (transfer->complete) transfer->complete(ERROR_INTERNAL, transfer->info, transfer->headers);
        return 0;
    }
    const uint32_t id = ++g_lastTransferId;
    transfer->info.transferId = id;
    transfer->easy = easy;
    Transfer* t = transfer.get();
    transfers_.emplace(id, std::move(transfer));
    handles_.emplace(easy, id);

    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CURLTransferrer::HeaderCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CURLTransferrer::WriteCallback);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &CURLTransferrer::ProgressCallback);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    if (body == nullptr) curl_easy_setopt(easy, CURLOPT_AUTOREFERER, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    if (!options.extraHeaders.empty()) {
        for (const std::string& line : options.extraHeaders) {
            curl_slist* next = curl_slist_append(t->requestHeaders, line.c_str());
            if (next != nullptr) t->requestHeaders = next;
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->requestHeaders);
    }
    if (body != nullptr) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body.data());
    }
    if (!options.user.empty()) curl_easy_setopt(easy, CURLOPT_USERNAME, options.user.c_str());
    if (!options.password.empty()) curl_easy_setopt(easy, CURLOPT_PASSWORD, options.password.c_str());
    if (!options.user.empty() || !options.password.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH,
                         options.authType == kAuthTypeDigest ? static_cast<long>(CURLAUTH_DIGEST)
                                                             : static_cast<long>(CURLAUTH_BASIC));
    }

    // The URL comes from the network: only http and https, for redirects too (no file:, dict: ...).
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A silent or trickling server must not hold the transfer for ever.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, settings_.connectTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, settings_.lowSpeedLimitBytes);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, settings_.lowSpeedTimeSeconds);
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings_.maxBodySize));
    // No signals from libcurl in a program with threads; names resolve on libcurl's own thread.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // The server's chain and host name stay verified (libcurl's default); only the roots may change.
    // libcurl does not read SSL_CERT_FILE or SSL_CERT_DIR, which the TLS layer's trust honours, so
    // they are handed over here: a server the websocket trusts is trusted for downloads too.
    if (!settings_.caFile.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.caFile.c_str());
    } else {
        if (!trust_.file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, trust_.file.c_str());
        if (!trust_.folders.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, trust_.folders.c_str());
    }

    if (options.proxyMode == kProxyModeDiscover ||
        (options.proxyMode == kProxyModeGiven && options.proxy.empty())) {
        QueueProxyResolution(*t, url);
    } else {
        if (options.proxyMode == kProxyModeGiven) *t->proxy = options.proxy;
        // Refused by libcurl: completed inside this call, so no transfer was started.
        if (!AddTransfer(id)) return 0;
    }
    return id;
}

bool CURLTransferrer::AddTransfer(uint32_t transferId) {
    auto it = transfers_.find(transferId);
    if (it == transfers_.end() || multi_ == nullptr) return true;  // cancelled meanwhile
    if (inPerform_) {
        // Started from inside a libcurl callback: libcurl takes new handles once perform returns.
        addsAfterPerform_.push_back(transferId);
        return true;
    }
    Transfer& t = *it->second;
    if (!t.proxy->empty()) curl_easy_setopt(t.easy, CURLOPT_PROXY, t.proxy->c_str());
    const CURLMcode added =
        multiFault_ == MultiFault::kAddHandle ? CURLM_INTERNAL_ERROR : curl_multi_add_handle(multi_, t.easy);
    if (added != CURLM_OK) {
        FinishTransfer(transferId, CURLE_FAILED_INIT);
        return false;
    }
    t.added = true;
    Perform();
    idle_ = false;
    return true;
}

void CURLTransferrer::Cancel(uint32_t transferId) {
    auto it = transfers_.find(transferId);
    if (it == transfers_.end()) return;
    std::unique_ptr<Transfer> transfer = std::move(it->second);
    transfers_.erase(it);
    handles_.erase(transfer->easy);
    if (inPerform_) {
        // Cancelled from inside one of libcurl's callbacks: the handle may be the one running, so
        // it is only marked here (its callbacks then stop it) and cleaned up after perform returns.
        transfer->cancelled = true;
        Transfer* t = transfer.get();
        cancelledInPerform_.push_back(std::move(transfer));
        if (t->complete) t->complete(ERROR_HTTP_DOWNLOAD_ABORTED, t->info, t->headers);
        return;
    }
    if (transfer->added) curl_multi_remove_handle(multi_, transfer->easy);
    transfer->added = false;
    CleanupEasy(*transfer);
    if (transfer->complete)
        transfer->complete(ERROR_HTTP_DOWNLOAD_ABORTED, transfer->info, transfer->headers);
}

[[gnu::hot]] void CURLTransferrer::Process() {
    StartProxyResolutionThreads();

    // Taken out only when there is something to take: an empty deque still allocates, and this runs
    // on every pass of the main loop.
    // With no look-up running nothing can have been queued: the lock is not even tried.
    std::vector<uint32_t> ready;
    if (lookupsRunning_ != 0) {
        std::unique_lock<std::mutex> lock(proxyQueue_->mutex, std::try_to_lock);
        if (lock.owns_lock() && !proxyQueue_->ids.empty()) {
            ready.assign(proxyQueue_->ids.begin(), proxyQueue_->ids.end());
            proxyQueue_->ids.clear();
        }
    }
    lookupsRunning_ -= std::min<size_t>(lookupsRunning_, ready.size());
    for (uint32_t id : ready) AddTransfer(id);

    if (multi_ == nullptr) return;
    if (!idle_) {
        int ready = 0;
        ++multiCalls_;
        const CURLMcode waited =
            multiFault_ == MultiFault::kWait ? CURLM_INTERNAL_ERROR : curl_multi_wait(multi_, nullptr, 0, 0, &ready);
        if (waited != CURLM_OK) {
            // A multi handle that cannot be waited on moves none of its transfers: they fail now,
            // and the engine backs off as when idle instead of trying again on every pass.
            std::vector<uint32_t> running;
            for (const auto& [id, transfer] : transfers_)
                if (transfer->added) running.push_back(id);
            for (uint32_t id : running) FinishTransfer(id, CURLE_FAILED_INIT);
            idle_ = true;
            idleSince_ = std::chrono::steady_clock::now();
            return;
        }
        // With no back-off a quiet wait goes straight on to perform, which also runs libcurl's
        // timers.
        if (ready == 0 && settings_.idleBackoffMs > 0) {
            idle_ = true;
            idleSince_ = std::chrono::steady_clock::now();
            return;
        }
    } else {
        const auto idleMs = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - idleSince_);
        if (idleMs.count() <= settings_.idleBackoffMs) return;
        idle_ = false;
    }

    Perform();
    if (multi_ == nullptr) return;  // shut down from inside a callback

    // Collect every finished transfer before completing any: a completion may start or cancel
    // transfers, and must not see libcurl's message list half read.
    struct Done {
        CURL* easy;
        uint32_t id;
        CURLcode result;
    };
    std::vector<Done> done;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto h = handles_.find(msg->easy_handle);
        if (h == handles_.end()) continue;
        done.push_back(Done{msg->easy_handle, h->second, msg->data.result});
    }
    for (const Done& d : done) {
        // Still the same transfer (ids are never reused, handles may be)?
        auto h = handles_.find(d.easy);
        if (h == handles_.end() || h->second != d.id) continue;
        FinishTransfer(d.id, d.result);
    }
}

[[gnu::hot]] void CURLTransferrer::Perform() {
    int running = 0;
    inPerform_ = true;
    ++multiCalls_;
    curl_multi_perform(multi_, &running);
    inPerform_ = false;
    ReapDeferred();
    if (shutdownPending_) Shutdown();
}

[[gnu::hot]] void CURLTransferrer::ReapDeferred() {
    // Taken out before any goes: a transfer's callbacks may own objects that start transfers when
    // they are destroyed, and a start runs perform, and this, again.
    std::vector<std::unique_ptr<Transfer>> reaped;
    reaped.swap(cancelledInPerform_);
    for (auto& transfer : reaped) {
        if (transfer->added && multi_ != nullptr) curl_multi_remove_handle(multi_, transfer->easy);
        transfer->added = false;
        CleanupEasy(*transfer);
    }
    reaped.clear();
    std::vector<uint32_t> adds;
    adds.swap(addsAfterPerform_);
    for (uint32_t id : adds) AddTransfer(id);
}

void CURLTransferrer::FinishTransfer(uint32_t transferId, CURLcode result) {
    auto it = transfers_.find(transferId);
    if (it == transfers_.end()) return;
    // Detached from both maps before the completion runs, so a Cancel or a nested Process from
    // inside it cannot complete or free this transfer a second time.
    std::unique_ptr<Transfer> transfer = std::move(it->second);
    transfers_.erase(it);
    handles_.erase(transfer->easy);

    long responseCode = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &responseCode);
    uint32_t status;
    if (transfer->oversize) {
        status = ERROR_HTTP_FAILED;
    } else if (result == CURLE_OK && transfer->info.contentLengthKnown &&
               transfer->info.contentLength != transfer->info.bytesReceived) {
        // A cut connection that libcurl reports as done. Other failures keep their own status, so a
        // stalled body is reported as a time-out, not as a short one.
        status = ERROR_HTTP_FAILED;
    } else {
        status = MapCurlResult(result, responseCode);
    }
    if (responseCode >= 300) status = 14000u + static_cast<uint32_t>(responseCode);

    if (transfer->added) curl_multi_remove_handle(multi_, transfer->easy);
    transfer->added = false;
    if (transfer->complete) transfer->complete(status, transfer->info, transfer->headers);
    CleanupEasy(*transfer);
}

void CURLTransferrer::CleanupEasy(Transfer& transfer) {
    if (transfer.easy != nullptr) curl_easy_cleanup(transfer.easy);
    transfer.easy = nullptr;
    if (transfer.requestHeaders != nullptr) curl_slist_free_all(transfer.requestHeaders);
    transfer.requestHeaders = nullptr;
}

uint32_t CURLTransferrer::MapCurlResult(CURLcode result, long responseCode) {
    switch (result) {
        case CURLE_OK:
            return ERROR_OK;
        case CURLE_URL_MALFORMAT:
            return ERROR_HTTP_MALFORMED_URL;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return ERROR_HTTP_COULDNT_CONNECT;
        case CURLE_HTTP_RETURNED_ERROR:
            return responseCode == 404 ? ERROR_HTTP_FILE_NOT_FOUND : ERROR_HTTP_FAILED;
        case CURLE_WRITE_ERROR:
            return ERROR_HTTP_COULDNT_WRITE_FILE;
        case CURLE_OPERATION_TIMEDOUT:
            return ERROR_HTTP_TIMEOUT;
        case CURLE_ABORTED_BY_CALLBACK:
            return ERROR_HTTP_DOWNLOAD_ABORTED;
        default:
            return ERROR_HTTP_FAILED;
    }
}

size_t CURLTransferrer::HeaderCallback(char* data, size_t size, size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t.cancelled) return 0;
    if (std::memchr(data, 0, n) != nullptr) return 0;
    t.headers.emplace_back(data, n);

    size_t len = n;
    if (len > 0 && data[len - 1] == '\n') --len;
    if (len > 0 && data[len - 1] == '\r') --len;
    // Each response of a redirect chain starts with its status line; the expected length is that
    // of the response it came with, so a redirect's length never applies to the final body.
    if (len >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        t.info.contentLengthKnown = false;
        t.info.contentLength = 0;
        return n;
    }
    if (len >= kContentLengthPrefix + 1 && len <= 36 &&
        std::memcmp(data, kContentLength, kContentLengthPrefix) == 0 && data[kContentLengthPrefix] >= '0' &&
        data[kContentLengthPrefix] <= '9') {
        uint64_t value = 0;
        for (size_t i = kContentLengthPrefix; i < len && data[i] >= '0' && data[i] <= '9'; ++i) {
            value = value * 10 + static_cast<uint64_t>(data[i] - '0');
            if (value > 2147483647u) return n;  // out of range: the length stays unknown
        }
        if (value != 0) {
            t.info.contentLength = value;
            t.info.contentLengthKnown = true;
        }
    }
    return n;
}

size_t CURLTransferrer::WriteCallback(char* data, size_t size, size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t.cancelled) return 0;
    if (n > t.maxBodySize - std::min<uint64_t>(t.maxBodySize, t.info.bytesReceived)) {
        t.oversize = true;
        return 0;
    }
    t.out->write(data, static_cast<std::streamsize>(n));
    if (!t.out->good()) return 0;
    t.info.bytesReceived += n;
    return n;
}

int CURLTransferrer::ProgressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    Transfer& t = *static_cast<Transfer*>(user);
    if (t.cancelled) return 1;
    if (t.progress) t.progress(0, t.info);
    return t.cancelled ? 1 : 0;  // the callback may have cancelled this transfer
}

void CURLTransferrer::QueueProxyResolution(Transfer& transfer, const std::string& url) {
    proxyJobs_.push_back(ProxyResolutionJob{proxyQueue_, url, transfer.proxy, transfer.info.transferId});
}

[[gnu::hot]] void CURLTransferrer::StartProxyResolutionThreads() {
    while (!proxyJobs_.empty()) {
        auto* job = new ProxyResolutionJob(proxyJobs_.front());
        proxyJobs_.pop_front();
        const uint32_t id = job->transferId;
        if (threadStarter_([job] { ProxyResolutionThread(job); })) {
            ++lookupsRunning_;
        } else {
            // No thread for the look-up: the transfer runs without a proxy of its own.
            delete job;
            AddTransfer(id);
        }
    }
}

void CURLTransferrer::ProxyResolutionThread(ProxyResolutionJob* job) {
    std::unique_ptr<ProxyResolutionJob> owned(job);
    std::string found;
    if (ResolveProxyForUrl(owned->url, found)) *owned->proxy = found;
    std::lock_guard<std::mutex> lock(owned->queue->mutex);
    owned->queue->ids.push_back(owned->transferId);
}

}  // namespace hyv::url
