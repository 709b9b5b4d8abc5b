// A server certificate's names as the TLS engine reads them for the host-name check: the
// certificate (made here with OpenSSL, signed by a key made at start) carries a common name, a
// subject-alternative-name extension and an authority-key-identifier extension whose DER bytes
// come from the input. Its DER goes through the platform's certificate context, the engine's
// conversion (subject and issuer texts, common name, key identifiers, the alternative names
// decoded by the platform's decoder) and the host-name check, with the host from the input.
//
// Input: the host, '\n', the common name, '\n', a 16-bit big-endian length and that many bytes of
// the alternative-names extension (length 0: no extension), then the authority-key-identifier
// extension to the end (none when empty).
//
// Check: whenever OpenSSL itself decodes the alternative names, the engine has them too: one text
// per address entry, and at most one per DNS entry (a name with a NUL or that is not text is
// left out).
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cssl/Certificates.h"
#include "cssl/Log.h"
#include "platform/certificates.h"

namespace {

EVP_PKEY* g_key = nullptr;

void Discard(const char*, size_t) {}

bool AddExtension(X509* x, int nid, const uint8_t* der, size_t size) {
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    if (!value || !ASN1_OCTET_STRING_set(value, der, static_cast<int>(size))) std::abort();
    X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, nid, 0, value);
    ASN1_OCTET_STRING_free(value);
    if (!ext) return false;
    const bool ok = X509_add_ext(x, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// The certificate's DER; empty when OpenSSL will not make it.
std::vector<uint8_t> MakeCertificate(const std::string& commonName, const uint8_t* san, size_t sanSize,
                                     const uint8_t* aki, size_t akiSize) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME* name = X509_get_subject_name(x);
    // An ASN.1 type rather than MBSTRING_*: the bytes go in unchecked, as a peer may send them.
    X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                               reinterpret_cast<const unsigned char*>(commonName.data()),
                               static_cast<int>(commonName.size()), -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, g_key);
    bool ok = true;
    if (sanSize) ok = AddExtension(x, NID_subject_alt_name, san, sanSize);
    if (ok && akiSize) ok = AddExtension(x, NID_authority_key_identifier, aki, akiSize);
    std::vector<uint8_t> der;
    if (ok && X509_sign(x, g_key, EVP_sha256()) > 0) {
        const int n = i2d_X509(x, nullptr);
        if (n > 0) {
            der.resize(static_cast<size_t>(n));
            unsigned char* p = der.data();
            i2d_X509(x, &p);
        }
    }
    X509_free(x);
    return der;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1) <= 0 ||
        EVP_PKEY_keygen(ctx, &g_key) <= 0)
        std::abort();
    EVP_PKEY_CTX_free(ctx);
    cssl::SetLogWriterForTesting(&Discard);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t hostEnd = text.find('\n');
    if (hostEnd == std::string::npos) return 0;
    const size_t nameEnd = text.find('\n', hostEnd + 1);
    if (nameEnd == std::string::npos || size - nameEnd - 1 < 2) return 0;
    const std::string host = text.substr(0, hostEnd);
    const std::string commonName = text.substr(hostEnd + 1, nameEnd - hostEnd - 1);
    const uint8_t* p = data + nameEnd + 1;
    const uint8_t* end = data + size;
    size_t sanSize = (size_t{p[0]} << 8) | p[1];
    p += 2;
    if (sanSize > static_cast<size_t>(end - p)) sanSize = static_cast<size_t>(end - p);
    const uint8_t* san = p;
    const uint8_t* aki = p + sanSize;
    const size_t akiSize = static_cast<size_t>(end - aki);

    const std::vector<uint8_t> der = MakeCertificate(commonName, san, sanSize, aki, akiSize);
    if (der.empty()) return 0;
    const platform::CertContext* context =
        platform::CreateCertificateContext(platform::kX509AsnEncoding, der.data(), static_cast<uint32_t>(der.size()));
    if (!context) return 0;
    cssl::LogHandler log(2);
    std::vector<cssl::CertificateInfo> chain(1);
    const bool converted = cssl::ConvertCertificateForOurs(&log, context, &chain[0]);
    if (converted) cssl::CheckHostName(&log, 1, chain, host);
    platform::FreeCertificateContext(context);

    // OpenSSL's own reading of the alternative names against the engine's.
    const unsigned char* q = san;
    GENERAL_NAMES* names = sanSize ? d2i_GENERAL_NAMES(nullptr, &q, static_cast<long>(sanSize)) : nullptr;
    if (names && q == san + sanSize && converted) {
        const cssl::SubjectAltNames* ours = chain[0].subjectAltNames.get();
        if (!ours) std::abort();
        size_t dns = 0, ip = 0;
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
            dns += g->type == GEN_DNS;
            ip += g->type == GEN_IPADD;
        }
        if (ours->dnsNames.size() > dns || ours->ipAddresses.size() != ip) std::abort();
    }
    GENERAL_NAMES_free(names);
    return 0;
}
