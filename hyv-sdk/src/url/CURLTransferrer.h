// HTTP and HTTPS transfers over libcurl's multi interface, driven without blocking by Process.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/certificates.h"
#include "url/URLTransferrer.h"

namespace hyv::url {

class CURLTransferrer final : public URLTransferrer {
public:
    // Limits and trust of every transfer. The defaults suit downloads of small content files.
    struct Settings {
        // PEM bundle of trusted roots. Empty means the trust of the SDK's TLS layer, so that one
        // configuration serves both: the CA file and folders named by SSL_CERT_FILE and
        // SSL_CERT_DIR when they are set, else the system's.
        std::string caFile;
        // A server that does not accept the connection in this time fails the transfer.
        long connectTimeoutMs = 30000;
        // A transfer slower than this many bytes per second for this many seconds is cut off.
        long lowSpeedLimitBytes = 1;
        long lowSpeedTimeSeconds = 60;
        // Largest body accepted; a longer one fails the transfer instead of filling memory.
        uint64_t maxBodySize = 64ull << 20;
        // After a wait that finds nothing ready, Process skips libcurl until more than this many
        // whole milliseconds have passed. 0 polls libcurl on every call (for callers that drive
        // the engine in a tight loop while a transfer runs).
        long idleBackoffMs = 100;
    };

    // Ids of transfers whose proxy look-up finished, pushed by the look-up threads.
    struct ProxyResolvingQueue {
        std::deque<uint32_t> ids;
        std::mutex mutex;
    };

    struct ProxyResolutionJob {
        std::shared_ptr<ProxyResolvingQueue> queue;
        std::string url;
        std::shared_ptr<std::string> proxy;
        uint32_t transferId = 0;
    };

    // One running transfer; the data pointer of every libcurl callback of its easy handle.
    struct Transfer {
        TransferProgressCallback progress;
        TransferCompleteCallback complete;
        TransferInfo info;
        std::ostream* out = nullptr;
        CURL* easy = nullptr;
        std::shared_ptr<std::string> proxy = std::make_shared<std::string>();
        std::vector<std::string> headers;
        curl_slist* requestHeaders = nullptr;
        std::string body;
        uint64_t maxBodySize = 0;
        bool added = false;      // the easy handle is in the multi handle
        bool oversize = false;   // the body passed the size limit
        bool cancelled = false;  // cancelled from inside a libcurl callback; cleaned up afterwards
    };

    // Starts a thread running `work`; false when no thread could be started.
    using ThreadStarter = std::function<bool(std::function<void()> work)>;

    CURLTransferrer();
    explicit CURLTransferrer(Settings settings);
    ~CURLTransferrer() override;
    CURLTransferrer(const CURLTransferrer&) = delete;
    CURLTransferrer& operator=(const CURLTransferrer&) = delete;

    void Initialize() override;
    bool Shutdown() override;
    uint32_t Get(const std::string& url, const TransferOptions& options, std::ostream& out,
                 TransferCompleteCallback onComplete) override;
    uint32_t Post(const std::string& url, const std::string& body, const TransferOptions& options,
                  std::ostream& out, TransferCompleteCallback onComplete) override;
    void Cancel(uint32_t transferId) override;
    void Process() override;

    static uint32_t MapCurlResult(CURLcode result, long responseCode);
    static size_t HeaderCallback(char* data, size_t size, size_t count, void* user);
    static size_t WriteCallback(char* data, size_t size, size_t count, void* user);
    static int ProgressCallback(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                                curl_off_t ulNow);

    // Inspection and seams for tests.
    bool IsIdle() const { return idle_; }
    size_t TransferCount() const { return transfers_.size(); }
    // Counts the curl_multi_wait and curl_multi_perform calls made so far.
    uint64_t MultiCallCount() const { return multiCalls_; }
    void SetThreadStarterForTest(ThreadStarter starter) { threadStarter_ = std::move(starter); }
    // Makes one kind of libcurl multi call fail from now on, as on a broken multi handle.
    enum class MultiFault { kNone, kAddHandle, kWait };
    void SetMultiFaultForTest(MultiFault fault) { multiFault_ = fault; }

private:
    uint32_t Start(const std::string& url, const std::string* body, const TransferOptions& options,
                   std::ostream& out, TransferCompleteCallback onComplete);
    // False when libcurl refused the transfer, which has then been completed with a failure.
    bool AddTransfer(uint32_t transferId);
    void QueueProxyResolution(Transfer& transfer, const std::string& url);
    void StartProxyResolutionThreads();
    static void ProxyResolutionThread(ProxyResolutionJob* job);
    void Perform();
    void ReapDeferred();
    void FinishTransfer(uint32_t transferId, CURLcode result);
    static void CleanupEasy(Transfer& transfer);

    Settings settings_;
    platform::TrustLocations trust_;  // the TLS layer's trust, used when settings_.caFile is empty
    std::map<uint32_t, std::unique_ptr<Transfer>> transfers_;
    std::shared_ptr<ProxyResolvingQueue> proxyQueue_ = std::make_shared<ProxyResolvingQueue>();
    std::deque<ProxyResolutionJob> proxyJobs_;
    // Look-up threads started whose transfer id has not been taken out of the queue yet.
    size_t lookupsRunning_ = 0;
    std::map<CURL*, uint32_t> handles_;
    CURLM* multi_ = nullptr;
    bool idle_ = false;
    std::chrono::steady_clock::time_point idleSince_{};

    bool globalInit_ = false;
    bool inPerform_ = false;
    bool shutdownPending_ = false;  // Shutdown called inside perform; libcurl closes after it
    std::vector<std::unique_ptr<Transfer>> cancelledInPerform_;
    std::vector<uint32_t> addsAfterPerform_;
    uint64_t multiCalls_ = 0;
    ThreadStarter threadStarter_;
    MultiFault multiFault_ = MultiFault::kNone;
};

}  // namespace hyv::url
