// The security package over OpenSSL 3: one SSL_CTX per credential, one SSL with two memory BIOs
// per context; the caller moves every byte.
#include "platform/security_package.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/errors.h"

namespace platform {

namespace {

// The top bit makes these negative as signed numbers, which is what the tests for status < 0 look
// for.
constexpr SecurityStatus kSecPackageNotFound = static_cast<int32_t>(0x80090305u);
constexpr SecurityStatus kSecUnknownCredentials = static_cast<int32_t>(0x8009030Du);

// Kept in the upper half of a handle, so that a credential passed as a context, or the reverse, is
// refused before its pointer is used.
constexpr uintptr_t kCredentialTag = 0x43524544;  // "CRED"
constexpr uintptr_t kContextTag = 0x43545854;     // "CTXT"

// One byte of content type, two of version and two of length.
constexpr size_t kRecordHeader = 5;
constexpr uint8_t kContentChangeCipherSpec = 20;
constexpr uint8_t kContentAlert = 21;
constexpr uint8_t kContentHandshake = 22;
constexpr uint8_t kContentApplicationData = 23;

// Holds one reference to ctx, given back in FreeCredentials.
struct Credential {
    SSL_CTX* ctx = nullptr;
};

// The BIOs between OpenSSL and the caller's buffers: the read side serves a window of the caller's
// bytes (no copy into a BIO first); the write side writes straight into a buffer of the caller
// when one is set, otherwise into a spill vector.
struct DirectBio {
    // Borrowed from the caller for one call: whoever sets it must reset it before returning, as
    // the caller may free the bytes afterwards.
    const uint8_t* in = nullptr;
    size_t inLength = 0;
    // Set only while Encrypt runs; during the handshake it is null and the output goes to spill.
    uint8_t* direct = nullptr;
    size_t directCapacity = 0;
    size_t directLength = 0;
    std::vector<uint8_t> spill;
};

DirectBio* DataOf(BIO* b) { return static_cast<DirectBio*>(BIO_get_data(b)); }

// Hands out the next bytes of the window and moves it on. An empty window asks for a retry, so
// OpenSSL reports SSL_ERROR_WANT_READ instead of a closed connection.
int DirectRead(BIO* b, char* out, size_t length, size_t* read) {
    DirectBio* d = DataOf(b);
    BIO_clear_retry_flags(b);
    if (d->inLength == 0) {
        BIO_set_retry_read(b);
        *read = 0;
        return 0;
    }
    size_t n = std::min(length, d->inLength);
    std::memcpy(out, d->in, n);
    d->in += n;
    d->inLength -= n;
    *read = n;
    return 1;
}

// Accepts every byte, so OpenSSL does not have to wait for room. Callers look at spill afterwards
// to learn whether something missed the direct buffer.
int DirectWrite(BIO* b, const char* data, size_t length, size_t* written) {
    DirectBio* d = DataOf(b);
    BIO_clear_retry_flags(b);
    // A piece goes to one place whole. Once anything has spilled, what follows spills too, or the
    // order of the bytes would be lost.
    if (d->direct && d->spill.empty() && d->directLength + length <= d->directCapacity) {
        std::memcpy(d->direct + d->directLength, data, length);
        d->directLength += length;
    } else {
        d->spill.insert(d->spill.end(), data, data + length);
    }
    *written = length;
    return 1;
}

long DirectControl(BIO* b, int command, long, void*) {
    DirectBio* d = DataOf(b);
    switch (command) {
        // OpenSSL flushes during the handshake and takes zero for a failure; there is nothing to
        // push on, so this succeeds.
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_PENDING:
            return static_cast<long>(d->inLength);
        case BIO_CTRL_WPENDING:
            return static_cast<long>(d->spill.size());
        default:
            return 0;
    }
}

// Each BIO owns its DirectBio. Without the init mark OpenSSL would refuse to read or write through
// it.
int DirectCreate(BIO* b) {
    BIO_set_data(b, new DirectBio);
    BIO_set_init(b, 1);
    return 1;
}

int DirectDestroy(BIO* b) {
    delete DataOf(b);
    BIO_set_data(b, nullptr);
    return 1;
}

BIO_METHOD* DirectMethod() {
    // Built once on first use and kept for the whole process, as the BIOs refer to it.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "caller buffers");
        BIO_meth_set_read_ex(m, DirectRead);
        BIO_meth_set_write_ex(m, DirectWrite);
        BIO_meth_set_ctrl(m, DirectControl);
        BIO_meth_set_create(m, DirectCreate);
        BIO_meth_set_destroy(m, DirectDestroy);
        return m;
    }();
    return method;
}

struct Context {
    SSL* ssl = nullptr;
    BIO* in = nullptr;   // bytes from the peer, owned by ssl
    BIO* out = nullptr;  // bytes for the peer, owned by ssl
    // The states behind in and out, kept at hand so that each call can set the windows directly.
    // They are freed with their BIOs.
    DirectBio* input = nullptr;
    DirectBio* output = nullptr;
    bool complete = false;
    // Final: once set, the handshake, Encrypt and Decrypt refuse this context, and what remains to
    // do is delete it.
    bool failed = false;
    StreamSizes sizes;
    // Holds a record when the caller's buffers cannot take it in place.
    std::vector<uint8_t> scratch;
};

// Failures that tests have ordered, indexed by SecurityCall: how many calls are still to fail, and
// with which status.
struct Injection {
    std::mutex mutex;
    int counts[5] = {};
    SecurityStatus statuses[5] = {};
} g_injection;

// Each hit uses up one ordered failure. The calls that ask do so before anything else, so a
// simulated failure changes no state.
bool Injected(testing::SecurityCall call, SecurityStatus* status) {
    std::lock_guard<std::mutex> lock(g_injection.mutex);
    int i = static_cast<int>(call);
    if (g_injection.counts[i] > 0) {
        --g_injection.counts[i];
        *status = g_injection.statuses[i];
        return true;
    }
    return false;
}

std::atomic<const SecurityFunctionTable*> g_override{nullptr};

// Gives null for a null handle, an emptied one or one of another kind; the callers turn that into
// kSecInvalidHandle.
Credential* CredentialOf(const SecHandle* h) {
    if (!h || h->upper != kCredentialTag || h->lower == 0) return nullptr;
    return reinterpret_cast<Credential*>(h->lower);
}
Context* ContextOf(const SecHandle* h) {
    if (!h || h->upper != kContextTag || h->lower == 0) return nullptr;
    return reinterpret_cast<Context*>(h->lower);
}

// Length of the first TLS record in the bytes, or 0 when it is not all there.
size_t CompleteRecord(const uint8_t* p, size_t n) {
    // The length field is big-endian and leaves out the header: 0x01 0x2C means 300, so the record
    // has 305 bytes, and with 200 present the result is 0.
    if (n < kRecordHeader) return 0;
    size_t len = kRecordHeader + ((static_cast<size_t>(p[3]) << 8) | p[4]);
    return len <= n ? len : 0;
}

SecBuffer* FindBuffer(SecBufferDesc* d, uint32_t type) {
    if (!d || !d->buffers) return nullptr;
    for (uint32_t i = 0; i < d->count; ++i)
        if (d->buffers[i].type == type) return &d->buffers[i];
    return nullptr;
}

// A negative answer pauses the handshake with SSL_ERROR_WANT_X509_LOOKUP, which InitializeContext
// translates.
int ClientCertificateCallback(SSL*, X509**, EVP_PKEY**) {
    // No client certificate exists: the server's request surfaces as incomplete credentials.
    return -1;
}

int VersionOf(uint32_t bit) {
    switch (bit) {
        case kSpProtTls1_0Client:
            return TLS1_VERSION;
        case kSpProtTls1_1Client:
            return TLS1_1_VERSION;
        case kSpProtTls1_2Client:
            return TLS1_2_VERSION;
        case kSpProtTls1_3Client:
            return TLS1_3_VERSION;
        default:
            return 0;
    }
}

// Chooses a status from the newest entry in OpenSSL's error queue. The queue belongs to the thread
// and outlives calls, so it must be cleared before the operation, or an old error would be
// reported here. Reasons without a case of their own become kSecIllegalMessage.
SecurityStatus FailureStatus() {
    unsigned long e = ERR_peek_last_error();
    int reason = ERR_GET_REASON(e);
    if (ERR_GET_LIB(e) == ERR_LIB_SSL) {
        switch (reason) {
            case SSL_R_UNSUPPORTED_PROTOCOL:
            case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
            case SSL_R_WRONG_VERSION_NUMBER:
            case SSL_R_NO_PROTOCOLS_AVAILABLE:
            case SSL_R_VERSION_TOO_LOW:
            case SSL_R_VERSION_TOO_HIGH:
                return kSecUnsupportedFunction;
            case SSL_R_NO_SHARED_CIPHER:
            case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
            case SSL_R_WRONG_CIPHER_RETURNED:
                return kSecAlgorithmMismatch;
            case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
                return kSecDecryptFailure;
            default:
                break;
        }
    }
    return kSecIllegalMessage;
}

// The exact framing of a record under the negotiated cipher: header = 5 bytes plus the explicit
// IV or nonce, trailer = the most that tag, MAC and padding add.
bool ComputeStreamSizes(SSL* ssl, StreamSizes* sizes) {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    // There is no cipher before the handshake has chosen one.
    if (!cipher) return false;
    const EVP_CIPHER* evp = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(cipher));
    int version = SSL_version(ssl);
    StreamSizes s;
    s.maximumMessage = SSL3_RT_MAX_PLAIN_LENGTH;
    s.buffers = 4;
    if (version == TLS1_3_VERSION) {
        s.header = kRecordHeader;
        // TLS 1.3 encrypts the real content type as one extra byte, followed by a tag of 16.
        s.trailer = 1 + 16;
        s.blockSize = 16;
    } else if (SSL_CIPHER_is_aead(cipher)) {
        if (!evp) return false;
        int mode = EVP_CIPHER_get_mode(evp);
        // GCM and CCM in TLS 1.2 send 8 bytes of nonce with each record, giving a header of 13.
        // ChaCha20-Poly1305 derives its nonce and stays at 5.
        bool explicitNonce = mode == EVP_CIPH_GCM_MODE || mode == EVP_CIPH_CCM_MODE;
        s.header = kRecordHeader + (explicitNonce ? 8 : 0);
        s.trailer = 16;
        s.blockSize = 16;
    } else {
        if (!evp) return false;
        const EVP_MD* md = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
        if (!md) return false;
        uint32_t block = static_cast<uint32_t>(EVP_CIPHER_get_block_size(evp));
        // TLS 1.0 carries the IV over from the previous record; later versions send it. AES-CBC
        // with SHA-1 under TLS 1.2 has a header of 5 + 16 = 21 and a trailer of at most 20 + 16 =
        // 36.
        uint32_t iv = version >= TLS1_1_VERSION ? static_cast<uint32_t>(EVP_CIPHER_get_iv_length(evp)) : 0;
        s.header = static_cast<uint32_t>(kRecordHeader) + iv;
        s.trailer = static_cast<uint32_t>(EVP_MD_get_size(md)) + block;
        s.blockSize = block;
    }
    *sizes = s;
    return true;
}

