#pragma once

// The inner filter over the SChannel security package.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cssl/Certificates.h"
#include "cssl/SSLFilter.h"
#include "platform/security_package.h"

namespace cssl {

struct SChannelOptions {
    bool useSystemStore = false;
    std::vector<CertificateCloser> trustCertificates;
};

class SChannelFilter final : public SSLFilterInternal {
public:
    SChannelFilter(uint64_t id, int32_t mode, std::shared_ptr<LogHandler> log,
                   std::shared_ptr<SChannelOptions> options, const platform::SecurityFunctionTable* table,
                   platform::SecHandle credential);
    ~SChannelFilter() override;

    bool IsOpenSSL() const override { return false; }
    bool StartRenegotiation() override;
    bool Encrypt(BufferView& view, const uint8_t* plaintext, uint64_t& length) override;
    bool Decrypt(BufferView& view, uint8_t* output, uint64_t& length) override;
    int32_t Handshake(BufferView& view) override;
    bool VerifyWithSharedStore(const VerificationTime& time) override;
    bool VerifyWithGivenPem(const VerificationTime& time, const char* pem, bool useSystemStore) override;
    uint32_t GetState() const override { return state_; }
    std::vector<CertificateInfo> GetPeerCertificateChain() override;
    uint64_t BytesWanted(const uint8_t* incoming, uint64_t available, uint64_t free) const override;
    bool HasPendingPlaintext() const override { return pending_.present; }
    void Close() override { state_ = kInnerFailed; }

    const platform::StreamSizes& GetStreamSizes() const { return sizes_; }

private:
    // 0 more to do, 1 failed, 2 complete.
    int32_t ContinueStep(BufferView& view);
    void DecryptRecord(BufferView& view);
    // The server's certificate (its store holds what the server sent), or null.
    CertificateCloser RemoteCertificate(bool logFailure);
    // `handshakeCheck`: the check the handshake itself runs, whose success is kept for the checks
    // after it.
    bool VerifyChainWith(const VerificationTime& time, const std::vector<CertificateCloser>& trust,
                         bool useSystemStore, bool handshakeCheck);
    // What the check after a handshake would otherwise build again: the server's chain the
    // handshake's own check verified, with the trust it verified against. It belongs to the
    // server certificate it was made for and is dropped when a handshake runs again.
    struct VerifiedChain {
        std::string leaf;                // DER of the server certificate
        VerificationTime time;           // the time it was verified for
        bool useSystemStore = false;     // and the trust it was verified against
        std::vector<std::string> trust;  // (DER of each trust certificate)
    };
    std::optional<VerifiedChain> verified_;
    void Message(const std::string& text, int32_t level = 1) const {
        LogFilterMessage(log_.get(), id_, level, text);
    }

    std::shared_ptr<SChannelOptions> options_;
    uint32_t state_ = kInnerHandshaking;
    bool helloSent_ = false;
    const platform::SecurityFunctionTable* table_;
    platform::SecHandle credential_;
    platform::SecHandle context_;
    platform::StreamSizes sizes_;
    struct Pending {
        bool present = false;
        uint8_t* data = nullptr;
        uint64_t size = 0;
        uint64_t offset = 0;
        uint64_t recordLength = 0;
    } pending_;
};

}  // namespace cssl
