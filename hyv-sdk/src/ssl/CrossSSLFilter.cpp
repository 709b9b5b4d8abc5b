#include "ssl/CrossSSLFilter.h"

#include <algorithm>
#include <cstring>

#include "base/Status.h"
#include "ssl/SSLModule.h"

namespace hyv::ssl {

std::unique_ptr<Filter> CrossSSLFilterFactory::Create(const std::string& host) {
    return std::make_unique<CrossSSLFilter>(host);
}

CrossSSLFilter::CrossSSLFilter(const std::string& host) {
    // The state is in place before Init: Init runs the first handshake step, whose failure is
    // reported at once through OnHandshakeResult and must not be overwritten.
    state_ = kStateNew;
    cssl::SSLFactory* factory = Module::GetEngineFactory();
    if (!factory) return;
    engine_ = factory->CreateFilter(cssl::kModeClient);
    if (!engine_) return;
    cssl::FilterConfig config;
    config.hostName = host;
    config.outgoingBufferSize = kFilterBufferSize;
    config.incomingBufferSize = kFilterBufferSize;
    config.callback = [this](const cssl::HandshakeResult& result, std::vector<uint8_t>& bytes) {
        OnHandshakeResult(result, bytes);
    };
    engine_->Init(config);
}

CrossSSLFilter::~CrossSSLFilter() = default;

void CrossSSLFilter::OnHandshakeResult(const cssl::HandshakeResult& result, std::vector<uint8_t>&) {
    bool renegotiated = state_ == kStateVerified || state_ == kStateUntrusted;
    if (result.status == cssl::kStatusOk) {
        state_ = kStateVerified;
    } else if (result.ok && result.status == cssl::kStatusChainNotTrusted && !renegotiated) {
        state_ = kStateUntrusted;
    } else {
        // A later handshake (renegotiation) that does not verify fully ends the session: its
        // certificate must never come into use unchecked.
        state_ = kStateFailed;
    }
}

[[gnu::hot]] uint32_t CrossSSLFilter::ReadPlaintext(uint8_t* buffer, size_t size, size_t* count) {
    *count = 0;
    if (state_ == kStateFailed) return ERROR_INTERNAL;
    uint64_t length = size;
    if (!engine_->Read(buffer, length)) return ERROR_INTERNAL;
    if (state_ == kStateFailed) return ERROR_INTERNAL;
    *count = static_cast<size_t>(length);
    if (length != 0) return ERROR_OK;
    // A read that ended the session (the server's close_notify, a record that does not decrypt)
    // delivers nothing; report the end now, or the caller would wait for bytes that never come.
    uint64_t probe = 0;
    if (!engine_->Read(buffer, probe)) return ERROR_INTERNAL;
    return ERROR_NETWORK_MODULE_NOT_READY_TO_READ;
}

uint32_t CrossSSLFilter::WritePlaintext(const uint8_t* data, size_t size, size_t* consumed) {
    *consumed = 0;
    if (state_ == kStateFailed) return ERROR_INTERNAL;
    uint64_t length = size;
    if (!engine_->Write(data, length)) return ERROR_INTERNAL;
    *consumed = static_cast<size_t>(length);
    if (length == 0 && size != 0) {
        // A write that broke the session took nothing; report the end now rather than stall.
        uint64_t probe = 0;
        if (!engine_->Write(data, probe)) return ERROR_INTERNAL;
    }
    return ERROR_OK;
}

uint32_t CrossSSLFilter::TakeEncryptedOutput(uint8_t* buffer, size_t size, size_t* count) {
    uint64_t waiting = engine_->GetOutgoingSize();
    if (!buffer || size == 0) {
        *count = static_cast<size_t>(waiting);
        return ERROR_OK;
    }
    uint64_t n = std::min<uint64_t>(size, waiting);
    if (n) {
        std::memcpy(buffer, engine_->GetOutgoingData(), n);
        engine_->ConsumeOutgoing(n);
    }
    *count = static_cast<size_t>(n);
    return ERROR_OK;
}

uint32_t CrossSSLFilter::PutEncryptedInput(const uint8_t* data, size_t size, size_t* consumed) {
    uint64_t n = std::min<uint64_t>(size, engine_->BytesWanted());
    *consumed = static_cast<size_t>(n);
    if (n) {
        std::memcpy(engine_->GetIncomingBuffer(), data, n);
        engine_->CommitIncoming(n);
    }
    return ERROR_OK;
}

HandshakeStepResult CrossSSLFilter::HandshakeStep() {
    switch (state_) {
        case kStateNew:
            state_ = kStateHandshaking;
            return kHandshakeWantWrite;  // the client hello waits
        case kStateHandshaking:
            return engine_->GetOutgoingSize() > 0 ? kHandshakeWantWrite : kHandshakeWantRead;
        case kStateVerified:
        case kStateUntrusted:
            return kHandshakeDone;
        default:
            return kHandshakeFailed;
    }
}

uint32_t CrossSSLFilter::VerifyCertificateChain() {
    const char* pem = trustPem_.empty() ? nullptr : trustPem_.c_str();
    cssl::Status status = engine_->VerifyCertificate(pem, trustPem_.empty());
    return status == cssl::kStatusOk ? ERROR_OK : ERROR_NETWORK_MODULE_SSL_CERT_CHAIN_VALIDATION_FAILED;
}

void CrossSSLFilter::GetPeerCertificates(std::vector<PeerCertificate>* out) {
    out->clear();
    for (const cssl::CertificateInfo& info : engine_->GetPeerCertificateChain()) {
        PeerCertificate p;
        p.subject = info.subject;
        p.issuer = info.issuer;
        p.commonName = info.commonName;
        if (info.subjectAltNames) p.dnsNames = info.subjectAltNames->dnsNames;
        out->push_back(std::move(p));
    }
}

}  // namespace hyv::ssl