// Holds one reference per entry. Entries are not removed, so a context stays for the life of the
// process once remembered.
struct ContextCache {
    std::mutex mutex;
    struct Entry {
        uint32_t protocols, flags;
        SSL_CTX* ctx;
    };
    std::vector<Entry> entries;
};

// Never destroyed: OpenSSL may be cleaned up before static destructors run.
ContextCache& Contexts() {
    static ContextCache* cache = new ContextCache;
    return *cache;
}

// A new reference to the SSL_CTX made for these settings, or null.
SSL_CTX* CachedContext(uint32_t protocols, uint32_t flags) {
    ContextCache& cache = Contexts();
    std::lock_guard<std::mutex> lock(cache.mutex);
    for (auto& e : cache.entries) {
        if (e.protocols == protocols && e.flags == flags) {
            // The reference is taken for the caller, who must free it; the cache keeps its own.
            SSL_CTX_up_ref(e.ctx);
            return e.ctx;
        }
    }
    return nullptr;
}

// Takes a reference for the cache besides the caller's. Two threads that miss together both add an
// entry, and later look-ups use the first.
void RememberContext(uint32_t protocols, uint32_t flags, SSL_CTX* ctx) {
    ContextCache& cache = Contexts();
    std::lock_guard<std::mutex> lock(cache.mutex);
    SSL_CTX_up_ref(ctx);
    cache.entries.push_back({protocols, flags, ctx});
}

