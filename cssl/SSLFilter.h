#pragma once

// TLS filters of the engine. A filter is a pair: the outer buffering filter (SSLFilter, made by
// the factory) owns both ciphertext buffers and drives the handshake; the inner filter
// (SSLFilterInternal) talks to the security package. The user puts received ciphertext in, takes
// the ciphertext to send, and writes and reads plaintext; the engine never touches a socket.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cssl/Certificates.h"
#include "cssl/Log.h"
#include "cssl/SSLOptions.h"

namespace cssl {

inline constexpr int32_t kModeServer = 0;
inline constexpr int32_t kModeClient = 1;

struct HandshakeResult {
    bool ok = false;
    Status status = kStatusOk;
};

using HandshakeCallback = std::function<void(const HandshakeResult&, std::vector<uint8_t>&)>;

struct FilterConfig {
    std::string hostName;
    uint64_t outgoingBufferSize = 0;
    uint64_t incomingBufferSize = 0;
    HandshakeCallback callback;
};

// What the outer filter lends the inner filter for one call. The inner filter measures from the
// start plus what it already took or produced, so one view serves several calls in a row.
struct BufferView {
    uint8_t* incoming = nullptr;  // at `consumed` of the incoming buffer
    uint64_t incomingAvailable = 0;
    uint8_t* outgoing = nullptr;  // at `used` of the outgoing buffer
    uint64_t outgoingFree = 0;
    uint64_t consumed = 0;  // incoming bytes consumed by this call
    uint64_t produced = 0;  // outgoing bytes produced by this call
};

// Inner filter state.
enum InnerState : uint32_t { kInnerConnected = 0, kInnerHandshaking = 1, kInnerFailed = 2 };

// Results of the inner handshake step.
inline constexpr int32_t kHandshakeConnected = 0;
inline constexpr int32_t kHandshakeCallAgain = 1;
inline constexpr int32_t kHandshakeFailed = 4;

class SSLFilterInternal {
public:
    SSLFilterInternal(uint64_t id, int32_t mode, std::shared_ptr<LogHandler> log)
        : id_(id), mode_(mode), log_(std::move(log)) {}
    virtual ~SSLFilterInternal() = default;
    virtual bool IsOpenSSL() const = 0;
    virtual bool StartRenegotiation() = 0;
    virtual bool Encrypt(BufferView& view, const uint8_t* plaintext, uint64_t& length) = 0;
    virtual bool Decrypt(BufferView& view, uint8_t* output, uint64_t& length) = 0;
    virtual int32_t Handshake(BufferView& view) = 0;
    virtual bool VerifyWithSharedStore(const VerificationTime& time) = 0;
    virtual bool VerifyWithGivenPem(const VerificationTime& time, const char* pem, bool useSystemStore) = 0;
    virtual uint32_t GetState() const = 0;
    virtual std::vector<CertificateInfo> GetPeerCertificateChain() = 0;
    virtual uint64_t BytesWanted(const uint8_t* incoming, uint64_t available, uint64_t free) const = 0;
    virtual bool HasPendingPlaintext() const = 0;
    virtual void Close() = 0;

    uint64_t GetId() const { return id_; }
    int32_t GetMode() const { return mode_; }
    const LogHandler* Log() const { return log_.get(); }

protected:
    uint64_t id_;
    int32_t mode_;
    std::shared_ptr<LogHandler> log_;
};

class SSLFilter {
public:
    virtual ~SSLFilter() = default;
    virtual uint64_t GetId() const = 0;
    virtual int32_t GetMode() const = 0;
    // Keeps the host name and callback, sizes both buffers and starts the handshake (the client
    // hello is then in the outgoing buffer).
    virtual bool Init(const FilterConfig& config) = 0;
    // length: bytes offered on entry, bytes taken on return. False once the filter has failed.
    virtual bool Write(const uint8_t* plaintext, uint64_t& length) = 0;
    // length: room on entry, plaintext bytes delivered on return. False once the filter has failed
    // or the server has closed the session.
    virtual bool Read(uint8_t* output, uint64_t& length) = 0;
    virtual const uint8_t* GetOutgoingData() const = 0;
    virtual uint64_t GetOutgoingSize() const = 0;
    virtual void ConsumeOutgoing(uint64_t count) = 0;
    virtual uint8_t* GetIncomingBuffer() = 0;
    virtual uint64_t BytesWanted() const = 0;
    virtual void CommitIncoming(uint64_t count) = 0;
    virtual std::vector<CertificateInfo> GetPeerCertificateChain() = 0;
    virtual Status VerifyCertificate(const char* pem, bool useSystemStore) = 0;
    virtual bool IsOpenSSL() const = 0;
    virtual bool Renegotiate() = 0;
};

// The outer filter.
class SSLFilterExternal final : public SSLFilter {
public:
    SSLFilterExternal(std::unique_ptr<SSLFilterInternal> inner, ClockFunction clock);
    ~SSLFilterExternal() override;

    uint64_t GetId() const override { return inner_->GetId(); }
    int32_t GetMode() const override { return inner_->GetMode(); }
    bool Init(const FilterConfig& config) override;
    bool Write(const uint8_t* plaintext, uint64_t& length) override;
    bool Read(uint8_t* output, uint64_t& length) override;
    const uint8_t* GetOutgoingData() const override { return outgoing_.data() + sent_; }
    uint64_t GetOutgoingSize() const override;
    void ConsumeOutgoing(uint64_t count) override;
    uint8_t* GetIncomingBuffer() override { return incoming_.data() + filled_; }
    uint64_t BytesWanted() const override;
    void CommitIncoming(uint64_t count) override;
    std::vector<CertificateInfo> GetPeerCertificateChain() override {
        return inner_->GetPeerCertificateChain();
    }
    Status VerifyCertificate(const char* pem, bool useSystemStore) override;
    Status VerifyCertificateWithSharedStore();
    bool IsOpenSSL() const override { return inner_->IsOpenSSL(); }
    bool Renegotiate() override;

    SSLFilterInternal* Inner() const { return inner_.get(); }

private:
    struct StepResult {
        bool done;
        Status status;
    };
    BufferView MakeView();
    void ApplyView(const BufferView& view);
    StepResult StepHandshake(BufferView& view);
    void RunHandshake();
    VerificationTime Now() const;
    Status VerifySequence(bool sharedStore, const char* pem, bool useSystemStore);

    std::unique_ptr<SSLFilterInternal> inner_;
    ClockFunction clock_;
    std::string host_;
    HandshakeCallback callback_;
    std::vector<uint8_t> outgoing_;
    uint64_t used_ = 0;
    uint64_t sent_ = 0;
    std::vector<uint8_t> incoming_;
    uint64_t filled_ = 0;
    uint64_t consumed_ = 0;
};

}  // namespace cssl
