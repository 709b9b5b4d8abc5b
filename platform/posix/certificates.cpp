// Certificate services over OpenSSL's X509 code.
#include "platform/certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace platform {

namespace {

// Turns DER bytes into reference-counted certificate contexts, keeps certificates in in-memory
// stores, decodes extension values, and builds and judges trust chains. Contexts are made in
// MakeContext, which takes over one X509 reference and shares the store's data, so a context stays
// usable after its store is closed. GetCertificateChain lets OpenSSL walk the chain, records the
// errors as classes, and leaves the verdict to VerifyChainPolicy, which must be given a chain from
// that call. Failures come back as null or false with the last error set. The cached trust stores
// and the test failure counters are process-wide, each group under its own mutex.
constexpr uint64_t kTicksPerSecond = 10000000ULL;
// Distance between the FileTime epoch (1601) and the Unix epoch (1970). Unix time 0 is therefore
// 11644473600 * 10000000 = 116444736000000000 ticks.
constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;

// The shared body of a store. Handles and contexts hold it through a shared_ptr, so the
// certificates are released when the last of them goes, not when the store handle is closed. The
// mutex guards the vector; hold it while reading or changing the list.
struct StoreData {
    std::mutex mutex;
    std::vector<X509*> certificates;  // each holds one reference
    ~StoreData() {
        for (X509* x : certificates) X509_free(x);
    }
};

// Owns the text and bytes of one extension, while `view` is what callers see and points into the
// two other members. Moving or changing `oid` or `value` after the view is filled would leave it
// dangling.
struct ExtensionData {
    std::string oid;
    std::vector<uint8_t> value;
    CertExtension view;
};

}  // namespace

// The handle is only a pointer to shared data: deleting it drops one share and leaves contexts
// made from the store intact.
struct CertStore {
    std::shared_ptr<StoreData> data;
};

// The private side of a context. The public `context` member is handed out by address and points
// back here through its `impl`, and its encoded bytes point into `der`, so an object must stay
// where it was allocated until the last reference is dropped.
struct CertContextImpl {
    std::atomic<int> references{1};
    X509* x509 = nullptr;
    std::vector<uint8_t> der;
    CertStore ownStore;  // the store the context belongs to
    std::vector<ExtensionData> extensions;
    CertContext context;
    ~CertContextImpl() { X509_free(x509); }
};

namespace {

// Remaining forced failures, indexed by the numeric value of testing::CertCall. A new enumerator
// needs a slot here, or the index runs past the array.
struct Injection {
    std::mutex mutex;
    int counts[7] = {};
} g_injection;

// Uses up one forced failure of the step, if one is left. With a count of 2, the next two calls
// return true and the third returns false.
bool Injected(testing::CertCall call) {
    std::lock_guard<std::mutex> lock(g_injection.mutex);
    int& n = g_injection.counts[static_cast<int>(call)];
    if (n > 0) {
        --n;
        return true;
    }
    return false;
}

// Encodes in two passes: i2d_X509 with a null target gives the length, then the second call writes
// into the buffer. An empty result means the certificate could not be encoded, which MakeContext
// treats as failure.
std::vector<uint8_t> ToDer(X509* x) {
    std::vector<uint8_t> der;
    int n = i2d_X509(x, nullptr);
    if (n <= 0) return der;
    der.resize(static_cast<size_t>(n));
    // i2d_X509 moves the pointer it is given past the written bytes, so it gets a copy and not the
    // vector's own pointer.
    unsigned char* p = der.data();
    i2d_X509(x, &p);
    return der;
}

// Makes a context for x (takes one reference to x) belonging to the given store.
const CertContext* MakeContext(X509* x, std::shared_ptr<StoreData> store) {
    // From here the impl owns x, so the early return below releases it as well. Callers must not
    // free x after a null result.
    auto impl = std::make_unique<CertContextImpl>();
    impl->x509 = x;
    impl->der = ToDer(x);
    if (impl->der.empty()) return nullptr;
    // Without a store the context gets a private one that holds just this certificate. That list
    // needs a reference of its own, because StoreData's destructor frees each entry separately
    // from the impl's reference.
    if (!store) {
        store = std::make_shared<StoreData>();
        X509_up_ref(x);
        store->certificates.push_back(x);
    }
    impl->ownStore.data = std::move(store);
    int count = X509_get_ext_count(x);
    // Sized once before filling, so the elements do not move later. Short strings keep their
    // characters inside the string object, and a later reallocation would break the c_str()
    // pointers taken for the views.
    impl->extensions.resize(static_cast<size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* ext = X509_get_ext(x, i);
        ExtensionData& e = impl->extensions[static_cast<size_t>(i)];
        char oid[128];
        OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(ext), 1);
        e.oid = oid;
        const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
        e.value.assign(ASN1_STRING_get0_data(v), ASN1_STRING_get0_data(v) + ASN1_STRING_length(v));
    }
    // The views are set in a second pass, once the strings and byte vectors have their final
    // contents.
    for (ExtensionData& e : impl->extensions) {
        e.view.oid = e.oid.c_str();
        e.view.critical = false;
        e.view.value.size = static_cast<uint32_t>(e.value.size());
        e.view.value.data = e.value.data();
    }
    for (int i = 0; i < count; ++i)
        impl->extensions[static_cast<size_t>(i)].view.critical =
            X509_EXTENSION_get_critical(X509_get_ext(x, i)) != 0;
    impl->context.encodingType = kX509AsnEncoding;
    impl->context.encoded = impl->der.data();
    impl->context.encodedSize = static_cast<uint32_t>(impl->der.size());
    impl->context.impl = impl.get();
    // Ownership passes to the reference count, which starts at 1 for the caller.
    // FreeCertificateContext deletes the impl when that count runs out.
    return &impl.release()->context;
}

// Borrowed pointer, valid while the context lives. Null stands for a null context or one without
// an impl, and the callers use that as their argument check.
X509* X509Of(const CertContext* c) { return c && c->impl ? c->impl->x509 : nullptr; }