// Makes a credential for outgoing connections. Without authData the protocol range is left to the
// system's policy, and OpenSSL verifies the peer.
SecurityStatus AcquireCredentials(const char*, const char* package, uint32_t credentialUse, void*,
                                  void* authData, void*, void*, SecHandle* credential, SecTimeStamp* expiry) {
    SecurityStatus injected;
    if (Injected(testing::SecurityCall::kAcquireCredentials, &injected)) return injected;
    if (!credential) return kSecInvalidHandle;
    if (!package ||
        (std::strcmp(package, kUnifiedSecurityPackageName) != 0 && strcasecmp(package, "Schannel") != 0))
        return kSecPackageNotFound;
    if (!(credentialUse & kSecpkgCredOutbound)) return kSecNoCredentials;  // client side only
    auto* cred = static_cast<const SchannelCredentials*>(authData);
    if (cred && cred->version != kSchannelCredVersion) return kSecUnknownCredentials;
    if (cred && cred->credentialCount != 0) return kSecUnknownCredentials;  // no client certificates here

    ERR_clear_error();
    // The key must cover everything from the caller that shapes the SSL_CTX. A new setting applied
    // below has to join it, or credentials with different wishes would share one context.
    uint32_t protocolsKey = cred ? cred->enabledProtocols : 0;
    uint32_t flagsKey = cred ? cred->flags : 0;
    if (SSL_CTX* shared = CachedContext(protocolsKey, flagsKey)) {
        // Credentials with the same settings share one SSL_CTX (no session cache, no client
        // certificates: nothing of one connection reaches another), which spares the costly setup.
        auto* c = new Credential{shared};
        credential->lower = reinterpret_cast<uintptr_t>(c);
        credential->upper = kCredentialTag;
        if (expiry) *expiry = INT64_MAX;
        return kSecOk;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return kSecInsufficientMemory;
    // The versions asked for, within what the system's policy (already applied to ctx) allows.
    uint32_t protocols = cred ? cred->enabledProtocols : 0;
    int lowest = 0, highest = 0;
    // The bits are listed from oldest to newest, so the first hit is the lowest version and the
    // last one the highest. OpenSSL takes a range: TLS 1.0 and 1.2 give 1.0 to 1.2.
    for (uint32_t bit :
         {kSpProtTls1_0Client, kSpProtTls1_1Client, kSpProtTls1_2Client, kSpProtTls1_3Client}) {
        if (protocols & bit) {
            if (!lowest) lowest = VersionOf(bit);
            highest = VersionOf(bit);
        }
    }
    if (lowest) {
        int policyMin = static_cast<int>(SSL_CTX_get_min_proto_version(ctx));
        int policyMax = static_cast<int>(SSL_CTX_get_max_proto_version(ctx));
        // A policy value of 0 means no limit. That works by itself for the minimum but needs a
        // test for the maximum. Asking for 1.0 to 1.2 under a policy minimum of 1.2 leaves just
        // 1.2; asking for 1.0 to 1.1 leaves nothing and fails.
        int minimum = policyMin > lowest ? policyMin : lowest;
        int maximum = (policyMax != 0 && policyMax < highest) ? policyMax : highest;
        if (minimum > maximum || !SSL_CTX_set_min_proto_version(ctx, minimum) ||
            !SSL_CTX_set_max_proto_version(ctx, maximum)) {
            SSL_CTX_free(ctx);
            return kSecAlgorithmMismatch;
        }
    }
    uint32_t flags = cred ? cred->flags : 0;
    if (flags & kSchCredManualCredValidation) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // the caller checks the chain itself
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_default_verify_paths(ctx);
    }
    // One plaintext piece makes one record: on TLS 1.0 with a block cipher OpenSSL would otherwise
    // put an empty record before each one, which the header, data and trailer layout cannot hold.
    SSL_CTX_set_options(ctx,
                        SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_client_cert_cb(ctx, ClientCertificateCallback);
    // Remembered only after it is fully set up, since from here on other threads may use it.
    RememberContext(protocolsKey, flagsKey, ctx);
    // The credential keeps the reference that SSL_CTX_new gave.
    auto* c = new Credential{ctx};
    credential->lower = reinterpret_cast<uintptr_t>(c);
    credential->upper = kCredentialTag;
    if (expiry) *expiry = INT64_MAX;
    ERR_clear_error();
    return kSecOk;
}

// Emptying the handle makes a second call with it answer kSecInvalidHandle instead of freeing
// twice.
SecurityStatus FreeCredentials(SecHandle* credential) {
    Credential* c = CredentialOf(credential);
    if (!c) return kSecInvalidHandle;
    SSL_CTX_free(c->ctx);  // contexts made from it keep their own reference
    delete c;
    credential->lower = credential->upper = 0;
    return kSecOk;
}

// Moves what OpenSSL wants to send into the caller's token buffer, or drops it when keep is false.
// The token's size is its capacity on entry and the number of bytes to send on return.
SecurityStatus TakeOutput(Context* c, SecBufferDesc* output, bool keep) {
    std::vector<uint8_t>& spill = c->output->spill;
    size_t pending = spill.size();
    SecBuffer* token = FindBuffer(output, kSecBufferToken);
    if (!keep) {
        spill.clear();
        if (token) token->size = 0;
        return kSecOk;
    }
    // Having no token buffer is fine as long as there is nothing to send.
    if (!token) return pending ? kSecInvalidToken : kSecOk;
    // Nothing is cut: a partial flight would be useless to the peer.
    if (pending > token->size || (pending && !token->data)) return kSecBufferTooSmall;
    if (pending) std::memcpy(token->data, spill.data(), pending);
    spill.clear();
    token->size = static_cast<uint32_t>(pending);
    return kSecOk;
}

// Runs one step of the handshake. The first call has an empty context, makes one and produces the
// opening message; each later call feeds in one record. kSecContinueNeeded asks for another
// record, and kSecOk ends the handshake, possibly with last bytes still to send.
SecurityStatus InitializeContext(SecHandle* credential, SecHandle* context, const char* targetName,
                                 uint32_t requirements, uint32_t, uint32_t, SecBufferDesc* input, uint32_t,
                                 SecHandle* newContext, SecBufferDesc* output, uint32_t* attributes,
                                 SecTimeStamp* expiry) {
    SecurityStatus injected;
    if (Injected(testing::SecurityCall::kInitializeSecurityContext, &injected)) return injected;
    Credential* cred = CredentialOf(credential);
    if (!cred) return kSecInvalidHandle;
    if (requirements & kIscReqAllocateMemory) return kSecUnsupportedFunction;  // the caller supplies buffers
    if (attributes)
        *attributes = requirements &
                      (kIscReqReplayDetect | kIscReqSequenceDetect | kIscReqConfidentiality | kIscReqStream);
    if (expiry) *expiry = INT64_MAX;
    ERR_clear_error();

    Context* c = nullptr;
    if (!context || IsEmptyHandle(*context)) {
        if (!newContext) return kSecInvalidHandle;
        c = new Context;
        c->ssl = SSL_new(cred->ctx);
        c->in = BIO_new(DirectMethod());
        c->out = BIO_new(DirectMethod());
        // Until SSL_set_bio the BIOs do not belong to ssl, so each is freed by hand; BIO_free
        // accepts null.
        if (!c->ssl || !c->in || !c->out) {
            if (c->ssl) SSL_free(c->ssl);
            BIO_free(c->in);
            BIO_free(c->out);
            delete c;
            return kSecInsufficientMemory;
        }
        // Fetched before SSL_set_bio passes ownership of both BIOs to ssl.
        c->input = DataOf(c->in);
        c->output = DataOf(c->out);
        SSL_set_bio(c->ssl, c->in, c->out);
        SSL_set_connect_state(c->ssl);
        // Sends the name to the server, so that a host with several certificates can pick the
        // right one.
        if (targetName && *targetName) SSL_set_tlsext_host_name(c->ssl, targetName);
        // The handle is filled before the handshake runs, so even a first step that fails leaves a
        // context for DeleteContext to free.
        newContext->lower = reinterpret_cast<uintptr_t>(c);
        newContext->upper = kContextTag;
    } else {
        c = ContextOf(context);
        if (!c) return kSecInvalidHandle;
        if (c->failed) return kSecInternalError;
        if (c->complete) return kSecUnsupportedFunction;  // no renegotiation
        SecBuffer* in = input && input->buffers && input->count > 0 ? &input->buffers[0] : nullptr;
        if (!in || in->type != kSecBufferToken || !in->data) return kSecIncompleteMessage;
        auto* bytes = static_cast<const uint8_t*>(in->data);
        // OpenSSL gets one whole record at a time. Bytes after it may already belong to the
        // encrypted stream, and once read they could not be given back to the caller.
        size_t record = CompleteRecord(bytes, in->size);
        if (record == 0) return kSecIncompleteMessage;  // nothing consumed
        c->input->in = bytes;
        c->input->inLength = record;
        // Tells the caller what was not used: a record of 305 bytes in 400 leaves 95 as extra, to
        // be passed in again.
        if (record < in->size && input->count > 1) {
            input->buffers[1].type = kSecBufferExtra;
            input->buffers[1].size = static_cast<uint32_t>(in->size - record);
            input->buffers[1].data = const_cast<uint8_t*>(bytes + record);
        }
    }

    int rc = SSL_do_handshake(c->ssl);
    SecurityStatus status;
    if (rc == 1) {
        c->complete = true;
        ComputeStreamSizes(c->ssl, &c->sizes);
        status = kSecOk;
    } else {
        switch (SSL_get_error(c->ssl, rc)) {
            // The record is used up and more is needed from the peer; an answer may be waiting in
            // spill.
            case SSL_ERROR_WANT_READ:
                status = kSecContinueNeeded;
                break;
            case SSL_ERROR_WANT_X509_LOOKUP:
                status = kSecIncompleteCredentials;
                break;
            default:
                status = FailureStatus();
                break;
        }
    }
    if (status < 0) {
        // A broken handshake cannot be resumed, so later calls are refused.
        c->failed = true;
        // The alert that tells the peer why, when the caller asked for it.
        bool extended = (requirements & kIscReqExtendedError) != 0;
        if (extended && TakeOutput(c, output, true) == kSecOk && attributes)
            *attributes |= kIscRetExtendedError;
        // The alert is dropped, and the token size becomes 0 so that the caller sends nothing.
        if (!extended) TakeOutput(c, output, false);
        ERR_clear_error();
        return status;
    }
    // A pause, not a failure: failed stays false, and the caller is told to send nothing.
    if (status == kSecIncompleteCredentials) {
        TakeOutput(c, output, false);
        return status;
    }
    SecurityStatus out = TakeOutput(c, output, true);
    if (out != kSecOk) {
        // The bytes could not be delivered, so the peer would wait for a message that does not
        // arrive.
        c->failed = true;
        return out;
    }
    bool leftover = c->input->inLength != 0;
    // The window points into the caller's buffer, which need not outlive this call.
    c->input->in = nullptr;
    c->input->inLength = 0;
    if (leftover) {  // one record in, everything of it used
        c->failed = true;
        return kSecInternalError;
    }
    return status;
}

// Works for a failed or unfinished context too. The emptied handle makes a second call answer
// kSecInvalidHandle.
SecurityStatus DeleteContext(SecHandle* context) {
    Context* c = ContextOf(context);
    if (!c) return kSecInvalidHandle;
    SSL_free(c->ssl);  // frees both BIOs
    delete c;
    context->lower = context->upper = 0;
    return kSecOk;
}

SecurityStatus QueryAttributes(SecHandle* context, uint32_t attribute, void* buffer) {
    SecurityStatus injected;
    if (Injected(testing::SecurityCall::kQueryContextAttributes, &injected)) return injected;
    Context* c = ContextOf(context);
    if (!c) return kSecInvalidHandle;
    if (!buffer) return kSecInvalidToken;
    // Record sizes depend on the negotiated cipher, so they are refused until the handshake is
    // complete.
    if (attribute == kSecpkgAttrStreamSizes) {
        if (!c->complete || c->sizes.maximumMessage == 0) return kSecInvalidHandle;
        *static_cast<StreamSizes*>(buffer) = c->sizes;
        return kSecOk;
    }
    if (attribute == kSecpkgAttrRemoteCertContext) {
        // The leaf and the chain are borrowed from ssl and must not be freed here.
        X509* leaf = SSL_get0_peer_certificate(c->ssl);
        if (!leaf) return kSecNoCredentials;
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(c->ssl);
        std::vector<void*> list;
        for (int i = 0; chain && i < sk_X509_num(chain); ++i) list.push_back(sk_X509_value(chain, i));
        const CertContext* cert =
            internal::CreateContextFromX509(leaf, list.data(), static_cast<int>(list.size()));
        if (!cert) return kSecInsufficientMemory;
        *static_cast<const CertContext**>(buffer) = cert;
        return kSecOk;
    }
    return kSecUnsupportedFunction;
}

// Encrypts one message in the caller's buffers as a single record: the header buffer receives the
// record header with any nonce or IV, the data buffer the ciphertext in place of the plaintext,
// and the trailer the rest. The caller sends them in that order.
SecurityStatus Encrypt(SecHandle* context, uint32_t, SecBufferDesc* message, uint32_t) {
    SecurityStatus injected;
    if (Injected(testing::SecurityCall::kEncrypt, &injected)) return injected;
    Context* c = ContextOf(context);
    if (!c) return kSecInvalidHandle;
    if (!c->complete || c->failed) return kSecInvalidHandle;
    SecBuffer* header = FindBuffer(message, kSecBufferStreamHeader);
    SecBuffer* data = FindBuffer(message, kSecBufferData);
    SecBuffer* trailer = FindBuffer(message, kSecBufferStreamTrailer);
    if (!header || !data || !trailer || !header->data || !trailer->data || (!data->data && data->size))
        return kSecInvalidToken;
    // More than one record's worth of data would be split by OpenSSL, and the three buffers have
    // room for one header and one trailer.
    if (data->size > c->sizes.maximumMessage || header->size < c->sizes.header) return kSecInvalidToken;
    // An empty message makes no record; zero sizes tell the caller that there is nothing to send.
    if (data->size == 0) {
        header->size = trailer->size = 0;
        return kSecOk;
    }
    ERR_clear_error();
    // Bytes left over from earlier would have to go out before this record, and there is no buffer
    // to report them in.
    if (!c->output->spill.empty()) return kSecInternalError;
    size_t h = c->sizes.header, n = data->size;
    auto* hp = static_cast<uint8_t*>(header->data);
    // In place works only if the buffers touch and the header buffer has exactly the size needed,
    // since the record is written as one run of bytes.
    bool contiguous = hp + header->size == data->data &&
                      static_cast<uint8_t*>(data->data) + n == trailer->data && header->size == h;
    // The record is written straight to where the caller laid out header, data and trailer
    // (OpenSSL has taken the plaintext before it writes the record).
    c->scratch.resize(contiguous ? 0 : h + n + trailer->size);
    c->output->direct = contiguous ? hp : c->scratch.data();
    c->output->directCapacity = h + n + trailer->size;
    c->output->directLength = 0;
    size_t written = 0;
    int rc = SSL_write_ex(c->ssl, data->data, data->size, &written);
    size_t total = c->output->directLength;
    bool spilled = !c->output->spill.empty();
    // The direct buffer belongs to the caller or to scratch, so it is forgotten before any return.
    c->output->direct = nullptr;
    c->output->directCapacity = c->output->directLength = 0;
    c->output->spill.clear();
    // The record must be whole and fit the layout. Under TLS 1.3, 100 bytes of data make 122 in
    // total: header 5, data 100, trailer 17.
    if (rc != 1 || written != data->size || spilled || total < h + n || total - h - n > trailer->size) {
        // The cipher state may have moved on for a record the peer will not see, so later records
        // could not be read.
        c->failed = true;
        ERR_clear_error();
        return kSecInternalError;
    }
    if (!contiguous) {
        std::memcpy(hp, c->scratch.data(), h);
        std::memcpy(data->data, c->scratch.data() + h, n);
        std::memcpy(trailer->data, c->scratch.data() + h + n, total - h - n);
    }
    header->size = static_cast<uint32_t>(h);
    // The trailer may use less than its capacity, as padding varies; the caller must send this
    // size.
    trailer->size = static_cast<uint32_t>(total - h - n);
    return kSecOk;
}

// Decrypts one record in place and rewrites the buffer list as header, data, trailer and extra.
// The first buffer must hold the received bytes from the start of a record. An incomplete record
// changes no state and can be tried again with more bytes.
SecurityStatus Decrypt(SecHandle* context, SecBufferDesc* message, uint32_t, uint32_t* qop) {
    SecurityStatus injected;
    if (Injected(testing::SecurityCall::kDecrypt, &injected)) return injected;
    if (qop) *qop = 0;
    Context* c = ContextOf(context);
    if (!c) return kSecInvalidHandle;
    if (!c->complete || c->failed) return kSecInvalidHandle;
    if (!message || !message->buffers || message->count == 0) return kSecInvalidToken;
    SecBuffer& first = message->buffers[0];
    if (first.type != kSecBufferData || !first.data) return kSecInvalidToken;
    auto* rec = static_cast<uint8_t*>(first.data);
    size_t available = first.size;
    size_t length = CompleteRecord(rec, available);
    if (length == 0) {
        if (message->count > 1) {
            // Says how many bytes are lacking. With 3 present, 2 complete the header; with 200
            // present of a 305-byte record, 105 are lacking. The caller may need a second round,
            // as the length is known only after the header.
            message->buffers[1].type = kSecBufferMissing;
            message->buffers[1].size = static_cast<uint32_t>(
                available < kRecordHeader ? kRecordHeader - available
                                          : kRecordHeader + ((size_t{rec[3]} << 8) | rec[4]) - available);
        }
        return kSecIncompleteMessage;
    }
    uint8_t type = rec[0];
    // This looks at the outer type. TLS 1.3 sends its messages after the handshake as application
    // data, so those pass on to OpenSSL.
    if (type == kContentHandshake || type == kContentChangeCipherSpec) {
        // A handshake after the handshake is the server asking to renegotiate: refused, so that no
        // certificate can come into use without the caller's checks.
        c->failed = true;
        return kSecIllegalMessage;
    }
    if (type != kContentApplicationData && type != kContentAlert) {
        c->failed = true;
        return kSecIllegalMessage;
    }
    ERR_clear_error();
    c->input->in = rec;
    c->input->inLength = length;
    size_t h = c->sizes.header;
    size_t plain = 0;
    SecurityStatus status = kSecOk;
    // The plaintext goes where the ciphertext began, right behind the header, so the caller reads
    // it without moving it. It is shorter than the record, so the room is enough.
    uint8_t* out = rec + h;
    size_t room = length > h ? length - h : 0;
    if (room == 0) {
        // Too short to carry data under this cipher; let OpenSSL judge it into a scratch buffer.
        c->scratch.resize(SSL3_RT_MAX_PLAIN_LENGTH);
        out = c->scratch.data();
        room = c->scratch.size();
    }
    int rc = SSL_read_ex(c->ssl, out, room, &plain);
    if (rc != 1) {
        plain = 0;
        switch (SSL_get_error(c->ssl, rc)) {
            // The record was used but held nothing for the application, as with a TLS 1.3 session
            // ticket; this succeeds with an empty data buffer.
            case SSL_ERROR_WANT_READ:
                status = kSecOk;
                break;  // no data in this record
            case SSL_ERROR_ZERO_RETURN:
                status = kSecContextExpired;
                break;  // close_notify
            default:
                status = FailureStatus();
                break;
        }
    }
    ERR_clear_error();
    // Taken before the window is cleared, as it shows whether OpenSSL left part of the record
    // unread.
    bool leftover = c->input->inLength != 0;
    c->input->in = nullptr;
    c->input->inLength = 0;
    // One record in must be fully dealt with here. Unread input, plaintext that did not fit, bytes
    // OpenSSL wants to send or data in the scratch buffer cannot be reported through the four
    // results, so each ends the session.
    if (status == kSecOk && (leftover || SSL_pending(c->ssl) != 0 || !c->output->spill.empty() ||
                             (out != rec + h && plain != 0))) {
        status = kSecInternalError;
    }
    if (status < 0) {
        c->failed = true;
        return status;
    }
    if (status == kSecContextExpired) {
        // Later calls are refused, but the buffers below are still filled in, so the caller learns
        // of bytes after the closing record.
        c->failed = true;  // the session is over
        plain = 0;
    }
    // The parts add up to the record. With length 122, header 5 and 100 plain bytes the trailer
    // gets 17. A record shorter than the usual header, say 7 bytes where 13 are normal, goes
    // entirely to the header part.
    size_t dataOffset = plain ? h : std::min(h, length);
    SecBuffer result[4];
    result[0] = SecBuffer{static_cast<uint32_t>(dataOffset), kSecBufferStreamHeader, rec};
    result[1] = SecBuffer{static_cast<uint32_t>(plain), kSecBufferData, rec + dataOffset};
    result[2] = SecBuffer{static_cast<uint32_t>(length - dataOffset - plain), kSecBufferStreamTrailer,
                          rec + dataOffset + plain};
    result[3] = available > length
                    ? SecBuffer{static_cast<uint32_t>(available - length), kSecBufferExtra, rec + length}
                    : SecBuffer{0, kSecBufferEmpty, nullptr};
    // A caller with fewer than four buffers gets just the first results; with three, extra bytes
    // go unreported.
    for (uint32_t i = 0; i < message->count && i < 4; ++i) message->buffers[i] = result[i];
    return status;
}

const SecurityFunctionTable kTable = [] {
    SecurityFunctionTable t;
    t.AcquireCredentialsHandle = AcquireCredentials;
    t.FreeCredentialsHandle = FreeCredentials;
    t.InitializeSecurityContext = InitializeContext;
    t.DeleteSecurityContext = DeleteContext;
    t.QueryContextAttributes = QueryAttributes;
    t.EncryptMessage = Encrypt;
    t.DecryptMessage = Decrypt;
    return t;
}();

}  // namespace

// Returns the table of a test when one is set. The table is borrowed, so a pointer fetched earlier
// is not affected by a later change.
const SecurityFunctionTable* InitSecurityInterface() {
    const SecurityFunctionTable* t = g_override.load(std::memory_order_acquire);
    return t ? t : &kTable;
}

namespace testing {
void SetSecurityFunctionTable(const SecurityFunctionTable* table) {
    g_override.store(table, std::memory_order_release);
}
// Makes the next count calls of this kind return status. A new order replaces what is left of the
// old one, and zero cancels it.
void FailNextSecurityCall(SecurityCall call, SecurityStatus status, int count) {
    std::lock_guard<std::mutex> lock(g_injection.mutex);
    g_injection.counts[static_cast<int>(call)] = count;
    g_injection.statuses[static_cast<int>(call)] = status;
}
}  // namespace testing

}  // namespace platform
