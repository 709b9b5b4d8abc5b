// The security package interface: a function table with credentials, the client side of the TLS
// handshake through input and output tokens, the stream sizes, record encryption and decryption in
// the caller's buffers, and the peer's certificate. The rules the callers rely on:
//  - the handshake takes one TLS record per call: fewer bytes than a whole record give
//    kSecIncompleteMessage with nothing consumed; bytes after the first record come back as an
//    kSecBufferExtra buffer in the second input buffer; a record that does not complete the
//    handshake gives kSecContinueNeeded (with a token, possibly empty, to send);
//  - encryption writes header, data and trailer of one record into the caller's three buffers;
//  - decryption works in place on one record and reports header, data, trailer and extra buffers;
//  - the peer's close_notify gives kSecContextExpired; a server's renegotiation is refused.
// Protocol versions requested map onto OpenSSL's range within the system's crypto policy, and no
// server name is ever sent.
#pragma once

#include <cstdint>

#include "platform/certificates.h"

namespace platform {

using SecurityStatus = int32_t;

inline constexpr SecurityStatus kSecOk = 0;
inline constexpr SecurityStatus kSecContinueNeeded = 0x00090312;
inline constexpr SecurityStatus kSecContextExpired = 0x00090317;
inline constexpr SecurityStatus kSecIncompleteCredentials = 0x00090320;
inline constexpr SecurityStatus kSecRenegotiate = 0x00090321;
inline constexpr SecurityStatus kSecInsufficientMemory = static_cast<int32_t>(0x80090300u);
inline constexpr SecurityStatus kSecInvalidHandle = static_cast<int32_t>(0x80090301u);
inline constexpr SecurityStatus kSecUnsupportedFunction = static_cast<int32_t>(0x80090302u);
inline constexpr SecurityStatus kSecInternalError = static_cast<int32_t>(0x80090304u);
inline constexpr SecurityStatus kSecInvalidToken = static_cast<int32_t>(0x80090308u);
inline constexpr SecurityStatus kSecNoCredentials = static_cast<int32_t>(0x8009030Eu);
inline constexpr SecurityStatus kSecMessageAltered = static_cast<int32_t>(0x8009030Fu);
inline constexpr SecurityStatus kSecIncompleteMessage = static_cast<int32_t>(0x80090318u);
inline constexpr SecurityStatus kSecBufferTooSmall = static_cast<int32_t>(0x80090321u);
inline constexpr SecurityStatus kSecIllegalMessage = static_cast<int32_t>(0x80090326u);
inline constexpr SecurityStatus kSecDecryptFailure = static_cast<int32_t>(0x80090330u);
inline constexpr SecurityStatus kSecAlgorithmMismatch = static_cast<int32_t>(0x80090331u);

// Buffer types.
inline constexpr uint32_t kSecBufferEmpty = 0;
inline constexpr uint32_t kSecBufferData = 1;
inline constexpr uint32_t kSecBufferToken = 2;
inline constexpr uint32_t kSecBufferMissing = 4;
inline constexpr uint32_t kSecBufferExtra = 5;
inline constexpr uint32_t kSecBufferStreamTrailer = 6;
inline constexpr uint32_t kSecBufferStreamHeader = 7;
inline constexpr uint32_t kSecBufferVersion = 0;

// Credential use, request and return flags, data representation.
inline constexpr uint32_t kSecpkgCredOutbound = 2;
inline constexpr uint32_t kIscReqReplayDetect = 0x4;
inline constexpr uint32_t kIscReqSequenceDetect = 0x8;
inline constexpr uint32_t kIscReqConfidentiality = 0x10;
inline constexpr uint32_t kIscReqAllocateMemory = 0x100;
inline constexpr uint32_t kIscReqExtendedError = 0x4000;
inline constexpr uint32_t kIscReqStream = 0x8000;
inline constexpr uint32_t kIscRetExtendedError = 0x4000;
inline constexpr uint32_t kSecurityNativeDrep = 0x10;

// Context attributes.
inline constexpr uint32_t kSecpkgAttrStreamSizes = 4;
inline constexpr uint32_t kSecpkgAttrRemoteCertContext = 0x53;

// The SChannel credential record.
inline constexpr uint32_t kSchannelCredVersion = 4;
inline constexpr uint32_t kSpProtTls1_0Client = 0x80;
inline constexpr uint32_t kSpProtTls1_1Client = 0x200;
inline constexpr uint32_t kSpProtTls1_2Client = 0x800;
inline constexpr uint32_t kSpProtTls1_3Client = 0x2000;
inline constexpr uint32_t kSchCredManualCredValidation = 0x8;
inline constexpr uint32_t kSchCredNoDefaultCreds = 0x10;

inline constexpr const char* kUnifiedSecurityPackageName = "Microsoft Unified Security Protocol Provider";

struct SecBuffer {
    uint32_t size = 0;
    uint32_t type = kSecBufferEmpty;
    void* data = nullptr;
};
struct SecBufferDesc {
    uint32_t version = kSecBufferVersion;
    uint32_t count = 0;
    SecBuffer* buffers = nullptr;
};
struct SecHandle {
    uintptr_t lower = 0;
    uintptr_t upper = 0;
};
inline bool IsEmptyHandle(const SecHandle& h) { return h.lower == 0 && h.upper == 0; }
using SecTimeStamp = int64_t;

struct SchannelCredentials {
    uint32_t version = kSchannelCredVersion;
    uint32_t credentialCount = 0;
    const CertContext** credentials = nullptr;  // client certificates: none supported
    void* rootStore = nullptr;
    uint32_t mapperCount = 0;
    void** mappers = nullptr;
    uint32_t algorithmCount = 0;
    uint32_t* algorithms = nullptr;
    uint32_t enabledProtocols = 0;
    uint32_t minimumCipherStrength = 0;
    uint32_t maximumCipherStrength = 0;
    uint32_t sessionLifespan = 0;
    uint32_t flags = 0;
    uint32_t credentialFormat = 0;
};

struct StreamSizes {
    uint32_t header = 0;
    uint32_t trailer = 0;
    uint32_t maximumMessage = 0;
    uint32_t buffers = 0;
    uint32_t blockSize = 0;
};

struct SecurityFunctionTable {
    uint32_t version = 1;
    SecurityStatus (*AcquireCredentialsHandle)(const char* principal, const char* package,
                                               uint32_t credentialUse, void* logonId, void* authData,
                                               void* getKeyFunction, void* getKeyArgument,
                                               SecHandle* credential, SecTimeStamp* expiry) = nullptr;
    SecurityStatus (*FreeCredentialsHandle)(SecHandle* credential) = nullptr;
    SecurityStatus (*InitializeSecurityContext)(SecHandle* credential, SecHandle* context,
                                                const char* targetName, uint32_t requirements,
                                                uint32_t reserved1, uint32_t dataRepresentation,
                                                SecBufferDesc* input, uint32_t reserved2,
                                                SecHandle* newContext, SecBufferDesc* output,
                                                uint32_t* attributes, SecTimeStamp* expiry) = nullptr;
    SecurityStatus (*DeleteSecurityContext)(SecHandle* context) = nullptr;
    // kSecpkgAttrStreamSizes fills a StreamSizes; kSecpkgAttrRemoteCertContext stores a
    // `const CertContext*` (the server's certificate, its store holding the chain the server sent),
    // which the caller frees with FreeCertificateContext.
    SecurityStatus (*QueryContextAttributes)(SecHandle* context, uint32_t attribute, void* buffer) = nullptr;
    SecurityStatus (*EncryptMessage)(SecHandle* context, uint32_t qualityOfProtection, SecBufferDesc* message,
                                     uint32_t sequence) = nullptr;
    SecurityStatus (*DecryptMessage)(SecHandle* context, SecBufferDesc* message, uint32_t sequence,
                                     uint32_t* qualityOfProtection) = nullptr;
};

// The package's function table (what the security library's initialisation entry returns).
const SecurityFunctionTable* InitSecurityInterface();

namespace testing {
// Replaces the table that InitSecurityInterface returns (null: the real one again), so that tests
// can script the package's answers.
void SetSecurityFunctionTable(const SecurityFunctionTable* table);
enum class SecurityCall {
    kAcquireCredentials,
    kInitializeSecurityContext,
    kQueryContextAttributes,
    kEncrypt,
    kDecrypt
};
// The next `count` calls of the named function on the real table fail with `status`.
void FailNextSecurityCall(SecurityCall call, SecurityStatus status, int count = 1);
}  // namespace testing

}  // namespace platform