// Whole seconds only, the fraction is cut off. 116444736015000000 ticks give 11644473601 seconds,
// less the epoch offset 1. The subtraction is signed, so moments before 1970 come out negative.
time_t FileTimeToUnix(const FileTime& t) {
    return static_cast<time_t>(static_cast<int64_t>(t.ticks / kTicksPerSecond) - kSecondsFrom1601To1970);
}

// Gives -1 before the validity period, 1 after it and 0 inside. A null `at` makes X509_cmp_time
// use the current time. That function counts an equal moment as earlier, so the exact notBefore
// second is already valid and the exact notAfter second is already expired.
int32_t TimeValidity(X509* x, const time_t* at) {
    if (X509_cmp_time(X509_get0_notBefore(x), const_cast<time_t*>(at)) > 0) return -1;
    if (X509_cmp_time(X509_get0_notAfter(x), const_cast<time_t*>(at)) < 0) return 1;
    return 0;
}

// Returns a length that includes the NUL. Without a buffer it is the size needed; with one it is
// what was written, cut to fit. "CN=ab" needs 6; into 4 bytes it writes "CN=" and a NUL and
// returns 4. An empty text gives 1, which lets callers tell it from the 0 of a failure.
uint32_t CopyText(const std::string& text, char* out, uint32_t size) {
    uint32_t needed = static_cast<uint32_t>(text.size()) + 1;
    if (!out || size == 0) return needed;
    uint32_t n = std::min<uint32_t>(needed - 1, size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return n + 1;
}

}  // namespace

// Accepts exactly one DER certificate that fills the whole input. The bytes are not kept: the
// context holds its own encoding, so the caller may release `der` afterwards.
const CertContext* CreateCertificateContext(uint32_t encoding, const uint8_t* der, uint32_t size) {
    if ((encoding & kX509AsnEncoding) == 0 || !der || size == 0) {
        SetLastError(kCryptInvalidArg);
        return nullptr;
    }
    const unsigned char* p = der;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(size));
    // d2i_X509 moves p to the end of what it parsed. If p stops short of der + size there are
    // extra bytes after the certificate, and the input is refused. X509_free accepts the null of a
    // failed parse.
    if (!x || p != der + size) {
        X509_free(x);
        SetLastError(kCryptBadEncode);
        return nullptr;
    }
    // MakeContext takes over x whether it succeeds or not, so there is nothing to free here.
    const CertContext* c = MakeContext(x, nullptr);
    if (!c) SetLastError(kCryptBadEncode);
    return c;
}

const CertContext* DuplicateCertificateContext(const CertContext* context) {
    // Relaxed order is enough because the caller already holds a reference, so the object cannot
    // disappear during the increment.
    if (context && context->impl) context->impl->references.fetch_add(1, std::memory_order_relaxed);
    return context;
}

