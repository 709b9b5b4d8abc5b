#pragma once

// Certificate checks of the TLS engine: chain verification against the system's chain engines with
// the SSL chain policy or against trust certificates given as PEM text, certificates in plain form,
// and the host-name check against the subject alternative names or the common name.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cssl/Log.h"
#include "platform/certificates.h"
#include "vn/vnTime.h"

namespace cssl {

// The outcome of a server verification.
enum Status : uint32_t {
    kStatusOk = 0,  // chain trusted and host name matched
    kStatusHostNameMismatch = 1,
    kStatusChainNotTrusted = 2,
    kStatusHandshakeFailed = 5,  // set by the handshake driver, never by a check
};

// Owns one certificate-service handle and releases it on destruction.
template <typename T>
class Closer;

template <>
class Closer<const platform::CertContext*> {
public:
    Closer() = default;
    explicit Closer(const platform::CertContext* h) : h_(h) {}
    Closer(Closer&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
    Closer& operator=(Closer&& o) noexcept {
        if (this != &o) {
            Reset();
            h_ = o.h_;
            o.h_ = nullptr;
        }
        return *this;
    }
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() { Reset(); }
    const platform::CertContext* Get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void Reset() {
        if (h_) platform::FreeCertificateContext(h_);
        h_ = nullptr;
    }

private:
    const platform::CertContext* h_ = nullptr;
};

template <>
class Closer<const platform::ChainContext*> {
public:
    explicit Closer(const platform::ChainContext* h = nullptr) : h_(h) {}
    Closer(Closer&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() {
        if (h_) platform::FreeCertificateChain(h_);
    }
    const platform::ChainContext* Get() const { return h_; }

private:
    const platform::ChainContext* h_;
};

template <>
class Closer<platform::CertStore*> {
public:
    explicit Closer(platform::CertStore* h = nullptr) : h_(h) {}
    Closer(Closer&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() {
        if (h_) platform::CloseStore(h_, 0);
    }
    platform::CertStore* Get() const { return h_; }

private:
    platform::CertStore* h_;
};

using CertificateCloser = Closer<const platform::CertContext*>;

struct SubjectAltNames {
    std::vector<std::string> dnsNames;     // UTF-8, in the extension's order
    std::vector<std::string> ipAddresses;  // texts, in the extension's order
};

struct CertificateInfo {
    std::string subject;
    std::string issuer;
    std::string commonName;  // empty when the certificate has none
    std::vector<uint8_t> publicKey;
    std::vector<uint8_t> subjectKeyIdentifier;
    std::vector<uint8_t> authorityKeyIdentifier;
    std::unique_ptr<SubjectAltNames> subjectAltNames;  // null without the extension

    CertificateInfo() = default;
    CertificateInfo(CertificateInfo&&) = default;
    CertificateInfo& operator=(CertificateInfo&&) = default;
    CertificateInfo(const CertificateInfo& o) { *this = o; }
    CertificateInfo& operator=(const CertificateInfo& o);
};

using VerificationTime = std::optional<vnSystemTime>;

std::vector<CertificateCloser> ConvertTrustCertificates(const char* pem, const LogHandler* log);
const platform::CertContext* ConvertStringCertificateToContext(const LogHandler* log, std::string_view text);
bool ConvertCertificateForOurs(const LogHandler* log, const platform::CertContext* context,
                               CertificateInfo* out);
std::unique_ptr<SubjectAltNames> ReadSubjectNameAlternatives(const LogHandler* log,
                                                             const platform::CertContext* context);
bool VerifyWithGivenTrustCertificate(const LogHandler* log, const platform::CertContext* certificate,
                                     const VerificationTime& time,
                                     const std::vector<CertificateCloser>& trust);
bool VerifyWithCertStore(const LogHandler* log, const platform::CertContext* certificate,
                         const VerificationTime& time, platform::CertStore* store,
                         platform::CertStore* trustOnly);
bool VerifyWithSystemCertStore(const LogHandler* log, const platform::CertContext* certificate,
                               const VerificationTime& time);
// Chain verification: given trust certificates first, then (when set) the system's chain engines.
bool VerifyChain(const LogHandler* log, const platform::CertContext* certificate,
                 const VerificationTime& time, const std::vector<CertificateCloser>& trust,
                 bool useSystemStore);

// The host-name pattern rule: letters compare without regard to case; a '*' only in the first
// label of a pattern with at least two more labels, standing for at least one character of the
// host's first label. An empty text, or one with a NUL inside, never matches.
bool MatchHostNamePattern(std::string_view pattern, std::string_view host);

// The host-name check of a peer chain (leaf first). Messages go out per filter.
bool CheckHostName(const LogHandler* log, uint64_t filterId, const std::vector<CertificateInfo>& chain,
                   std::string_view host);
bool MatchSubjectAltNames(const LogHandler* log, uint64_t filterId, const SubjectAltNames& names,
                          std::string_view host);

// Seconds since 1970 -> 100-ns ticks since 1601.
platform::FileTime ToFileTime(vnSystemTime time);

}  // namespace cssl
