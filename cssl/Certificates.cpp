/*
 * Decides whether a server's certificate can be trusted and whether it belongs to the host being
 * contacted. PEM text becomes certificate contexts, a context becomes a CertificateInfo with
 * names, key and identifiers, and the checks work on one or the other. VerifyChain takes contexts
 * and tries the caller's trust certificates first, then, if allowed, the system store.
 * CheckHostName takes the converted chain and compares names only, while VerifyChain looks at no
 * host name, so a caller needs both answers. Contexts, stores and chains are held in closers that
 * release them on each return path, whereas decoded extensions are freed by hand.
 */
#include "cssl/Certificates.h"

#include <cstring>
#include <set>

#include "base/IpAddress.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace cssl {

namespace {

constexpr uint32_t kNameBuffer = 1000;
constexpr const char kOidServerAuth[] = "1.3.6.1.5.5.7.3.1";
constexpr const char kOidServerGatedMicrosoft[] = "1.3.6.1.4.1.311.10.3.3";
constexpr const char kOidServerGatedNetscape[] = "2.16.840.1.113730.4.1";
constexpr const char kOidSubjectAltName[] = "2.5.29.17";
constexpr const char kOidAuthorityKeyId[] = "2.5.29.35";
constexpr const char kOidBasicConstraints[] = "2.5.29.19";
constexpr const char kOidKeyUsage[] = "2.5.29.15";
constexpr const char kOidExtendedKeyUsage[] = "2.5.29.37";
constexpr const char kOidCommonName[] = "2.5.4.3";
constexpr uint32_t kNameStrFlags = platform::kX500NameStr | platform::kNameStrNoPlusFlag;  // 0x20000003

void Log(const LogHandler* log, const std::string& text) { LogMessage(log, 1, text); }

// A name from the server's certificate as it may be logged: control characters are written as
// \xNN, so that the name can neither end the line nor forge the next one.
std::string Loggable(std::string_view text) {
    // The cast to unsigned char matters: where char is signed, a UTF-8 byte such as 0xC3 would be
    // negative, fall below 0x20 and be escaped. With it, "a", newline, "b" becomes a\x0Ab and
    // non-ASCII text passes through unchanged.
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            static const char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// The encoded bytes serve as the identity of a certificate in the `seen` sets. The length is
// passed explicitly because DER may contain zero bytes, and two contexts for the same encoding
// give the same key.
std::string DerKey(const platform::CertContext* c) {
    return std::string(reinterpret_cast<const char*>(c->encoded), c->encodedSize);
}

void ReportVerificationFailure(const LogHandler* log, const platform::CertContext* certificate,
                               const char* reason) {
    // The conversion result is ignored on purpose of logging something in any case: if it fails
    // before the common name is read, the line goes out with an empty name.
    CertificateInfo info;
    ConvertCertificateForOurs(log, certificate, &info);
    Log(log,
        "Certificate Verification Failed On Certificate '" + Loggable(info.commonName) + "' With " + reason);
}

// Turns the flags left by an issuer lookup into one reason. An expired certificate whose signature
// is also bad is reported as "Time Invalid", since the time flag is tested first.
void ReportVerificationFailure(const LogHandler* log, const platform::CertContext* certificate,
                               uint32_t flags) {
    ReportVerificationFailure(log, certificate,
                              (flags & platform::kStoreTimeValidityFlag) ? "Time Invalid"
                              : (flags & platform::kStoreSignatureFlag)  ? "Signature Invalid"
                                                                         : "Unhandled Error");
}

// The decoded extension (freed with FreeLocal), or null: *present tells an absent extension from
// one that does not decode.
void* DecodeExtension(const platform::CertContext* certificate, const char* oid, platform::DecodeType type,
                      bool* present) {
    // There are three outcomes to tell apart: absent (null, *present false), undecodable (null,
    // *present true) and decoded. With the no-copy flag the result may refer to the certificate's
    // own bytes, so use it only while the certificate is held.
    const platform::CertExtension* ext = platform::FindExtension(oid, certificate);
    *present = ext != nullptr;
    void* decoded = nullptr;
    if (ext && !platform::DecodeObject(platform::kX509AsnEncoding | platform::kPkcs7AsnEncoding, type,
                                       ext->value.data, ext->value.size,
                                       platform::kDecodeAllocFlag | platform::kDecodeNoCopyFlag, &decoded,
                                       nullptr)) {
        return nullptr;
    }
    return decoded;
}

// Why the certificate may not issue one that has `below` intermediates under it on the way to the
// server's certificate, or null when it may: it must say it is a CA, allow certificate signing
// when it lists its key usages, and allow that many intermediates below it. This holds for the
// trust anchor too: a trusted certificate that is not a CA vouches for itself only.
const char* IssuerFault(const platform::CertContext* issuer, uint32_t below) {
    bool present = false;
    void* decoded =
        DecodeExtension(issuer, kOidBasicConstraints, platform::DecodeType::kBasicConstraints, &present);
    // An absent extension and one that does not decode are treated alike here: without readable
    // basic constraints nothing says that the certificate is a CA.
    if (!decoded) return "Basic Constraints Invalid";
    const auto* constraints = static_cast<const platform::BasicConstraintsInfo*>(decoded);
    // With server certificate, A, B and root in a chain, `below` is 0 for A, 1 for B and 2 for the
    // root. A path length of 0 in B therefore fails (1 > 0), while 2 in the root passes. Without a
    // path length any depth is accepted.
    bool ca = constraints->isCa && (!constraints->hasPathLength || below <= constraints->pathLength);
    platform::FreeLocal(decoded);
    if (!ca) return "Basic Constraints Invalid";
    decoded = DecodeExtension(issuer, kOidKeyUsage, platform::DecodeType::kKeyUsage, &present);
    // Key usage is optional, so its absence is no fault, but one that is present and does not
    // decode is.
    if (!present) return nullptr;
    if (!decoded) return "Key Usage Invalid";
    const auto* usage = static_cast<const platform::KeyUsageInfo*>(decoded);
    // The size is tested first because an empty bit string has no byte 0 to read; it counts as not
    // allowing certificate signing.
    bool certSign = usage->bits.size > 0 && (usage->bits.data[0] & platform::kKeyCertSignUsage) != 0;
    platform::FreeLocal(decoded);
    return certSign ? nullptr : "Key Usage Invalid";
}

// A server certificate that lists its purposes must list one the system store's check asks for:
// server authentication or one of the two server-gated purposes. Any purpose
// (2.5.29.37.0) alone is not enough, as with the SSL-server purpose behind that check.
bool AllowsServerUse(const platform::CertContext* certificate) {
    bool present = false;
    void* decoded =
        DecodeExtension(certificate, kOidExtendedKeyUsage, platform::DecodeType::kEnhancedKeyUsage, &present);
    // Without the extension the certificate is not limited to particular purposes. An extension
    // that is there but unreadable is refused below instead of being taken for absent.
    if (!present) return true;
    if (!decoded) return false;
    const auto* usages = static_cast<const platform::EnhancedKeyUsageInfo*>(decoded);
    bool server = false;
    for (uint32_t i = 0; i < usages->count; ++i) {
        for (const char* oid : {kOidServerAuth, kOidServerGatedMicrosoft, kOidServerGatedNetscape})
            if (std::strcmp(usages->oids[i], oid) == 0) server = true;
    }
    platform::FreeLocal(decoded);
    return server;
}

// Both the host and the certificate's address entries go through this function, so that
// MatchSubjectAltNames can compare the groups byte by byte. The flags stay as the parser set them
// and take no part in that comparison. Empty text and text with a NUL inside are not addresses.
bool ParseIp(std::string_view text, hyv::IpAddress* out) {
    if (text.empty() || text.find('\0') != std::string_view::npos) return false;
    if (!hyv::IpAddressParse(text.data(), text.size(), out)) return false;
    if (out->flags & hyv::kIpAddressPlainIpv4) {
        // One form for both: a plain IPv4 address moves to the last two groups.
        out->groups[6] = out->groups[0];
        out->groups[7] = out->groups[1];
        out->groups[0] = out->groups[1] = 0;
    }
    return true;
}

// Folds ASCII letters only and does not depend on the locale; bytes of other characters must match
// exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The alternative names are owned through a unique_ptr, so they are cloned rather than shared. A
// null pointer stays null and must not become an empty list, because CheckHostName falls back to
// the common name only for null.
CertificateInfo& CertificateInfo::operator=(const CertificateInfo& o) {
    if (this == &o) return *this;
    subject = o.subject;
    issuer = o.issuer;
    commonName = o.commonName;
    publicKey = o.publicKey;
    subjectKeyIdentifier = o.subjectKeyIdentifier;
    authorityKeyIdentifier = o.authorityKeyIdentifier;
    subjectAltNames = o.subjectAltNames ? std::make_unique<SubjectAltNames>(*o.subjectAltNames) : nullptr;
    return *this;
}

// Whole seconds are moved from the 1970 epoch to the 1601 epoch and counted in 100 ns ticks. For
// 1.5 s the division gives 1, and (1 + 11644473600) * 10000000 is 116444736010000000; the half
// second is dropped.
platform::FileTime ToFileTime(vnSystemTime time) {
    int64_t seconds = time.nanoseconds / 1000000000;  // toward zero
    return platform::FileTime{static_cast<uint64_t>((seconds + 11644473600LL) * 10000000LL)};
}

// Reads each PEM block of the text in order. Null text or text without a block gives an empty
// list, and so does one bad block among good ones, which VerifyChain then treats as no trust
// certificates given.
std::vector<CertificateCloser> ConvertTrustCertificates(const char* pem, const LogHandler* log) {
    std::vector<CertificateCloser> result;
    if (!pem) return result;
    std::string_view text(pem);
    size_t from = 0;
    while (true) {
        size_t at = text.find("-----BEGIN", from);
        if (at == std::string_view::npos) break;
        // The decoder gets everything from this marker to the end of the text, not a cut-out
        // block, and is relied on to read the block at the front.
        const platform::CertContext* c = ConvertStringCertificateToContext(log, text.substr(at));
        if (!c) {
            result.clear();  // one bad block: no trust certificates at all
            return result;
        }
        result.emplace_back(c);
        // "-----BEGIN" is 10 characters long, so the next search starts just behind this marker
        // and cannot find it again.
        from = at + 10;
    }
    return result;
}

// Returns a context the caller must free, or null. The first decoding call has no output buffer
// and only yields the size; the second fills a buffer of that size.
const platform::CertContext* ConvertStringCertificateToContext(const LogHandler* log, std::string_view text) {
    uint32_t size = 0;
    if (!platform::DecodePemBlock(text.data(), static_cast<uint32_t>(text.size()), nullptr, &size)) {
        Log(log, "ConvertStringCertificateToContext: Read fail");
        return nullptr;
    }
    std::vector<uint8_t> der(size, 0);
    if (!platform::DecodePemBlock(text.data(), static_cast<uint32_t>(text.size()), der.data(), &size)) {
        Log(log, "ConvertStringCertificateToContext: Writing fail");
        return nullptr;
    }
    // The size is the one the second call left behind. A null result from here is passed on
    // without a log line, unlike the two failures above.
    return platform::CreateCertificateContext(platform::kX509AsnEncoding, der.data(), size);
}

// Fills *out field by field and stops at the first error, so after false some fields are new and
// others are still as they were. Use the result only after true.
bool ConvertCertificateForOurs(const LogHandler* log, const platform::CertContext* context,
                               CertificateInfo* out) {
    char buffer[kNameBuffer];
    if (platform::NameToText(context, 0, kNameStrFlags, buffer, kNameBuffer) == 0) {
        Log(log, "ConvertCertificateForOurs: " + FormatSystemError("Error building subject name"));
        return false;
    }
    out->subject = buffer;
    if (platform::NameToText(context, platform::kIssuerFlag, kNameStrFlags, buffer, kNameBuffer) == 0) {
        Log(log, "ConvertCertificateForOurs: " + FormatSystemError("Error building issuer name"));
        return false;
    }
    out->issuer = buffer;
    // Asks for the common name attribute by its identifier, apart from the full subject text
    // above. It is what failure messages show and what CheckHostName uses when there are no
    // alternative names.
    if (platform::GetNameText(context, platform::kNameAttrType, 0, kOidCommonName, buffer, kNameBuffer) ==
        0) {
        Log(log, "ConvertCertificateForOurs: " + FormatSystemError("Error building common name"));
        return false;
    }
    out->commonName = buffer;
    platform::Blob key = platform::GetPublicKeyBits(context);
    out->publicKey.assign(key.data, key.data + key.size);
    // Cleared first, so that an *out used before does not keep the identifier of an earlier
    // certificate.
    out->subjectKeyIdentifier.clear();
    uint32_t size = 0;
    // A failing size query means that there is no identifier, which is accepted and leaves the
    // field empty. Once a size was given, failing to read the value is an error.
    if (platform::GetContextProperty(context, platform::kKeyIdentifierProperty, nullptr, &size)) {
        out->subjectKeyIdentifier.resize(size);
        if (!platform::GetContextProperty(context, platform::kKeyIdentifierProperty,
                                          out->subjectKeyIdentifier.data(), &size)) {
            Log(log, "ConvertCertificateForOurs: " + FormatSystemError("Error building subject key"));
            return false;
        }
        // Cuts the field to the size reported by the second call, in case it wrote less than was
        // announced.
        out->subjectKeyIdentifier.resize(size);
    }
    // The issuer's key identifier is optional information: when the extension is missing or does
    // not decode, the field stays empty and the conversion still succeeds.
    out->authorityKeyIdentifier.clear();
    if (const platform::CertExtension* ext = platform::FindExtension(kOidAuthorityKeyId, context)) {
        void* decoded = nullptr;
        if (platform::DecodeObject(platform::kX509AsnEncoding | platform::kPkcs7AsnEncoding,
                                   platform::DecodeType::kAuthorityKeyId, ext->value.data, ext->value.size,
                                   platform::kDecodeAllocFlag | platform::kDecodeNoCopyFlag, &decoded,
                                   nullptr)) {
            auto* aki = static_cast<platform::AuthorityKeyIdInfo*>(decoded);
            out->authorityKeyIdentifier.assign(aki->keyId.data, aki->keyId.data + aki->keyId.size);
            platform::FreeLocal(decoded);
        }
    }
    out->subjectAltNames = ReadSubjectNameAlternatives(log, context);
    return true;
}

// Collects DNS names and addresses as text; entries of other kinds are passed over. A list in
// which nothing was usable is still returned as non-null, and that keeps CheckHostName from
// turning to the common name.
std::unique_ptr<SubjectAltNames> ReadSubjectNameAlternatives(const LogHandler* log,
                                                             const platform::CertContext* context) {
    const platform::CertExtension* ext = platform::FindExtension(kOidSubjectAltName, context);
    if (!ext) return nullptr;
    void* decoded = nullptr;
    if (!platform::DecodeObject(platform::kX509AsnEncoding | platform::kPkcs7AsnEncoding,
                                platform::DecodeType::kAltName, ext->value.data, ext->value.size,
                                platform::kDecodeAllocFlag | platform::kDecodeNoCopyFlag, &decoded,
                                nullptr)) {
        return nullptr;
    }
    auto names = std::make_unique<SubjectAltNames>();
    auto* info = static_cast<platform::AltNameInfo*>(decoded);
    for (uint32_t i = 0; i < info->count; ++i) {
        const platform::AltNameEntry& e = info->entries[i];
        if (e.choice == platform::kAltNameDns) {
            std::u16string_view wide(e.dnsName, e.dnsLength);
            std::string utf8;
            // A name with a NUL inside would read as a shorter name: it counts as not converted.
            if (wide.find(u'\0') != std::u16string_view::npos || !platform::TryUtf16ToUtf8(wide, utf8)) {
                Log(log, "ReadSubjectNameAlternatives: Failed conversion from multibyte string.");
                continue;
            }
            names->dnsNames.push_back(std::move(utf8));
        } else if (e.choice == platform::kAltNameIpAddress) {
            const uint8_t* b = e.ipAddress.data;
            if (e.ipAddress.size == 4) {
                names->ipAddresses.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                                             std::to_string(b[2]) + "." + std::to_string(b[3]));
            } else if (e.ipAddress.size == 16) {
                hyv::IpAddress address{};
                for (int g = 0; g < 8; ++g)
                    address.groups[g] = static_cast<uint16_t>((b[2 * g] << 8) | b[2 * g + 1]);
                char text[66] = {};
                hyv::IpAddressFormat(&address, text, sizeof text);
                names->ipAddresses.emplace_back(text);
            } else {
                // An address of another length is kept as an empty string. It can match no host,
                // since ParseIp refuses empty text.
                names->ipAddresses.emplace_back();
            }
        }
    }
    platform::FreeLocal(decoded);
    return names;
}

bool VerifyWithSystemCertStore(const LogHandler* log, const platform::CertContext* certificate,
                               const VerificationTime& time) {
    // Combined with the "or" match below: a chain usable for one of these purposes is enough.
    // AllowsServerUse accepts the same three for the other verification path.
    static const char* const kUsages[] = {kOidServerAuth, kOidServerGatedMicrosoft, kOidServerGatedNetscape};
    platform::ChainParameters parameters;
    parameters.size = 32;
    parameters.requestedUsage.type = platform::kUsageMatchOr;
    parameters.requestedUsage.count = 3;
    parameters.requestedUsage.oids = kUsages;
    const platform::ChainContext* chain = nullptr;
    // The store the certificate came with is offered as an additional source, so that
    // intermediates sent by the server can complete the chain.
    platform::CertStore* sent = platform::GetContextStore(certificate);
    // The local machine engine is asked only when the current user engine could not build a chain
    // at all. A chain that was built but is not trusted is judged below, without a second try.
    if (!platform::GetCertificateChain(platform::ChainEngine::kCurrentUser, certificate, nullptr, sent,
                                       &parameters, 0, &chain) &&
        !platform::GetCertificateChain(platform::ChainEngine::kLocalMachine, certificate, nullptr, sent,
                                       &parameters, 0, &chain)) {
        Log(log, "VerifyWithSystemCertStore: Unable chain context");
        return false;
    }
    Closer<const platform::ChainContext*> chainCloser(chain);
    // The chain is built without a time argument, so a caller's own time has to be applied here,
    // to each certificate of the first chain. VerifyTimeValidity gives 0 when the time lies within
    // the validity period.
    if (time && chain->chainCount > 0) {
        platform::FileTime at = ToFileTime(*time);
        const platform::SimpleChain* simple = chain->chains[0];
        for (uint32_t i = 0; i < simple->elementCount; ++i) {
            const platform::CertContext* c = simple->elements[i]->certificate;
            if (platform::VerifyTimeValidity(&at, c) != 0) {
                ReportVerificationFailure(log, c, platform::kStoreTimeValidityFlag);
                return false;
            }
        }
    }
    platform::SslPolicyExtra extra;
    extra.size = 24;
    extra.authType = platform::kAuthTypeServer;
    extra.checks = 0;
    extra.serverName = nullptr;  // the engine checks the name itself
    platform::ChainPolicyParameters policy;
    policy.size = 16;
    // When the caller gave a time, validity was already judged against it above, and the policy
    // must not reject the chain for the current clock. Without one, the policy check keeps its own
    // time test.
    policy.flags = time ? platform::kPolicyIgnoreNotTimeValid : 0;
    policy.extra = &extra;
    platform::ChainPolicyStatus status;
    status.size = 24;
    if (!platform::VerifyChainPolicy(platform::kChainPolicySsl, chain, &policy, &status)) {
        Log(log, "VerifyWithSystemCertStore: " + FormatSystemError("Cannot verify"));
        return false;
    }
    // The call returning true only says that the check was carried out; the verdict is in
    // status.error. Both have to be looked at.
    if (status.error != 0) {
        Log(log, "VerifyWithSystemCertStore: system store policy check failed");
        return false;
    }
    return true;
}

// Climbs from the certificate to its issuers, found in `store`, until it reaches a self-signed
// one. Success requires that one to be in `trustOnly` as well: `store` also holds what the server
// sent, so being found there proves nothing. An intermediate in the trust list does not end the
// walk by itself.
bool VerifyWithCertStore(const LogHandler* log, const platform::CertContext* certificate,
                         const VerificationTime& time, platform::CertStore* store,
                         platform::CertStore* trustOnly) {
    std::optional<platform::FileTime> at;
    if (time) at = ToFileTime(*time);
    // Only the server's own certificate is asked for its purposes, so this stands before the loop;
    // the issuers are judged by IssuerFault.
    if (!AllowsServerUse(certificate)) {
        ReportVerificationFailure(log, certificate, "Usage Invalid");
        return false;
    }
    // Duplicated because the closer frees what it holds, while the caller keeps its own reference
    // to the certificate.
    CertificateCloser current(platform::DuplicateCertificateContext(certificate));
    std::set<std::string> seen;
    uint32_t below = 0;  // intermediates under the current certificate's issuer: the ones walked past
    while (true) {
        // The walk follows issuer names; certificates naming each other in a cycle end it.
        if (!seen.insert(DerKey(current.Get())).second) {
            Log(log, "VerifyWithCertStore: Unable to get issuer certificate");
            return false;
        }
        if (at && platform::VerifyTimeValidity(&*at, current.Get()) != 0) {
            ReportVerificationFailure(log, current.Get(), platform::kStoreTimeValidityFlag);
            return false;
        }
        // On input the flags name the checks wanted, on return those that failed. The store's time
        // check is left out when the caller gave a time, since `at` was tested just above and the
        // current clock must not count.
        uint32_t flags = platform::kStoreSignatureFlag | (at ? 0 : platform::kStoreTimeValidityFlag);
        const platform::CertContext* issuer =
            platform::GetIssuerFromStore(store, current.Get(), nullptr, &flags);
        if (!issuer) {
            // Null has two meanings, told apart by the last error: the top of the chain was
            // reached, or the issuer is not in the store. The error must be read before another
            // platform call can replace it.
            if (platform::GetLastError() == platform::kCryptSelfSigned) {
                // Looks for this very certificate among the anchors, not just one with the same
                // name. An unknown self-signed certificate gives false without a message here; the
                // caller logs the failure.
                const platform::CertContext* anchor = platform::FindCertificateInStore(
                    trustOnly, platform::kX509AsnEncoding, platform::kFindExisting, current.Get(), nullptr);
                bool trusted = anchor != nullptr;
                platform::FreeCertificateContext(anchor);
                return trusted;
            }
            Log(log, "VerifyWithCertStore: Unable to get issuer certificate");
            return false;
        }
        // Ownership is taken before the flags are examined, so the issuer is released on the error
        // returns too.
        CertificateCloser next(issuer);
        if (flags != 0) {
            ReportVerificationFailure(log, current.Get(), flags);
            return false;
        }
        // Names and signatures alone would let any certificate under a trusted root issue more.
        if (const char* fault = IssuerFault(next.Get(), below)) {
            ReportVerificationFailure(log, next.Get(), fault);
            return false;
        }
        // Moves up only after the signature and the issuer's right to sign were accepted. The
        // certificate just left is an intermediate for the next issuer, hence the increment; the
        // first issuer is checked with 0.
        current = std::move(next);
        ++below;
    }
}

// Prepares two stores for VerifyWithCertStore: one to find issuers in, with the sent and the
// trusted certificates, and one with the trusted ones alone. Keeping them apart is what stops a
// root sent by the server from vouching for itself.
bool VerifyWithGivenTrustCertificate(const LogHandler* log, const platform::CertContext* certificate,
                                     const VerificationTime& time,
                                     const std::vector<CertificateCloser>& trust) {
    Closer<platform::CertStore*> store(platform::OpenMemoryStore());
    if (!store.Get()) {
        Log(log, "VerifyWithGivenTrustCertificate: Cannot create a cert store");
        return false;
    }
    Closer<platform::CertStore*> anchors(platform::OpenMemoryStore());
    if (!anchors.Get()) {
        Log(log, "VerifyWithGivenTrustCertificate: Cannot create a cert store");
        return false;
    }
    // The certificates the server sent above its own serve as intermediates.
    {
        platform::CertStore* sent = platform::GetContextStore(certificate);
        CertificateCloser current(platform::DuplicateCertificateContext(certificate));
        // Starts with the server's certificate, so that a cycle of issuers leading back to it, or
        // to one already collected, ends the collection.
        std::set<std::string> seen{DerKey(certificate)};
        while (true) {
            // No checks are requested while collecting: signatures, times and issuing rights are
            // examined when VerifyWithCertStore walks the chain.
            uint32_t flags = 0;
            CertificateCloser issuer(platform::GetIssuerFromStore(sent, current.Get(), nullptr, &flags));
            // Finding no further issuer is not an error, as the missing one may be among the trust
            // certificates added next. The null test comes first because DerKey reads the context.
            if (!issuer || !seen.insert(DerKey(issuer.Get())).second) break;
            if (!platform::AddCertificateToStore(store.Get(), issuer.Get(),
                                                 platform::kStoreAddReplaceExisting, nullptr)) {
                Log(log, "AddServerCertificatesToCertStore: Cannot add certificate");
                Log(log, "VerifyWithGivenTrustCertificate: Cannot get issuers' certificates");
                return false;
            }
            current = std::move(issuer);
        }
    }
    // Each trust certificate goes into both stores: in the first the walk can find it as an
    // issuer, in the second it is recognized as an anchor. Replacing existing entries lets a
    // certificate be both sent and trusted.
    for (const CertificateCloser& t : trust) {
        if (!platform::AddCertificateToStore(store.Get(), t.Get(), platform::kStoreAddReplaceExisting,
                                             nullptr) ||
            !platform::AddCertificateToStore(anchors.Get(), t.Get(), platform::kStoreAddReplaceExisting,
                                             nullptr)) {
            Log(log, "AddTrustCertificatesToCertStore: Cannot add certificate");
            Log(log, "VerifyWithGivenTrustCertificate: Cannot add trusted certificates");
            return false;
        }
    }
    if (!VerifyWithCertStore(log, certificate, time, store.Get(), anchors.Get())) {
        Log(log, "VerifyWithGivenTrustCertificate: Cannot verify certificates");
        return false;
    }
    return true;
}

// Either source is enough: if the given trust certificates do not verify the chain, the system
// store may still accept it when useSystemStore is set. To rely on the given ones alone, pass
// false; with an empty list as well the answer is then false.
bool VerifyChain(const LogHandler* log, const platform::CertContext* certificate,
                 const VerificationTime& time, const std::vector<CertificateCloser>& trust,
                 bool useSystemStore) {
    if (!certificate) return false;
    bool ok = false;
    if (!trust.empty()) ok = VerifyWithGivenTrustCertificate(log, certificate, time, trust);
    if ((trust.empty() || !ok) && useSystemStore) return VerifyWithSystemCertStore(log, certificate, time);
    return ok;
}

bool MatchHostNamePattern(std::string_view p, std::string_view h) {
    if (p.empty() || h.empty()) return false;
    if (p.find('\0') != std::string_view::npos || h.find('\0') != std::string_view::npos) return false;
    // A '*' in the host never matches, also where the pattern's wildcard would stand for it.
    if (h.find('*') != std::string_view::npos) return false;
    size_t i = p.size() - 1;
    size_t j = h.size() - 1;
    // Counts the dots matched to the right of the current position. A wildcard needs two of them,
    // so "*.com" does not match "example.com".
    int dots = 0;
    while (true) {
        if (h[j] == '*') return false;
        if (Lower(p[i]) == Lower(h[j])) {
            if (i == 0 || j == 0) return i == 0 && j == 0;
            if (p[i] == '.') ++dots;
            --i;
            --j;
            continue;
        }
        if (p[i] != '*' || dots < 2) return false;
        // The wildcard stands for one or more characters of the host's first label.
        if (p.substr(0, i).find('.') != std::string_view::npos) return false;
        if (h.substr(0, j + 1).find('.') != std::string_view::npos) return false;
        if (i + 1 > j + 1) return false;
        for (size_t k = 0; k < i; ++k)
            if (Lower(p[k]) != Lower(h[k])) return false;
        return true;
    }
}

// One matching entry is enough. The kind of host decides which list is read, and the mismatch is
// logged once, after the whole list was tried.
bool MatchSubjectAltNames(const LogHandler* log, uint64_t filterId, const SubjectAltNames& names,
                          std::string_view host) {
    hyv::IpAddress hostAddress{};
    bool hostIsAddress = ParseIp(host, &hostAddress);
    // An address is matched by the address entries alone: never by a DNS name or a wildcard.
    if (!hostIsAddress) {
        for (const std::string& name : names.dnsNames)
            if (MatchHostNamePattern(name, host)) return true;
    } else {
        for (const std::string& text : names.ipAddresses) {
            hyv::IpAddress entry{};
            // An entry that does not parse, such as the empty one stored for an odd address
            // length, is skipped and the others still count.
            if (!ParseIp(text, &entry)) continue;
            if (std::memcmp(entry.groups, hostAddress.groups, sizeof entry.groups) == 0) return true;
        }
    }
    LogFilterMessage(log, filterId, 2,
                     "Count not match the host name '" + std::string(host) + "' with any SANs");
    return false;
}

// Expects the server's own certificate first in the chain and looks at no other; an empty chain
// matches nothing. If alternative names are present, they alone decide, and the common name is not
// consulted even when none of them matches.
bool CheckHostName(const LogHandler* log, uint64_t filterId, const std::vector<CertificateInfo>& chain,
                   std::string_view host) {
    if (chain.empty()) return false;
    const CertificateInfo& leaf = chain.front();
    if (leaf.subjectAltNames) return MatchSubjectAltNames(log, filterId, *leaf.subjectAltNames, host);
    hyv::IpAddress address{};
    // The common name can stand for a DNS name only: a host given as an address is refused here,
    // even if the common name has the same text.
    bool matched = !ParseIp(host, &address) && MatchHostNamePattern(leaf.commonName, host);
    if (!matched) {
        LogFilterMessage(log, filterId, 2,
                         "Could not validate common name. common_name=" + Loggable(leaf.commonName) +
                             ",host_name=" + std::string(host));
    }
    return matched;
}

}  // namespace cssl
