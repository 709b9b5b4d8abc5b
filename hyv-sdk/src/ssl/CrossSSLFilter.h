#pragma once

// The SDK's TLS filter over the cssl engine.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cssl/SSLFilter.h"
#include "ssl/Filter.h"

namespace hyv::ssl {

class SSLFilterFactory {
public:
    virtual ~SSLFilterFactory() = default;
    virtual std::unique_ptr<Filter> Create(const std::string& host) = 0;
};

class CrossSSLFilterFactory final : public SSLFilterFactory {
public:
    constexpr CrossSSLFilterFactory() = default;
    std::unique_ptr<Filter> Create(const std::string& host) override;
};

// Handshake states of the filter.
enum CrossSSLState : uint32_t {
    kStateNew = 0,
    kStateHandshaking = 1,
    kStateVerified = 2,
    kStateUntrusted = 3,  // done, but the chain is not trusted
    kStateFailed = 4,
};

inline constexpr uint64_t kFilterBufferSize = 40960;

class CrossSSLFilter final : public SSLFilter {
public:
    // Makes a client engine filter for the host and starts its handshake (the client hello then
    // waits to be sent). Without the module's engine factory, or when the engine makes no filter,
    // the filter is not valid.
    explicit CrossSSLFilter(const std::string& host);
    ~CrossSSLFilter() override;

    bool IsValid() const override { return engine_ != nullptr; }
    uint32_t ReadPlaintext(uint8_t* buffer, size_t size, size_t* count) override;
    uint32_t WritePlaintext(const uint8_t* data, size_t size, size_t* consumed) override;
    uint32_t TakeEncryptedOutput(uint8_t* buffer, size_t size, size_t* count) override;
    uint32_t PutEncryptedInput(const uint8_t* data, size_t size, size_t* consumed) override;
    HandshakeStepResult HandshakeStep() override;
    uint32_t VerifyCertificateChain() override;
    void GetPeerCertificates(std::vector<PeerCertificate>* out) override;

    uint32_t GetHandshakeState() const { return state_; }
    cssl::SSLFilter* Engine() const { return engine_.get(); }

private:
    void OnHandshakeResult(const cssl::HandshakeResult& result, std::vector<uint8_t>& bytes);

    std::unique_ptr<cssl::SSLFilter> engine_;
    std::string trustPem_;
    uint32_t state_ = kStateNew;
};

}  // namespace hyv::ssl