bool FreeCertificateContext(const CertContext* context) {
    if (!context || !context->impl) return true;
    // fetch_sub returns the old value, so 1 means this was the last reference. The acquire-release
    // order makes what other threads did before dropping theirs visible to the thread that
    // deletes.
    if (context->impl->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete context->impl;
    return true;
}

// The result points to a member of the context, so it is valid only as long as the context and
// must not be given to CloseStore, which would delete it.
CertStore* GetContextStore(const CertContext* context) {
    return context && context->impl ? &context->impl->ownStore : nullptr;
}

// Decodes the first PEM block in the text. With a null `out` it only reports the size, so callers
// ask once for the size and again for the bytes. `*size` also receives the needed length when the
// buffer is too small and kWinMoreData is set.
bool DecodePemBlock(const char* text, uint32_t length, uint8_t* out, uint32_t* size) {
    if (!text || !size) {
        SetLastError(kCryptInvalidArg);
        return false;
    }
    BIO* bio = BIO_new_mem_buf(text, static_cast<int>(length));
    if (!bio) {
        SetLastError(kCryptOutOfMemory);
        return false;
    }
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long dataLen = 0;
    int ok = PEM_read_bio(bio, &name, &header, &data, &dataLen);
    BIO_free(bio);
    // The label and headers are dropped without being looked at. What kind of data the block holds
    // is for the caller to find out, for instance by passing the bytes to
    // CreateCertificateContext.
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (!ok || dataLen <= 0) {
        OPENSSL_free(data);
        SetLastError(kCryptBadEncode);
        return false;
    }
    bool result = true;
    if (out) {
        if (*size < static_cast<uint32_t>(dataLen)) {
            SetLastError(kWinMoreData);
            result = false;
        } else {
            std::memcpy(out, data, static_cast<size_t>(dataLen));
        }
    }
    *size = static_cast<uint32_t>(dataLen);
    OPENSSL_free(data);
    return result;
}

CertStore* OpenMemoryStore() {
    if (Injected(testing::CertCall::kOpenStore)) {
        SetLastError(kCryptOutOfMemory);
        return nullptr;
    }
    auto* s = new CertStore;
    s->data = std::make_shared<StoreData>();
    return s;
}

bool CloseStore(CertStore* store, uint32_t) {
    // A context's own store is not a handle the caller opened; it lives with the context.
    delete store;
    return true;
}

// The store takes its own reference, so the caller keeps and still has to free `context`. When
// `added` is given it receives a separate context tied to this store, which must be freed too.
bool AddCertificateToStore(CertStore* store, const CertContext* context, uint32_t disposition,
                           const CertContext** added) {
    if (added) *added = nullptr;
    if (!store || !store->data || !X509Of(context)) {
        SetLastError(kCryptInvalidArg);
        return false;
    }
    if (Injected(testing::CertCall::kAddToStore)) {
        SetLastError(kCryptOutOfMemory);
        return false;
    }
    X509* x = X509Of(context);
    {
        std::lock_guard<std::mutex> lock(store->data->mutex);
        auto& list = store->data->certificates;
        bool replaced = false;
        // An equal certificate is swapped for x only with kStoreAddReplaceExisting. With another
        // disposition the loop stops, `replaced` stays false and x is appended as a further entry.
        for (X509*& existing : list) {
            if (X509_cmp(existing, x) == 0) {
                if (disposition != kStoreAddReplaceExisting) break;
                // The new reference is taken before the old one is dropped, since `existing` and x
                // may be the same object.
                X509_up_ref(x);
                X509_free(existing);
                existing = x;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            X509_up_ref(x);
            list.push_back(x);
        }
    }
    if (added) {
        // MakeContext consumes a reference, and this one is apart from the reference the list
        // took. The lock is already released here; MakeContext does not touch the list of a store
        // it is given.
        X509_up_ref(x);
        *added = MakeContext(x, store->data);
    }
    return true;
}

const CertContext* FindCertificateInStore(CertStore* store, uint32_t, uint32_t findType,
                                          const CertContext* match, const CertContext* previous) {
    // `previous` is released on every path, including failures, so the caller must not use or free
    // it again.
    FreeCertificateContext(previous);
    if (!store || !store->data || findType != kFindExisting || !X509Of(match)) {
        SetLastError(kCryptNotFound);
        return nullptr;
    }
    // Held until the function returns, so x cannot be replaced and freed before its reference is
    // taken. Calling MakeContext under it cannot deadlock, as it does not lock the store.
    std::lock_guard<std::mutex> lock(store->data->mutex);
    for (X509* x : store->data->certificates) {
        // Same DER, not merely the same issuer and serial number.
        if (X509_cmp(x, X509Of(match)) == 0) {
            X509_up_ref(x);
            return MakeContext(x, store->data);
        }
    }
    SetLastError(kCryptNotFound);
    return nullptr;
}

// Finds the first certificate whose subject name equals the subject's issuer name, then runs the
// checks asked for in `*flags`. A failed check does not make the call fail: on return `*flags`
// holds the checks that did not pass. Asking for signature and time on an expired but correctly
// signed subject leaves just kStoreTimeValidityFlag. `previous` is released in every case.
const CertContext* GetIssuerFromStore(CertStore* store, const CertContext* subject,
                                      const CertContext* previous, uint32_t* flags) {
    FreeCertificateContext(previous);
    X509* s = X509Of(subject);
    if (!store || !store->data || !s) {
        SetLastError(kCryptInvalidArg);
        return nullptr;
    }
    uint32_t checks = flags ? *flags : 0;
    // Equal subject and issuer names end the search with kCryptSelfSigned, which tells a caller
    // climbing the chain that it is at the top and not that an issuer is absent. `*flags` stays as
    // it was.
    if (X509_NAME_cmp(X509_get_subject_name(s), X509_get_issuer_name(s)) == 0) {
        SetLastError(kCryptSelfSigned);
        return nullptr;
    }
    X509* issuer = nullptr;
    {
        std::lock_guard<std::mutex> lock(store->data->mutex);
        for (X509* x : store->data->certificates) {
            if (X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(s)) == 0) {
                issuer = x;
                // Taken inside the lock so that the issuer survives a change of the store during
                // the checks below. MakeContext takes over this reference at the end.
                X509_up_ref(x);
                break;
            }
        }
    }
    if (!issuer) {
        SetLastError(kCryptNotFound);
        return nullptr;
    }
    uint32_t failed = 0;
    if (checks & kStoreSignatureFlag) {
        EVP_PKEY* key = X509_get0_pubkey(issuer);
        if (!key || X509_verify(s, key) != 1) failed |= kStoreSignatureFlag;
    }
    if (checks & kStoreTimeValidityFlag) {
        // The subject's validity at the current time, as the system call checks it.
        if (TimeValidity(s, nullptr) != 0) failed |= kStoreTimeValidityFlag;
    }
    if (flags) *flags = failed;
    return MakeContext(issuer, store->data);
}

// Works in 100-nanosecond ticks: one second after the Unix epoch is 10000000 + 116444736000000000
// = 116444736010000000. This is the reverse of FileTimeToUnix.
FileTime CurrentFileTime() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    int64_t ticks100 = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
    return FileTime{
        static_cast<uint64_t>(ticks100 + kSecondsFrom1601To1970 * static_cast<int64_t>(kTicksPerSecond))};
}

// A null `time` means now. The result is -1 too early, 0 valid and 1 expired; a context without a
// certificate also gives 0, so callers should check the context first.
int32_t VerifyTimeValidity(const FileTime* time, const CertContext* context) {
    X509* x = X509Of(context);
    if (!x) return 0;
    if (!time) return TimeValidity(x, nullptr);
    time_t at = FileTimeToUnix(*time);
    return TimeValidity(x, &at);
}

// Writes the whole subject name, or the issuer name with kIssuerFlag, following CopyText's rules
// for length and truncation. Failure returns 0 and still leaves an empty string in the buffer,
// while an empty name returns 1.
uint32_t NameToText(const CertContext* context, uint32_t which, uint32_t, char* out, uint32_t size) {
    X509* x = X509Of(context);
    if (!x || Injected(testing::CertCall::kNameToText)) {
        if (out && size) out[0] = '\0';
        SetLastError(kCryptInvalidArg);
        return 0;
    }
    const X509_NAME* name = (which & kIssuerFlag) ? X509_get_issuer_name(x) : X509_get_subject_name(x);
    BIO* bio = BIO_new(BIO_s_mem());
    std::string text;
    if (bio) {
        // Most specific part first, ", " between parts, UTF-8 values.
        unsigned long flags =
            ((XN_FLAG_RFC2253 & ~XN_FLAG_SEP_MASK) | XN_FLAG_SEP_CPLUS_SPC) & ~ASN1_STRFLGS_ESC_MSB;
        X509_NAME_print_ex(bio, name, 0, flags);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        if (n > 0) text.assign(data, static_cast<size_t>(n));
        BIO_free(bio);
    }
    return CopyText(text, out, size);
}

