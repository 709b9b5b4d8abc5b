// Certificate services: contexts, PEM decoding, memory stores, issuer look-up, chain building with
// the current user's and the local machine's chain engines, the SSL chain policy, names and
// extensions. The results follow the system certificate API the callers were written against:
// contexts are reference counted, a context keeps the store it came from, lookup failures leave a
// reason in the thread's last error, name texts count their terminating NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Encoding types.
inline constexpr uint32_t kX509AsnEncoding = 0x1;
inline constexpr uint32_t kPkcs7AsnEncoding = 0x10000;

// Reasons left in the last error.
inline constexpr uint32_t kCryptNotFound = 0x80092004;     // no matching certificate or property
inline constexpr uint32_t kCryptSelfSigned = 0x80092007;   // the subject is its own issuer
inline constexpr uint32_t kCryptBadEncode = 0x80092002;    // bytes are not a certificate / PEM
inline constexpr uint32_t kCryptOutOfMemory = 0x8007000E;  // allocation or setup failed
inline constexpr uint32_t kCryptInvalidArg = 0x80070057;

// Chain policy error codes (the policy status's error field).
inline constexpr uint32_t kCertExpired = 0x800B0101;            // outside its validity period
inline constexpr uint32_t kCertUntrustedRoot = 0x800B0109;      // ends in a root nobody trusts
inline constexpr uint32_t kCertChaining = 0x800B010A;           // no path to a root
inline constexpr uint32_t kCertWrongUsage = 0x800B0110;         // purpose not allowed
inline constexpr uint32_t kTrustCertSignature = 0x80096004;     // a signature does not verify
inline constexpr uint32_t kTrustBasicConstraints = 0x80096019;  // an issuer is not a CA
inline constexpr uint32_t kCertInvalidPolicy = 0x800B0113;      // anything else (key too weak, ...)

// Flags of GetIssuerFromStore.
inline constexpr uint32_t kStoreSignatureFlag = 0x1;
inline constexpr uint32_t kStoreTimeValidityFlag = 0x2;

// Add dispositions and find types.
inline constexpr uint32_t kStoreAddReplaceExisting = 3;
inline constexpr uint32_t kFindExisting = 13 << 16;

// Name texts.
inline constexpr uint32_t kX500NameStr = 3;
inline constexpr uint32_t kNameStrNoPlusFlag = 0x20000000;
inline constexpr uint32_t kNameAttrType = 3;
inline constexpr uint32_t kIssuerFlag = 0x1;  // NameToText/GetNameText: the issuer, not the subject

// Context properties.
inline constexpr uint32_t kKeyIdentifierProperty = 20;

// Alternative-name entry kinds.
inline constexpr uint32_t kAltNameDns = 3;
inline constexpr uint32_t kAltNameIpAddress = 8;

// Decode flags.
inline constexpr uint32_t kDecodeAllocFlag = 0x8000;
inline constexpr uint32_t kDecodeNoCopyFlag = 0x1;

// Chain engines.
enum class ChainEngine : uint32_t { kCurrentUser = 0, kLocalMachine = 1 };

// Chain policies.
inline constexpr uint32_t kChainPolicySsl = 4;
inline constexpr uint32_t kPolicyIgnoreNotTimeValid = 0x1;
inline constexpr uint32_t kAuthTypeServer = 2;

// Usage match types.
inline constexpr uint32_t kUsageMatchAnd = 0;
inline constexpr uint32_t kUsageMatchOr = 1;

struct Blob {
    uint32_t size = 0;
    const uint8_t* data = nullptr;
};

// 100-ns ticks since 1601-01-01 UTC.
struct FileTime {
    uint64_t ticks = 0;
};

struct CertStore;  // opaque handle
struct CertContextImpl;

struct CertContext {
    uint32_t encodingType = kX509AsnEncoding;
    const uint8_t* encoded = nullptr;  // DER of the certificate
    uint32_t encodedSize = 0;
    CertContextImpl* impl = nullptr;
};

struct CertExtension {
    const char* oid = nullptr;
    bool critical = false;
    Blob value;
};

// Decoded subject alternative names. DNS names keep their length: an embedded NUL stays visible.
struct AltNameEntry {
    uint32_t choice = 0;
    const char16_t* dnsName = nullptr;  // kAltNameDns: NUL-terminated, dnsLength characters before it
    uint32_t dnsLength = 0;
    Blob ipAddress;  // kAltNameIpAddress: network-order bytes
};
struct AltNameInfo {
    uint32_t count = 0;
    AltNameEntry* entries = nullptr;
};
struct AuthorityKeyIdInfo {
    Blob keyId;
};
struct BasicConstraintsInfo {
    bool isCa = false;
    bool hasPathLength = false;
    uint32_t pathLength = 0;  // with hasPathLength: intermediates that may follow below this one
};
// Key usage bits as encoded: bits.data[0] holds digital signature (0x80) to CRL signing (0x02).
struct KeyUsageInfo {
    Blob bits;
    uint32_t unusedBits = 0;
};
inline constexpr uint8_t kKeyCertSignUsage = 0x04;  // in the first byte of the key usage bits
struct EnhancedKeyUsageInfo {
    uint32_t count = 0;
    const char* const* oids = nullptr;  // dotted texts, in the extension's order
};
enum class DecodeType : uint32_t {
    kAltName = 12,
    kAuthorityKeyId = 9,
    kKeyUsage = 14,
    kBasicConstraints = 15,
    kEnhancedKeyUsage = 36
};

