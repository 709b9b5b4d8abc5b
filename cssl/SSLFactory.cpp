/*
 * Creates client filters through a wrapper that starts out empty and gets its implementation from
 * Initialize. Until that succeeds, CreateFilter returns null and the other queries give neutral
 * values. A filter is built in two layers: the implementation acquires credentials and makes the
 * inner filter, and the wrapper puts the external filter with the clock around it. Filters share
 * the factory's options and log handler, so they can outlive the factory.
 */
#include "cssl/SSLFactory.h"

#include "cssl/SChannelFilter.h"
#include "cssl/SecurityInterface.h"

namespace cssl {

namespace {

uint64_t g_filterIds = 0;

class SSLFactoryWrapper final : public SSLFactory {
public:
    ~SSLFactoryWrapper() override = default;

    // Succeeds at most once. A failed attempt leaves impl_ null, so it can be repeated with other
    // options.
    bool Initialize(const SSLOptions& options, int32_t logLevel) override {
        // No implementation, and so no shared handler, exists yet; this local one serves the
        // messages of this call.
        LogHandler log(logLevel);
        if (impl_) {
            LogMessage(&log, 1, "This factory is already initialized.");
            return false;
        }
        switch (options.solution) {
            case static_cast<uint32_t>(Solution::kOpenSSL):
                LogMessage(&log, 4, "OpenSSL solution not available");
                break;
            case static_cast<uint32_t>(Solution::kDefault):
            case static_cast<uint32_t>(Solution::kSChannel): {
                SecurityInterface& sspi = GetSecurityInterface();
                // The interface is shared by all factories, so its function table is loaded only
                // when no earlier call has done it.
                if (!sspi.table && !LoadSecurityInterface(sspi, logLevel)) break;
                auto impl = std::make_unique<SChannelFactoryImpl>(logLevel);
                // Stored only after Init has succeeded, so a partly set up implementation is never
                // visible to the other methods.
                if (impl->Init(options)) impl_ = std::move(impl);
                break;
            }
            default:
                break;
        }
        // Reached after a failed attempt too, where a retry overwrites it. The early return above
        // keeps the clock of a factory already initialized.
        clock_ = options.clock;
        return impl_ != nullptr;
    }

    std::unique_ptr<SSLFilter> CreateFilter(int32_t mode) override {
        if (!impl_) return nullptr;
        std::unique_ptr<SSLFilterInternal> inner = impl_->CreateInternalFilter(mode);
        if (!inner) return nullptr;
        return std::make_unique<SSLFilterExternal>(std::move(inner), clock_);
    }

    bool IsOpenSSL() const override { return impl_ ? impl_->IsOpenSSL() : false; }
    const FactorySettings* GetOptions() const override { return impl_ ? impl_->GetSettings() : nullptr; }
    std::string GetName() const override { return impl_ ? impl_->GetName() : std::string(); }
    void SetName(const std::string& name) override {
        if (impl_) impl_->SetName(name);
    }

private:
    std::unique_ptr<SSLFactoryBase> impl_;
    ClockFunction clock_ = nullptr;
};

}  // namespace

// Incremented before it is returned, so the first filter gets id 1.
uint64_t NextFilterId() { return ++g_filterIds; }

std::unique_ptr<SSLFactory> CreateSSLFactory() { return std::make_unique<SSLFactoryWrapper>(); }

SChannelFactoryImpl::SChannelFactoryImpl(int32_t logLevel)
    : SSLFactoryBase(logLevel), options_(std::make_shared<SChannelOptions>()) {}

SChannelFactoryImpl::~SChannelFactoryImpl() = default;

// Null PEM text means that no trust certificates are given. Text that yields no certificate is an
// error, even when the system store is enabled, so the caller's chosen trust is not silently
// dropped.
bool SChannelFactoryImpl::Init(const SSLOptions& options) {
    options_->useSystemStore = options.useSystemStore;
    if (options.trustPem) {
        std::vector<CertificateCloser> trust = ConvertTrustCertificates(options.trustPem, log_.get());
        if (trust.empty()) {
            LogFactoryMessage(log_.get(), "Cannot Read Trusted Certificates");
            return false;
        }
        options_->trustCertificates = std::move(trust);
    }
    LogFactoryMessage(log_.get(), "SChannel Solution Initialized");
    return true;
}

// Each filter gets a credential handle of its own. Modes other than client and server give null
// without a message.
std::unique_ptr<SSLFilterInternal> SChannelFactoryImpl::CreateInternalFilter(int32_t mode) {
    if (mode == kModeServer) {
        LogFactoryMessage(log_.get(), "Server Filter For SChannel Is Not Supported");
        return nullptr;
    }
    if (mode != kModeClient) return nullptr;
    const platform::SecurityFunctionTable* table = GetSecurityInterface().table;
    if (!table) return nullptr;
    platform::SchannelCredentials credentials;
    credentials.version = platform::kSchannelCredVersion;
    credentials.enabledProtocols = platform::kSpProtTls1_0Client | platform::kSpProtTls1_1Client |
                                   platform::kSpProtTls1_2Client;                                   // 0xA80
    // The first flag keeps the package from picking a client certificate by itself. The second
    // turns off its own check of the server's certificate, so trust rests on the filter's
    // verification methods being called.
    credentials.flags = platform::kSchCredNoDefaultCreds | platform::kSchCredManualCredValidation;  // 0x18
    platform::SecHandle handle;
    platform::SecTimeStamp expiry = 0;
    platform::SecurityStatus status = table->AcquireCredentialsHandle(
        nullptr, const_cast<char*>(platform::kUnifiedSecurityPackageName), platform::kSecpkgCredOutbound,
        nullptr, &credentials, nullptr, nullptr, &handle, &expiry);
    // On failure no handle was acquired, so there is nothing to release. On success it passes to
    // the filter, whose destructor frees it.
    if (status != platform::kSecOk) {
        LogFactoryMessage(log_.get(), "schannel AcquireCredentialsHandle_fail");
        return nullptr;
    }
    return std::make_unique<SChannelFilter>(NextFilterId(), kModeClient, log_, options_, table, handle);
}

}  // namespace cssl