// Looks up one attribute of the subject or issuer name by its dotted OID and returns its first
// occurrence as UTF-8. An absent attribute, another `type` or a bad OID gives an empty text with
// return value 1, so success must be judged by more than a nonzero result.
uint32_t GetNameText(const CertContext* context, uint32_t type, uint32_t flags, const char* attributeOid,
                     char* out, uint32_t size) {
    X509* x = X509Of(context);
    std::string text;
    if (x && type == kNameAttrType && attributeOid) {
        const X509_NAME* name = (flags & kIssuerFlag) ? X509_get_issuer_name(x) : X509_get_subject_name(x);
        ASN1_OBJECT* obj = OBJ_txt2obj(attributeOid, 1);
        // Starting at -1 searches from the first entry. The 1 passed to OBJ_txt2obj above admits
        // dotted numbers only, not attribute names.
        int index = obj ? X509_NAME_get_index_by_OBJ(name, obj, -1) : -1;
        ASN1_OBJECT_free(obj);
        if (index >= 0) {
            ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
            unsigned char* utf8 = nullptr;
            // Converts from whichever string type the certificate uses and allocates the result,
            // which is freed below. On failure `utf8` is still null, and OPENSSL_free accepts
            // that.
            int n = ASN1_STRING_to_UTF8(&utf8, value);
            if (n > 0) {
                text.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
                // A value with a NUL inside would read as a shorter name: it is no name at all.
                if (text.find('\0') != std::string::npos) text.clear();
            }
            OPENSSL_free(utf8);
        }
    }
    return CopyText(text, out, size);
}

// Gives the key identifier, preferring the one stored in the certificate. With a null `out` only
// `*size` is set; a buffer that is too small gets the needed size, kWinMoreData and no bytes.
bool GetContextProperty(const CertContext* context, uint32_t property, uint8_t* out, uint32_t* size) {
    X509* x = X509Of(context);
    if (!x || !size || property != kKeyIdentifierProperty) {
        SetLastError(kCryptNotFound);
        return false;
    }
    std::vector<uint8_t> id;
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x);
    if (ski) {
        id.assign(ASN1_STRING_get0_data(ski), ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski));
    } else {
        // Without the extension the identifier is the SHA-1 of the public key bits.
        const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
        if (!bits) {
            SetLastError(kCryptNotFound);
            return false;
        }
        id.resize(SHA_DIGEST_LENGTH);
        SHA1(ASN1_STRING_get0_data(bits), static_cast<size_t>(ASN1_STRING_length(bits)), id.data());
    }
    if (out) {
        if (*size < id.size()) {
            *size = static_cast<uint32_t>(id.size());
            SetLastError(kWinMoreData);
            return false;
        }
        std::memcpy(out, id.data(), id.size());
    }
    *size = static_cast<uint32_t>(id.size());
    return true;
}

// The blob points into the certificate and is not a copy, so it must not be used after the context
// is freed. An empty blob means there was no key to give.
Blob GetPublicKeyBits(const CertContext* context) {
    X509* x = X509Of(context);
    const ASN1_BIT_STRING* bits = x ? X509_get0_pubkey_bitstr(x) : nullptr;
    if (!bits) return {};
    return Blob{static_cast<uint32_t>(ASN1_STRING_length(bits)), ASN1_STRING_get0_data(bits)};
}

// Compares the dotted OID text and returns the first match. The view belongs to the context and
// lives as long as it does.
const CertExtension* FindExtension(const char* oid, const CertContext* context) {
    if (!oid || !context || !context->impl) return nullptr;
    for (const ExtensionData& e : context->impl->extensions)
        if (e.oid == oid) return &e.view;
    return nullptr;
}

// Releases blocks from DecodeObject. They come from calloc, so the two must change together.
void FreeLocal(void* block) { std::free(block); }

namespace {
// Room for `length` address bytes in a block that also holds UTF-16 names: rounded up, so that a
// name placed after an address of odd length stays aligned for char16_t.
size_t AlignedForText(int length) {
    const size_t n = static_cast<size_t>(length);
    return (n + alignof(char16_t) - 1) / alignof(char16_t) * alignof(char16_t);
}
}  // namespace