// Chains.
struct ChainElement {
    const CertContext* certificate = nullptr;
    uint32_t errorStatus = 0;  // the layer's own error bits for this element
};
struct SimpleChain {
    uint32_t elementCount = 0;
    ChainElement** elements = nullptr;
};
struct ChainContext {
    uint32_t errorStatus = 0;  // any error of the chain
    uint32_t chainCount = 0;
    SimpleChain** chains = nullptr;
};
struct UsageMatch {
    uint32_t type = kUsageMatchAnd;
    uint32_t count = 0;
    const char* const* oids = nullptr;
};
struct ChainParameters {
    uint32_t size = 32;
    UsageMatch requestedUsage;
};
struct SslPolicyExtra {
    uint32_t size = 24;
    uint32_t authType = kAuthTypeServer;
    uint32_t checks = 0;
    const char16_t* serverName = nullptr;  // not supported here; must be null
};
struct ChainPolicyParameters {
    uint32_t size = 16;
    uint32_t flags = 0;
    SslPolicyExtra* extra = nullptr;
};
struct ChainPolicyStatus {
    uint32_t size = 24;
    uint32_t error = 0;
    int32_t chainIndex = -1;
    int32_t elementIndex = -1;
};

// Contexts.
const CertContext* CreateCertificateContext(uint32_t encoding, const uint8_t* der, uint32_t size);
const CertContext* DuplicateCertificateContext(const CertContext* context);
bool FreeCertificateContext(const CertContext* context);
CertStore* GetContextStore(const CertContext* context);  // not owned: lives with the context

// Decodes the first PEM block of the text (header "-----BEGIN ...-----" needed). With out null,
// *size receives the byte count; otherwise the bytes are written and *size updated. False with the
// last error set when no block decodes or the buffer is too small.
bool DecodePemBlock(const char* text, uint32_t length, uint8_t* out, uint32_t* size);

// Memory stores.
CertStore* OpenMemoryStore();
bool CloseStore(CertStore* store, uint32_t flags);
bool AddCertificateToStore(CertStore* store, const CertContext* context, uint32_t disposition,
                           const CertContext** added);
const CertContext* FindCertificateInStore(CertStore* store, uint32_t encoding, uint32_t findType,
                                          const CertContext* match, const CertContext* previous);
// Issuer of the subject in the store. flags on entry: the checks asked for (kStoreSignatureFlag:
// the subject's signature under the issuer's key; kStoreTimeValidityFlag: the subject valid now);
// on return, the checks that failed stay set. None found: null with kCryptSelfSigned or
// kCryptNotFound as last error.
const CertContext* GetIssuerFromStore(CertStore* store, const CertContext* subject,
                                      const CertContext* previous, uint32_t* flags);

// Times: -1 before notBefore, 1 after notAfter, 0 valid (at now when time is null).
int32_t VerifyTimeValidity(const FileTime* time, const CertContext* context);
FileTime CurrentFileTime();

// Names. Both return characters written including the NUL (1 for an empty text); a null buffer
// asks for the size. The text is cut to the buffer.
uint32_t NameToText(const CertContext* context, uint32_t which, uint32_t strType, char* out, uint32_t size);
uint32_t GetNameText(const CertContext* context, uint32_t type, uint32_t flags, const char* attributeOid,
                     char* out, uint32_t size);
bool GetContextProperty(const CertContext* context, uint32_t property, uint8_t* out, uint32_t* size);
Blob GetPublicKeyBits(const CertContext* context);

// Extensions.
const CertExtension* FindExtension(const char* oid, const CertContext* context);
// Decodes an extension's value into one allocation (freed with FreeLocal).
bool DecodeObject(uint32_t encoding, DecodeType type, const uint8_t* data, uint32_t size, uint32_t flags,
                  void** out, uint32_t* outSize);
void FreeLocal(void* block);

// Chains.
bool GetCertificateChain(ChainEngine engine, const CertContext* context, const FileTime* time,
                         CertStore* additional, const ChainParameters* parameters, uint32_t flags,
                         const ChainContext** chain);
void FreeCertificateChain(const ChainContext* chain);
bool VerifyChainPolicy(uint32_t policy, const ChainContext* chain, const ChainPolicyParameters* parameters,
                       ChainPolicyStatus* status);

// Where the current user's chain engine takes its trust from, for another TLS stack of the process
// (the HTTP engine) that must trust exactly the same roots: the CA file named by SSL_CERT_FILE and
// the CA folders (":"-separated) named by SSL_CERT_DIR. Each is empty when its variable is unset
// or empty; the system's own location then applies, which the other stack's default names too.
struct TrustLocations {
    std::string file;
    std::string folders;
};
TrustLocations GetUserTrustLocations();

// For the security package of this layer: a context for an OpenSSL certificate (X509*, one
// reference taken) whose own store holds the given certificates (X509*, references taken).
namespace internal {
const CertContext* CreateContextFromX509(void* leaf, void* const* chain, int count);
}  // namespace internal

namespace testing {
enum class CertCall {
    kGetCertificateChainCurrentUser,
    kGetCertificateChainLocalMachine,
    kOpenStore,
    kAddToStore,
    kVerifyPolicy,
    kNameToText,
    kDecodeObject
};
// The next call (or the next `count` calls) of the named function fails as the system's would.
void FailNextCertCall(CertCall call, int count = 1);
// Forget the chain engines' trust stores, so that a changed SSL_CERT_FILE is read again.
void ResetChainEngines();
}  // namespace testing

}  // namespace platform