// Decodes one extension value into a single zeroed block whose pointers lead into the block
// itself, so one FreeLocal releases everything and a plain byte copy to another address would
// still point into the old block. The allocation flag is required, as there is no mode for a
// caller's buffer. After the argument check `*out` is null unless decoding succeeds. In each
// branch, bytes left over after the parsed value make the input invalid.
bool DecodeObject(uint32_t encoding, DecodeType type, const uint8_t* data, uint32_t size, uint32_t flags,
                  void** out, uint32_t* outSize) {
    if (!out || (encoding & kX509AsnEncoding) == 0 || !data || !(flags & kDecodeAllocFlag)) {
        SetLastError(kCryptInvalidArg);
        return false;
    }
    *out = nullptr;
    if (Injected(testing::CertCall::kDecodeObject)) {
        SetLastError(kCryptBadEncode);
        return false;
    }
    const unsigned char* p = data;
    if (type == DecodeType::kAltName) {
        GENERAL_NAMES* names = d2i_GENERAL_NAMES(nullptr, &p, static_cast<long>(size));
        if (!names || p != data + size) {
            GENERAL_NAMES_free(names);
            SetLastError(kCryptBadEncode);
            return false;
        }
        // One block: the header, the entries, then the texts and addresses they point at.
        int count = sk_GENERAL_NAME_num(names);
        // This pass must count the same bytes that the second loop uses up through `tail`. The DNS
        // name "a.com" takes 2 * (5 + 1) = 12 bytes and a 4-byte address takes 4; a change to one
        // loop needs the same change in the other.
        size_t bytes = sizeof(AltNameInfo) + sizeof(AltNameEntry) * static_cast<size_t>(count);
        for (int i = 0; i < count; ++i) {
            const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
            if (g->type == GEN_DNS)
                bytes += sizeof(char16_t) * (static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)) + 1);
            if (g->type == GEN_IPADD) bytes += AlignedForText(ASN1_STRING_length(g->d.iPAddress));
        }
        auto* block = static_cast<uint8_t*>(std::calloc(1, bytes));
        if (!block) {
            GENERAL_NAMES_free(names);
            SetLastError(kCryptOutOfMemory);
            return false;
        }
        auto* info = reinterpret_cast<AltNameInfo*>(block);
        info->entries = reinterpret_cast<AltNameEntry*>(block + sizeof(AltNameInfo));
        uint8_t* tail = block + sizeof(AltNameInfo) + sizeof(AltNameEntry) * static_cast<size_t>(count);
        uint32_t n = 0;
        for (int i = 0; i < count; ++i) {
            const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
            AltNameEntry& e = info->entries[n];
            if (g->type == GEN_DNS) {
                // IA5 text: one unit per byte; an embedded NUL is kept so the caller sees it.
                int len = ASN1_STRING_length(g->d.dNSName);
                const unsigned char* s = ASN1_STRING_get0_data(g->d.dNSName);
                auto* w = reinterpret_cast<char16_t*>(tail);
                for (int k = 0; k < len; ++k) w[k] = s[k];
                w[len] = u'\0';
                tail += sizeof(char16_t) * (static_cast<size_t>(len) + 1);
                e.choice = kAltNameDns;
                e.dnsName = w;
                e.dnsLength = static_cast<uint32_t>(len);
                ++n;
            } else if (g->type == GEN_IPADD) {
                int len = ASN1_STRING_length(g->d.iPAddress);
                std::memcpy(tail, ASN1_STRING_get0_data(g->d.iPAddress), static_cast<size_t>(len));
                e.choice = kAltNameIpAddress;
                e.ipAddress = Blob{static_cast<uint32_t>(len), tail};
                tail += AlignedForText(len);
                ++n;
            } else {
                // Only the kind is recorded; the zeroed block leaves the entry's other fields
                // empty. A URI has type 6 in OpenSSL and becomes 7. Keeping such entries lets the
                // caller see that the certificate has names of other kinds.
                e.choice =
                    static_cast<uint32_t>(g->type + 1);  // the other kinds, numbered as the system does
                ++n;
            }
        }
        info->count = n;
        GENERAL_NAMES_free(names);
        *out = block;
        if (outSize) *outSize = static_cast<uint32_t>(bytes);
        return true;
    }
    if (type == DecodeType::kAuthorityKeyId) {
        AUTHORITY_KEYID* aki = d2i_AUTHORITY_KEYID(nullptr, &p, static_cast<long>(size));
        if (!aki || p != data + size) {
            AUTHORITY_KEYID_free(aki);
            SetLastError(kCryptBadEncode);
            return false;
        }
        // The key identifier is optional in this extension. Without one, `keyId` stays an empty
        // blob and the call still succeeds.
        size_t idLen = aki->keyid ? static_cast<size_t>(ASN1_STRING_length(aki->keyid)) : 0;
        auto* block = static_cast<uint8_t*>(std::calloc(1, sizeof(AuthorityKeyIdInfo) + idLen));
        if (!block) {
            AUTHORITY_KEYID_free(aki);
            SetLastError(kCryptOutOfMemory);
            return false;
        }
        auto* info = reinterpret_cast<AuthorityKeyIdInfo*>(block);
        if (idLen) {
            std::memcpy(block + sizeof(AuthorityKeyIdInfo), ASN1_STRING_get0_data(aki->keyid), idLen);
            info->keyId = Blob{static_cast<uint32_t>(idLen), block + sizeof(AuthorityKeyIdInfo)};
        }
        AUTHORITY_KEYID_free(aki);
        *out = block;
        if (outSize) *outSize = static_cast<uint32_t>(sizeof(AuthorityKeyIdInfo) + idLen);
        return true;
    }
    if (type == DecodeType::kBasicConstraints) {
        BASIC_CONSTRAINTS* bc = d2i_BASIC_CONSTRAINTS(nullptr, &p, static_cast<long>(size));
        int64_t pathLength = 0;
        // The path length must fit the 32-bit field of the result. Negative or larger values are
        // refused rather than cut, since a cut value could pass for a different limit.
        if (!bc || p != data + size ||
            (bc->pathlen && (ASN1_INTEGER_get_int64(&pathLength, bc->pathlen) != 1 || pathLength < 0 ||
                             pathLength > UINT32_MAX))) {
            BASIC_CONSTRAINTS_free(bc);
            SetLastError(kCryptBadEncode);
            return false;
        }
        auto* info = static_cast<BasicConstraintsInfo*>(std::calloc(1, sizeof(BasicConstraintsInfo)));
        if (!info) {
            BASIC_CONSTRAINTS_free(bc);
            SetLastError(kCryptOutOfMemory);
            return false;
        }
        info->isCa = bc->ca != 0;
        // Separates "no limit" from a limit of 0: when the field is absent, `pathLength` is 0 in
        // both cases and only this flag tells them apart.
        info->hasPathLength = bc->pathlen != nullptr;
        info->pathLength = static_cast<uint32_t>(pathLength);
        BASIC_CONSTRAINTS_free(bc);
        *out = info;
        if (outSize) *outSize = static_cast<uint32_t>(sizeof(BasicConstraintsInfo));
        return true;
    }
    if (type == DecodeType::kKeyUsage) {
        ASN1_BIT_STRING* bits = d2i_ASN1_BIT_STRING(nullptr, &p, static_cast<long>(size));
        if (!bits || p != data + size) {
            ASN1_BIT_STRING_free(bits);
            SetLastError(kCryptBadEncode);
            return false;
        }
        size_t n = static_cast<size_t>(ASN1_STRING_length(bits));
        auto* block = static_cast<uint8_t*>(std::calloc(1, sizeof(KeyUsageInfo) + n));
        if (!block) {
            ASN1_BIT_STRING_free(bits);
            SetLastError(kCryptOutOfMemory);
            return false;
        }
        auto* info = reinterpret_cast<KeyUsageInfo*>(block);
        if (n) std::memcpy(block + sizeof(KeyUsageInfo), ASN1_STRING_get0_data(bits), n);
        info->bits = Blob{static_cast<uint32_t>(n), block + sizeof(KeyUsageInfo)};
        // OpenSSL keeps the number of unused trailing bits in the low three bits of the flags,
        // meaningful only when ASN1_STRING_FLAG_BITS_LEFT is set. The DER value 03 02 05 A0 gives
        // the one byte A0 and 5 unused bits.
        info->unusedBits =
            (bits->flags & ASN1_STRING_FLAG_BITS_LEFT) ? static_cast<uint32_t>(bits->flags & 7) : 0;
        ASN1_BIT_STRING_free(bits);
        *out = block;
        if (outSize) *outSize = static_cast<uint32_t>(sizeof(KeyUsageInfo) + n);
        return true;
    }
    if (type == DecodeType::kEnhancedKeyUsage) {
        EXTENDED_KEY_USAGE* usages = d2i_EXTENDED_KEY_USAGE(nullptr, &p, static_cast<long>(size));
        if (!usages || p != data + size) {
            EXTENDED_KEY_USAGE_free(usages);
            SetLastError(kCryptBadEncode);
            return false;
        }
        // One block: the header, the pointers, then the dotted texts they point at.
        int count = sk_ASN1_OBJECT_num(usages);
        std::vector<std::string> texts;
        for (int i = 0; i < count; ++i) {
            char oid[128];
            int len = OBJ_obj2txt(oid, sizeof oid, sk_ASN1_OBJECT_value(usages, i), 1);
            // OBJ_obj2txt returns the full length even when the text did not fit, so 128 or more
            // means it was cut. Stopping here leaves fewer texts than `count`, and the comparison
            // below turns that into a decoding error instead of a shortened list.
            if (len <= 0 || len >= static_cast<int>(sizeof oid)) break;
            texts.emplace_back(oid, static_cast<size_t>(len));
        }
        EXTENDED_KEY_USAGE_free(usages);
        if (texts.size() != static_cast<size_t>(count)) {
            SetLastError(kCryptBadEncode);
            return false;
        }
        // Header, one pointer per usage, then the texts with their NULs. "1.3.6.1.5.5.7.3.1" takes
        // 17 + 1 = 18 bytes.
        size_t bytes = sizeof(EnhancedKeyUsageInfo) + sizeof(const char*) * texts.size();
        for (const std::string& t : texts) bytes += t.size() + 1;
        auto* block = static_cast<uint8_t*>(std::calloc(1, bytes));
        if (!block) {
            SetLastError(kCryptOutOfMemory);
            return false;
        }
        auto* info = reinterpret_cast<EnhancedKeyUsageInfo*>(block);
        auto** oids = reinterpret_cast<const char**>(block + sizeof(EnhancedKeyUsageInfo));
        char* tail = reinterpret_cast<char*>(oids + texts.size());
        for (size_t i = 0; i < texts.size(); ++i) {
            std::memcpy(tail, texts[i].c_str(), texts[i].size() + 1);
            oids[i] = tail;
            tail += texts[i].size() + 1;
        }
        info->count = static_cast<uint32_t>(texts.size());
        info->oids = oids;
        *out = block;
        if (outSize) *outSize = static_cast<uint32_t>(bytes);
        return true;
    }
    SetLastError(kCryptInvalidArg);
    return false;
}

// ---- chains ----

namespace {

// Error bits of a chain or element.
constexpr uint32_t kErrTime = 0x1;
// The classes are separate bits, so an element or chain can carry several at once: 0x1 and 0x20
// together are 0x21.
constexpr uint32_t kErrSignature = 0x8;
constexpr uint32_t kErrUntrustedRoot = 0x20;
constexpr uint32_t kErrUsage = 0x10;
constexpr uint32_t kErrPartial = 0x10000;
constexpr uint32_t kErrBasicConstraints = 0x400;
constexpr uint32_t kErrOther = 0x80000000;

// Maps an OpenSSL verification error to exactly one class bit, which VerifyChainPolicy relies on
// when it switches on the value. Codes not listed, such as a key too small for the security level,
// become kErrOther and end as kCertInvalidPolicy.
uint32_t ClassOf(int error) {
    switch (error) {
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
            return kErrTime;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
            return kErrSignature;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
            return kErrUntrustedRoot;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return kErrPartial;
        case X509_V_ERR_INVALID_PURPOSE:
        case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
            return kErrUsage;
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_PATH_LENGTH_EXCEEDED:
            return kErrBasicConstraints;
        default:
            return kErrOther;
    }
}

// All that a returned chain needs in one allocation. Callers hold the address of `context`, which
// is cast back to ChainData, so it must stay the first member. The structures point at each other
// inside the object, so it must not be copied or moved once linked.
struct ChainData {
    ChainContext context;
    SimpleChain simple;
    std::vector<ChainElement> elements;
    std::vector<ChainElement*> elementPointers;
    SimpleChain* simplePointer = nullptr;
    uint32_t firstError = 0;  // class of the first error met, in the order OpenSSL met them
    // The errors once more with the time class left out, so that a policy ignoring validity dates
    // can still find another error that came after an expiry.
    uint32_t errorsWithoutTime = 0;
    uint32_t firstErrorWithoutTime = 0;
};

// Filled by RecordCallback during one verification. It lives on the stack of GetCertificateChain
// and is reached through the ex-data slot of the OpenSSL context.
struct VerifyRecord {
    ChainData* data;
    std::vector<std::pair<int, uint32_t>> errors;  // depth, class
};

// Slot number for attaching a VerifyRecord to an X509_STORE_CTX, reserved once per process. A
// value still at -1 means the reservation failed, and no chain is built then.
int g_recordIndex = -1;
std::once_flag g_recordIndexOnce;

// Since it returns 1 even for errors, X509_verify_cert can report success for a chain with faults.
// The recorded list, not that return code, holds the outcome.
int RecordCallback(int ok, X509_STORE_CTX* ctx) {
    if (!ok) {
        auto* r = static_cast<VerifyRecord*>(X509_STORE_CTX_get_ex_data(ctx, g_recordIndex));
        if (r)
            r->errors.emplace_back(X509_STORE_CTX_get_error_depth(ctx),
                                   ClassOf(X509_STORE_CTX_get_error(ctx)));
    }
    return 1;  // go on: the whole chain is built, the policy decides afterwards
}

// Trust stores loaded on first use and then kept. The cache holds one reference to each, and
// EngineStore hands out another.
struct Engines {
    std::mutex mutex;
    X509_STORE* user = nullptr;
    X509_STORE* machine = nullptr;  // both kept to the end: OpenSSL may be cleaned up first at exit
} g_engines;

// Returns a store with a reference that the caller must release with X509_STORE_free. The lock is
// held while loading, so two threads cannot fill the same slot. Later changes to the environment
// variables have no effect on a store already cached.
X509_STORE* EngineStore(ChainEngine engine) {
    std::lock_guard<std::mutex> lock(g_engines.mutex);
    X509_STORE*& slot = engine == ChainEngine::kCurrentUser ? g_engines.user : g_engines.machine;
    if (slot) {
        X509_STORE_up_ref(slot);
        return slot;
    }
    X509_STORE* s = X509_STORE_new();
    if (!s) return nullptr;
    if (engine == ChainEngine::kCurrentUser) {
        // The user's trust: OpenSSL's default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR.
        X509_STORE_set_default_paths(s);
    } else {
        // The machine's trust: the system bundle alone, whatever the environment says.
        X509_STORE_load_file(s, X509_get_default_cert_file());
        X509_STORE_load_path(s, X509_get_default_cert_dir());
    }
    // Default files or folders that do not exist leave entries in OpenSSL's error queue. They are
    // normal here and are removed so that later code on this thread does not take them for its
    // own.
    ERR_clear_error();
    slot = s;
    X509_STORE_up_ref(s);
    return s;
}

}  // namespace

TrustLocations GetUserTrustLocations() {
    // The variable names come from OpenSSL itself, read as its default paths read them.
    auto read = [](const char* name) {
        // secure_getenv gives null in a process running with raised privileges, so the variables
        // count as unset there. Unset and empty variables both come back as an empty string.
        const char* value = name != nullptr ? secure_getenv(name) : nullptr;
        return std::string(value != nullptr ? value : "");
    };
    return TrustLocations{read(X509_get_default_cert_file_env()), read(X509_get_default_cert_dir_env())};
}

// Returns true whenever a chain could be produced, even a faulty one: the faults are in the error
// bits, and the caller must go on to VerifyChainPolicy for a verdict. False means bad arguments or
// an internal failure. The result is freed with FreeCertificateChain.
bool GetCertificateChain(ChainEngine engine, const CertContext* context, const FileTime* time,
                         CertStore* additional, const ChainParameters* parameters, uint32_t,
                         const ChainContext** chain) {
    if (chain) *chain = nullptr;
    X509* leaf = X509Of(context);
    if (!leaf || !chain) {
        SetLastError(kCryptInvalidArg);
        return false;
    }
    if (Injected(engine == ChainEngine::kCurrentUser ? testing::CertCall::kGetCertificateChainCurrentUser
                                                     : testing::CertCall::kGetCertificateChainLocalMachine)) {
        SetLastError(kCryptOutOfMemory);
        return false;
    }
    std::call_once(g_recordIndexOnce, [] {
        g_recordIndex = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    });
    X509_STORE* store = EngineStore(engine);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (!store || !untrusted || !ctx || g_recordIndex < 0) {
        // Any of the three may be null here; the OpenSSL free functions accept that, so a partial
        // set-up needs no separate cases.
        X509_STORE_free(store);
        sk_X509_free(untrusted);
        X509_STORE_CTX_free(ctx);
        SetLastError(kCryptOutOfMemory);
        return false;
    }
    // This share keeps the certificates alive even if the store handle is closed elsewhere during
    // the call.
    std::shared_ptr<StoreData> extra = additional ? additional->data : nullptr;
    std::unique_lock<std::mutex> extraLock;
    if (extra) {
        extraLock = std::unique_lock<std::mutex>(extra->mutex);
        // The stack borrows these certificates without taking references. The lock is therefore
        // kept until verification is over, as AddCertificateToStore could otherwise replace and
        // free one in use.
        for (X509* x : extra->certificates) sk_X509_push(untrusted, x);
    }
    auto data = std::make_unique<ChainData>();
    VerifyRecord record{data.get(), {}};
    bool ok = X509_STORE_CTX_init(ctx, store, leaf, untrusted) == 1;
    if (ok) {
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
        // The requested usages: the server-authentication purposes, any of them (OpenSSL's
        // SSL-server purpose accepts exactly serverAuth and the two server-gated purposes).
        bool serverUsage = false;
        if (parameters && parameters->requestedUsage.count > 0) {
            for (uint32_t i = 0; i < parameters->requestedUsage.count; ++i)
                if (std::strcmp(parameters->requestedUsage.oids[i], "1.3.6.1.5.5.7.3.1") == 0)
                    serverUsage = true;
        }
        if (serverUsage) X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
        X509_VERIFY_PARAM_set_auth_level(param, 2);  // 112-bit keys and signatures at least
        // Without an explicit time OpenSSL checks validity against the current clock.
        if (time) X509_VERIFY_PARAM_set_time(param, FileTimeToUnix(*time));
        X509_STORE_CTX_set_verify_cb(ctx, RecordCallback);
        X509_STORE_CTX_set_ex_data(ctx, g_recordIndex, &record);
        int rc = X509_verify_cert(ctx);
        // A negative code is an internal failure, such as lack of memory, and not a statement
        // about the certificate, so no chain is returned.
        if (rc < 0) ok = false;
        // A failure that did not pass through the callback would leave the list empty and look
        // like success. It is recorded against the leaf instead.
        if (ok && rc == 0 && record.errors.empty())
            record.errors.emplace_back(0, ClassOf(X509_STORE_CTX_get_error(ctx)));
    }
    // get1 gives references of its own, so the built chain survives the release of the context.
    // The order below matters: the context refers to `untrusted`, and the stack refers to
    // certificates guarded by the lock, so they go in that order.
    STACK_OF(X509)* built = ok ? X509_STORE_CTX_get1_chain(ctx) : nullptr;
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    if (extraLock.owns_lock()) extraLock.unlock();
    X509_STORE_free(store);
    if (!ok) {
        sk_X509_pop_free(built, X509_free);
        SetLastError(kCryptOutOfMemory);
        return false;
    }
    // Elements: the built chain, leaf first; without one, the leaf alone.
    if (!built) {
        built = sk_X509_new_null();
        X509_up_ref(leaf);
        sk_X509_push(built, leaf);
    }
    int n = sk_X509_num(built);
    data->elements.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        X509* x = sk_X509_value(built, i);
        // MakeContext takes this reference, while the one held by `built` is dropped after the
        // loop. With a null `extra` each element gets a private store.
        X509_up_ref(x);
        data->elements[static_cast<size_t>(i)].certificate = MakeContext(x, extra);
    }
    sk_X509_pop_free(built, X509_free);
    // Spreads the errors over elements and chain, keeping the first class in OpenSSL's order. For
    // (0, time) and (2, untrusted root), the chain gets 0x21, `firstError` is 0x1 and
    // `firstErrorWithoutTime` is 0x20. A depth outside the chain still counts for the chain as a
    // whole.
    for (auto& [depth, cls] : record.errors) {
        if (depth >= 0 && depth < n) data->elements[static_cast<size_t>(depth)].errorStatus |= cls;
        data->context.errorStatus |= cls;
        if (!data->firstError) data->firstError = cls;
        if (cls != kErrTime) {
            data->errorsWithoutTime |= cls;
            if (!data->firstErrorWithoutTime) data->firstErrorWithoutTime = cls;
        }
    }
    // Addresses are taken only now that `elements` has its final size; growing it later would
    // invalidate them.
    for (auto& e : data->elements) data->elementPointers.push_back(&e);
    data->simple.elementCount = static_cast<uint32_t>(n);
    data->simple.elements = data->elementPointers.data();
    data->simplePointer = &data->simple;
    data->context.chainCount = 1;
    data->context.chains = &data->simplePointer;
    *chain = &data.release()->context;
    return true;
}

// Accepts only chains from GetCertificateChain. Element contexts are released with the chain, so a
// caller who wants to keep one must duplicate it first.
void FreeCertificateChain(const ChainContext* chain) {
    if (!chain) return;
    auto* data =
        reinterpret_cast<ChainData*>(const_cast<ChainContext*>(chain));  // context is the first member
    for (auto& e : data->elements) FreeCertificateContext(e.certificate);
    delete data;
}

// Turns the recorded errors into one result. The return value says only that the policy was
// evaluated; whether the chain is acceptable is in `status->error`, where 0 means no error. A
// server name in the parameters is refused as an invalid argument, since names are not compared
// here and success must not suggest that they were.
bool VerifyChainPolicy(uint32_t policy, const ChainContext* chain, const ChainPolicyParameters* parameters,
                       ChainPolicyStatus* status) {
    if (Injected(testing::CertCall::kVerifyPolicy)) {
        SetLastError(kCryptOutOfMemory);
        return false;
    }
    if (policy != kChainPolicySsl || !chain || !status ||
        (parameters && parameters->extra && parameters->extra->serverName)) {
        SetLastError(kCryptInvalidArg);
        return false;
    }
    const auto* data = reinterpret_cast<const ChainData*>(chain);
    bool ignoreTime = parameters && (parameters->flags & kPolicyIgnoreNotTimeValid);
    // A single class, not the combined bits, so the cases below can compare for equality. With an
    // expired leaf and an untrusted root recorded in that order, the result is kCertExpired, or
    // kCertUntrustedRoot when time is ignored.
    uint32_t cls = ignoreTime ? data->firstErrorWithoutTime : data->firstError;
    uint32_t error = 0;
    switch (cls) {
        case 0:
            error = 0;
            break;
        case kErrTime:
            error = kCertExpired;
            break;
        case kErrSignature:
            error = kTrustCertSignature;
            break;
        case kErrUntrustedRoot:
            error = kCertUntrustedRoot;
            break;
        case kErrPartial:
            error = kCertChaining;
            break;
        case kErrUsage:
            error = kCertWrongUsage;
            break;
        case kErrBasicConstraints:
            error = kTrustBasicConstraints;
            break;
        default:
            error = kCertInvalidPolicy;
            break;
    }
    status->error = error;
    status->chainIndex = error ? 0 : -1;
    status->elementIndex = -1;
    if (error) {
        // Reports the element nearest the leaf that still has an error bit, which need not be the
        // one that set `error`. The index stays -1 when the error belongs to the chain only.
        for (uint32_t i = 0; i < data->simple.elementCount; ++i) {
            uint32_t bits = data->elements[i].errorStatus;
            if (ignoreTime) bits &= ~kErrTime;
            if (bits) {
                status->elementIndex = static_cast<int32_t>(i);
                break;
            }
        }
    }
    return true;
}

namespace internal {
// Wraps certificates owned by someone else, passed as untyped X509 pointers. The caller's
// references are left alone: the store takes one for each entry and the context one more for the
// leaf.
const CertContext* CreateContextFromX509(void* leaf, void* const* chain, int count) {
    auto store = std::make_shared<StoreData>();
    auto* x = static_cast<X509*>(leaf);
    bool leafListed = false;
    for (int i = 0; i < count; ++i) {
        auto* c = static_cast<X509*>(chain[i]);
        if (X509_cmp(c, x) == 0) leafListed = true;
        X509_up_ref(c);
        store->certificates.push_back(c);
    }
    // The leaf is compared by content, so a chain that already contains it does not get it twice.
    // Otherwise it goes to the front, ahead of its issuers.
    if (!leafListed) {
        X509_up_ref(x);
        store->certificates.insert(store->certificates.begin(), x);
    }
    X509_up_ref(x);
    return MakeContext(x, std::move(store));
}
}  // namespace internal

namespace testing {
// Sets the counter rather than adding to it, so a count of 0 cancels failures that are still
// pending.
void FailNextCertCall(CertCall call, int count) {
    std::lock_guard<std::mutex> lock(g_injection.mutex);
    g_injection.counts[static_cast<int>(call)] = count;
}
// Drops the cached trust stores so the next chain loads them again, for instance after a test
// changed the environment. A verification in progress holds its own reference and is not
// disturbed.
void ResetChainEngines() {
    std::lock_guard<std::mutex> lock(g_engines.mutex);
    X509_STORE_free(g_engines.user);
    X509_STORE_free(g_engines.machine);
    g_engines.user = g_engines.machine = nullptr;
}
}  // namespace testing

}  // namespace platform
