// Certificate services: chain engines and the SSL policy over the fixtures (checked against
// `openssl verify`), names, extensions, PEM decoding and memory stores.
#include "platform/certificates.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/tls/TlsTestSupport.h"

namespace {

using tlstest::Pki;

// A context for the leaf whose own store holds the chain file's certificates, as a server sends them.
const platform::CertContext* LoadSent(const std::string& leaf) {
    // The chain file has to begin with the leaf itself, because the first certificate read becomes
    // the subject of the context.
    std::string pem = Pki::Get().Read(leaf + "-chain.pem");
    // The BIO reads straight from pem without copying it, so the string must stay alive and
    // unchanged until BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    std::vector<X509*> certs;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(x);
    BIO_free(bio);
    // The pointers are copied because a vector of X509* cannot be passed as an array of void*. The
    // leaf stays in the list, so it is passed both as the subject and as a chain member.
    std::vector<void*> chain(certs.begin(), certs.end());
    const platform::CertContext* c =
        platform::internal::CreateContextFromX509(certs[0], chain.data(), static_cast<int>(chain.size()));
    // PEM_read_bio_X509 gave this function one reference per certificate, and they are dropped
    // here. Callers go on using the returned context, so it must not depend on them.
    for (X509* x : certs) X509_free(x);
    return c;
}

// The file's certificate at the given place (0: its first).
const platform::CertContext* LoadOne(const std::string& file, int place = 0) {
    std::string pem = Pki::Get().Read(file);
    // Searching from offset 1 skips the BEGIN marker at offset 0, so each pass drops the leading
    // block. This relies on the file starting with a marker. If place is past the last block, find
    // returns npos and substr throws std::out_of_range.
    for (int i = 0; i < place; ++i) pem = pem.substr(pem.find("-----BEGIN", 1));
    uint32_t size = 0;
    // Decoding takes two calls: a null buffer only asks for the size, then the same input is
    // decoded into a buffer of that size.
    platform::DecodePemBlock(pem.data(), static_cast<uint32_t>(pem.size()), nullptr, &size);
    std::vector<uint8_t> der(size);
    platform::DecodePemBlock(pem.data(), static_cast<uint32_t>(pem.size()), der.data(), &size);
    return platform::CreateCertificateContext(platform::kX509AsnEncoding, der.data(), size);
}

// Builds a chain and applies the SSL policy to it, returning the policy's verdict: 0 for
// acceptance, otherwise an error code. The context's own store is the extra source of
// certificates, so a context from LoadSent brings its intermediate with it.
uint32_t PolicyError(platform::ChainEngine engine, const platform::CertContext* c, uint32_t flags = 0) {
    // One match among the three is enough. The localhost fixture carries 1.3.6.1.5.5.7.3.1 and
    // passes; clientauth carries only 1.3.6.1.5.5.7.3.2, which is not listed, and so ends in
    // kCertWrongUsage.
    static const char* const usages[] = {"1.3.6.1.5.5.7.3.1", "1.3.6.1.4.1.311.10.3.3",
                                         "2.16.840.1.113730.4.1"};
    platform::ChainParameters p;
    p.requestedUsage = {platform::kUsageMatchOr, 3, usages};
    const platform::ChainContext* chain = nullptr;
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one. Hence the separate null test below.
    EXPECT_TRUE(
        platform::GetCertificateChain(engine, c, nullptr, platform::GetContextStore(c), &p, 0, &chain));
    // Not zero, so a chain that could not be built is never mistaken for an accepted one.
    if (!chain) return 0xFFFFFFFF;
    platform::SslPolicyExtra extra;
    platform::ChainPolicyParameters pp;
    pp.flags = flags;
    pp.extra = &extra;
    platform::ChainPolicyStatus status;
    // The return value only says that the policy was evaluated. It is expected to be true for
    // rejected chains as well, with the verdict in status.error.
    EXPECT_TRUE(platform::VerifyChainPolicy(platform::kChainPolicySsl, chain, &pp, &status));
    platform::FreeCertificateChain(chain);
    return status.error;
}

// Runs the command line tool as an independent judge, trusting only the test root and offering the
// sent chain as untrusted intermediates. Only a zero exit status counts as acceptance. If the tool
// could not run, every leaf would look rejected, and the rows that expect 0 would then fail.
bool OpensslVerifies(const std::string& leaf) {
    const Pki& pki = Pki::Get();
    // Security level 2 asks for at least 112 bits of strength, which rules out RSA keys shorter
    // than 2048 bits. At a lower level openssl could accept a key that the policy under test
    // refuses.
    std::string cmd = "/usr/bin/openssl verify -purpose sslserver -auth_level 2 -CAfile " +
                      pki.Path("root.pem") + " -untrusted " + pki.Path(leaf + "-chain.pem") + " " +
                      pki.Path(leaf + ".pem") + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// The leaf is a base name: "rsa" leads to rsa-chain.pem for both checks and to rsa.pem for
// openssl, so a new row needs both files.
struct ChainCase {
    const char* leaf;
    uint32_t error;
};

TEST(ChainEngines, CurrentUserPolicyTableAgreesWithOpensslVerify) {
    Pki::Get();
    // Several causes share a code: expired and notyet both give kCertExpired, and three different
    // issuer faults give kTrustBasicConstraints. A chain ending in a root that is not trusted is
    // kept apart from one that cannot be completed, which is kCertChaining.
    const ChainCase cases[] = {
        {"localhost", 0},
        {"rsa", 0},
        {"ip", 0},
        {"expired", platform::kCertExpired},
        {"notyet", platform::kCertExpired},
        {"foreign", platform::kCertUntrustedRoot},
        {"selfsigned", platform::kCertUntrustedRoot},
        {"nointermediate", platform::kCertChaining},
        {"notca", platform::kTrustBasicConstraints},
        {"pathlen", platform::kTrustBasicConstraints},
        {"nocertsign", platform::kTrustBasicConstraints},
        {"clientauth", platform::kCertWrongUsage},
        {"weakkey", platform::kCertInvalidPolicy},
    };
    for (const ChainCase& c : cases) {
        const platform::CertContext* cert = LoadSent(c.leaf);
        ASSERT_NE(cert, nullptr) << c.leaf;
        EXPECT_EQ(PolicyError(platform::ChainEngine::kCurrentUser, cert), c.error) << c.leaf;
        // Only acceptance is compared with openssl, not the reason for a refusal.
        EXPECT_EQ(OpensslVerifies(c.leaf), c.error == 0) << c.leaf;
        platform::FreeCertificateContext(cert);
    }
}

TEST(ChainEngines, IgnoringTimeValidityAndTheMachineEngine) {
    Pki::Get();
    const platform::CertContext* expired = LoadSent("expired");
    // The same fixture gives kCertExpired in the table above. Getting 0 with the flag shows that
    // the date was the only objection and that the other checks still pass.
    EXPECT_EQ(PolicyError(platform::ChainEngine::kCurrentUser, expired, platform::kPolicyIgnoreNotTimeValid),
              0u);
    platform::FreeCertificateContext(expired);
    // The machine's engine reads the system bundle only: the test root (SSL_CERT_FILE) is not in it.
    const platform::CertContext* leaf = LoadSent("localhost");
    // Just a refusal is required; the exact code is left open.
    EXPECT_NE(PolicyError(platform::ChainEngine::kLocalMachine, leaf), 0u);
    // The failure is armed for the next current-user chain call, so it must stay directly before
    // the call it is meant for. Another such call in between would be the one to fail.
    platform::testing::FailNextCertCall(platform::testing::CertCall::kGetCertificateChainCurrentUser);
    const platform::ChainContext* chain = nullptr;
    platform::ChainParameters p;
    EXPECT_FALSE(platform::GetCertificateChain(platform::ChainEngine::kCurrentUser, leaf, nullptr, nullptr,
                                               &p, 0, &chain));
    // A failed call leaves the output null, so there is no chain to free.
    EXPECT_EQ(chain, nullptr);
    platform::FreeCertificateContext(leaf);
}

TEST(ChainEngines, ElementsAndTimes) {
    const platform::CertContext* leaf = LoadSent("localhost");
    platform::ChainParameters p;
    const platform::ChainContext* chain = nullptr;
    ASSERT_TRUE(platform::GetCertificateChain(platform::ChainEngine::kCurrentUser, leaf, nullptr,
                                              platform::GetContextStore(leaf), &p, 0, &chain));
    ASSERT_EQ(chain->chainCount, 1u);
    ASSERT_EQ(chain->chains[0]->elementCount, 3u);  // leaf, intermediate, root
    // The result is a position relative to the validity period: 0 inside, -1 before it, 1 after
    // it. A null time means now. The element belongs to the chain and must be read before the
    // chain is freed.
    EXPECT_EQ(platform::VerifyTimeValidity(nullptr, chain->chains[0]->elements[2]->certificate), 0);
    // FileTime counts 100-nanosecond steps from 1601. Unix second 1000000000 plus the 11644473600
    // seconds between 1601 and 1970 is 12644473600, and multiplying by 10000000 gives steps. The
    // ULL suffixes keep the arithmetic in 64 bits.
    platform::FileTime past{(1000000000ULL + 11644473600ULL) * 10000000ULL};  // 2001
    EXPECT_EQ(platform::VerifyTimeValidity(&past, leaf), -1);
    platform::FreeCertificateChain(chain);
    const platform::CertContext* expired = LoadOne("expired.pem");
    EXPECT_EQ(platform::VerifyTimeValidity(nullptr, expired), 1);
    platform::FreeCertificateContext(expired);
    platform::FreeCertificateContext(leaf);
}

TEST(Certificates, NamesAndProperties) {
    const platform::CertContext* c = LoadOne("localhost.pem");
    ASSERT_NE(c, nullptr);
    char text[1000];
    // The returned length includes the terminator, so 1 would mean an empty name.
    EXPECT_GT(platform::NameToText(c, 0, 0x20000003, text, sizeof text), 1u);
    EXPECT_STREQ(text, "CN=localhost, O=KST Test PKI");
    platform::NameToText(c, platform::kIssuerFlag, 0x20000003, text, sizeof text);
    EXPECT_STREQ(text, "CN=KST Test Intermediate, O=KST Test PKI");
    // Nine characters of "localhost" and the terminator make 10.
    EXPECT_EQ(platform::GetNameText(c, platform::kNameAttrType, 0, "2.5.4.3", text, sizeof text), 10u);
    EXPECT_STREQ(text, "localhost");
    uint32_t size = 0;
    ASSERT_TRUE(platform::GetContextProperty(c, platform::kKeyIdentifierProperty, nullptr, &size));
    EXPECT_EQ(size, 20u);
    EXPECT_GT(platform::GetPublicKeyBits(c).size, 60u);
    const platform::CertExtension* aki = platform::FindExtension("2.5.29.35", c);
    ASSERT_NE(aki, nullptr);
    // DecodeObject allocates the decoded structure and returns it through this pointer. Each
    // successful decode in these tests is matched by one FreeLocal.
    void* decoded = nullptr;
    ASSERT_TRUE(platform::DecodeObject(0x10001, platform::DecodeType::kAuthorityKeyId, aki->value.data,
                                       aki->value.size, 0x8001, &decoded, nullptr));
    EXPECT_EQ(static_cast<platform::AuthorityKeyIdInfo*>(decoded)->keyId.size, 20u);
    platform::FreeLocal(decoded);
    EXPECT_EQ(platform::FindExtension("1.2.3.4", c), nullptr);
    platform::FreeCertificateContext(c);

    const platform::CertContext* nulCn = LoadOne("nulcn.pem");  // a NUL inside: no name at all
    // A length of 1 is the terminator alone. Returning the part before the NUL instead would let
    // the certificate pass under a shorter name than it really carries.
    EXPECT_EQ(platform::GetNameText(nulCn, platform::kNameAttrType, 0, "2.5.4.3", text, sizeof text), 1u);
    platform::FreeCertificateContext(nulCn);
    const platform::CertContext* noCn = LoadOne("emptycn.pem");
    EXPECT_EQ(platform::GetNameText(noCn, platform::kNameAttrType, 0, "2.5.4.3", text, sizeof text), 1u);
    EXPECT_STREQ(text, "");
    platform::FreeCertificateContext(noCn);
}

TEST(Certificates, AltNamesKeepEmbeddedNuls) {
    const platform::CertContext* ip = LoadOne("ip.pem");
    const platform::CertExtension* san = platform::FindExtension("2.5.29.17", ip);
    ASSERT_NE(san, nullptr);
    void* decoded = nullptr;
    ASSERT_TRUE(platform::DecodeObject(0x10001, platform::DecodeType::kAltName, san->value.data,
                                       san->value.size, 0x8001, &decoded, nullptr));
    auto* info = static_cast<platform::AltNameInfo*>(decoded);
    // Entries keep the order of the encoding, here the address first and the DNS name second.
    ASSERT_EQ(info->count, 2u);
    EXPECT_EQ(info->entries[0].choice, platform::kAltNameIpAddress);
    ASSERT_EQ(info->entries[0].ipAddress.size, 4u);
    // The address contains zero bytes, so it is compared by size and memcmp; a string comparison
    // would stop after the first byte.
    EXPECT_EQ(std::memcmp(info->entries[0].ipAddress.data, "\x7f\x00\x00\x01", 4), 0);
    EXPECT_EQ(info->entries[1].choice, platform::kAltNameDns);
    EXPECT_EQ(std::u16string(info->entries[1].dnsName), u"localhost");
    platform::FreeLocal(decoded);
    platform::FreeCertificateContext(ip);

    const platform::CertContext* nul = LoadOne("nulsan.pem");
    san = platform::FindExtension("2.5.29.17", nul);
    ASSERT_TRUE(platform::DecodeObject(0x10001, platform::DecodeType::kAltName, san->value.data,
                                       san->value.size, 0x8001, &decoded, nullptr));
    info = static_cast<platform::AltNameInfo*>(decoded);
    ASSERT_EQ(info->count, 1u);
    // The length covers the whole name, while building a string from the pointer stops at the
    // first NUL: 9 units before it, the NUL itself and 10 after it make 20. Code that compares
    // names must therefore use dnsLength.
    EXPECT_EQ(info->entries[0].dnsLength, 20u);
    EXPECT_EQ(std::u16string(info->entries[0].dnsName).size(), 9u);  // the NUL is visible by length
    platform::FreeLocal(decoded);
    platform::FreeCertificateContext(nul);
}

// Addresses of any length and names share one block: every name stays aligned for its UTF-16
// units, and every entry reads back as it was encoded.
TEST(Certificates, AltNamesAfterAddressesOfOddLength) {
    const struct {
        const char* name;
        std::vector<uint8_t> der;  // GeneralNames
        // If names were packed directly behind addresses, lengths 3, 1 and 5 would push the name
        // to an odd offset. Length 4 is the even case for comparison.
        size_t ipLength;
        std::u16string dns;
    } cases[] = {
        {"3-byte address, then x", {0x30, 0x08, 0x87, 0x03, 1, 2, 3, 0x82, 0x01, 'x'}, 3, u"x"},
        {"1-byte address, then ab", {0x30, 0x07, 0x87, 0x01, 9, 0x82, 0x02, 'a', 'b'}, 1, u"ab"},
        {"5-byte address, then x", {0x30, 0x0a, 0x87, 0x05, 1, 2, 3, 4, 5, 0x82, 0x01, 'x'}, 5, u"x"},
        {"4-byte address, then x", {0x30, 0x09, 0x87, 0x04, 1, 2, 3, 4, 0x82, 0x01, 'x'}, 4, u"x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        void* decoded = nullptr;
        ASSERT_TRUE(platform::DecodeObject(0x10001, platform::DecodeType::kAltName, c.der.data(),
                                           static_cast<uint32_t>(c.der.size()), 0x8001, &decoded, nullptr));
        auto* info = static_cast<platform::AltNameInfo*>(decoded);
        ASSERT_EQ(info->count, 2u);
        EXPECT_EQ(info->entries[0].choice, platform::kAltNameIpAddress);
        ASSERT_EQ(info->entries[0].ipAddress.size, c.ipLength);
        // Two bytes of sequence header and two of address header come first, so der[4] is the
        // first address byte: 1 in the first row, 9 in the second.
        EXPECT_EQ(info->entries[0].ipAddress.data[0], c.der[4]);
        ASSERT_EQ(info->entries[1].choice, platform::kAltNameDns);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(info->entries[1].dnsName) % alignof(char16_t), 0u);
        std::u16string dns;
        // Units are copied out with memcpy, so the test itself stays well defined even when the
        // alignment check above has failed. Counting by dnsLength also avoids relying on a
        // terminator.
        for (uint32_t i = 0; i < info->entries[1].dnsLength; ++i) {
            char16_t unit;
            std::memcpy(&unit, reinterpret_cast<const char*>(info->entries[1].dnsName) + 2 * i, 2);
            dns += unit;
        }
        EXPECT_EQ(dns, c.dns);
        platform::FreeLocal(decoded);
    }
}

// Basic constraints, key usage and extended key usage decode as the fixtures were made; bytes of
// another kind do not decode.
TEST(Certificates, ConstraintsAndUsages) {
    const struct {
        const char* file;
        // Position within the file, as LoadOne takes it: 1 in a chain file skips the leaf and
        // picks its issuer.
        int place;
        bool ca;
        int pathLength;                   // -1: none
        int keyUsage;                     // the first byte, -1: no extension
        std::vector<std::string> usages;  // empty: no extension
    } cases[] = {
        {"root.pem", 0, true, -1, 0x86, {}},
        {"intermediate.pem", 0, true, 0, 0x86, {}},
        {"nocertsign-chain.pem", 1, true, -1, 0x82, {}},  // the issuer: no certificate signing
        {"localhost.pem", 0, false, -1, -1, {"1.3.6.1.5.5.7.3.1"}},
        {"clientauth.pem", 0, false, -1, -1, {"1.3.6.1.5.5.7.3.2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const platform::CertContext* cert = LoadOne(c.file, c.place);
        ASSERT_NE(cert, nullptr);
        const platform::CertExtension* ext = platform::FindExtension("2.5.29.19", cert);
        ASSERT_NE(ext, nullptr);
        void* decoded = nullptr;
        ASSERT_TRUE(platform::DecodeObject(0x10001, platform::DecodeType::kBasicConstraints, ext->value.data,
                                           ext->value.size, 0x8001, &decoded, nullptr));
        auto* constraints = static_cast<platform::BasicConstraintsInfo*>(decoded);
        EXPECT_EQ(constraints->isCa, c.ca);
        // A limit of 0 is different from no limit: the intermediate has hasPathLength set with
        // pathLength 0, while the root has none.
        EXPECT_EQ(constraints->hasPathLength, c.pathLength >= 0);
        if (c.pathLength >= 0) {
            EXPECT_EQ(constraints->pathLength, static_cast<uint32_t>(c.pathLength));
        }
        platform::FreeLocal(decoded);
        ext = platform::FindExtension("2.5.29.15", cert);
        // Comparing the two conditions also catches an extension that is present where the table
        // says there is none.
        ASSERT_EQ(ext != nullptr, c.keyUsage >= 0);
        if (ext) {
            ASSERT_TRUE(platform::DecodeObject(0x10001, platform::DecodeType::kKeyUsage, ext->value.data,
                                               ext->value.size, 0x8001, &decoded, nullptr));
            auto* usage = static_cast<platform::KeyUsageInfo*>(decoded);
            ASSERT_EQ(usage->bits.size, 1u);
            EXPECT_EQ(usage->bits.data[0], c.keyUsage);
            // The last set bit in both 0x86 and 0x82 is 0x02, which leaves one unused bit below
            // it. The two values differ by 0x04, the certificate signing bit.
            EXPECT_EQ(usage->unusedBits, 1u);
            platform::FreeLocal(decoded);
        }
        ext = platform::FindExtension("2.5.29.37", cert);
        ASSERT_EQ(ext != nullptr, !c.usages.empty());
        if (ext) {
            ASSERT_TRUE(platform::DecodeObject(0x10001, platform::DecodeType::kEnhancedKeyUsage,
                                               ext->value.data, ext->value.size, 0x8001, &decoded, nullptr));
            auto* usages = static_cast<platform::EnhancedKeyUsageInfo*>(decoded);
            // The OIDs are copied into strings, so the comparison is by content and includes their
            // order.
            EXPECT_EQ(std::vector<std::string>(usages->oids, usages->oids + usages->count), c.usages);
            platform::FreeLocal(decoded);
        }
        platform::FreeCertificateContext(cert);
    }
    // The bytes are well formed by themselves, so the refusal has to come from the type mismatch.
    const uint8_t integer[] = {0x02, 0x01, 0x05};
    for (auto type : {platform::DecodeType::kBasicConstraints, platform::DecodeType::kKeyUsage,
                      platform::DecodeType::kEnhancedKeyUsage}) {
        void* decoded = nullptr;
        EXPECT_FALSE(
            platform::DecodeObject(0x10001, type, integer, sizeof integer, 0x8001, &decoded, nullptr));
        EXPECT_EQ(platform::GetLastError(), platform::kCryptBadEncode);
    }
    // Nor does a negative path length.
    const uint8_t negative[] = {0x30, 0x06, 0x01, 0x01, 0xff, 0x02, 0x01, 0xff};
    // DER integers are signed, so the final 0xff is -1. Read as unsigned it would turn into a path
    // length of 255.
    void* decoded = nullptr;
    EXPECT_FALSE(platform::DecodeObject(0x10001, platform::DecodeType::kBasicConstraints, negative,
                                        sizeof negative, 0x8001, &decoded, nullptr));
}

TEST(Certificates, PemDecoding) {
    std::string pem = Pki::Get().Read("root.pem");
    uint32_t size = 0;
    ASSERT_TRUE(platform::DecodePemBlock(pem.data(), static_cast<uint32_t>(pem.size()), nullptr, &size));
    // A buffer one byte too small must be refused, not filled with a truncated certificate.
    std::vector<uint8_t> small(size - 1);
    uint32_t smallSize = size - 1;
    EXPECT_FALSE(
        platform::DecodePemBlock(pem.data(), static_cast<uint32_t>(pem.size()), small.data(), &smallSize));
    // The markers are correct but '!' is not a base64 character, so the body is what fails. The
    // next input has no markers at all.
    std::string garbage = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    EXPECT_FALSE(
        platform::DecodePemBlock(garbage.data(), static_cast<uint32_t>(garbage.size()), nullptr, &size));
    EXPECT_FALSE(platform::DecodePemBlock("text", 4, nullptr, &size));
    const uint8_t notDer[] = {0x30, 0x03, 0x01, 0x01, 0x00};
    EXPECT_EQ(platform::CreateCertificateContext(platform::kX509AsnEncoding, notDer, sizeof notDer), nullptr);
}

TEST(Certificates, MemoryStoresAndIssuerLookup) {
    platform::CertStore* store = platform::OpenMemoryStore();
    const platform::CertContext* root = LoadOne("root.pem");
    const platform::CertContext* inter = LoadOne("intermediate.pem");
    const platform::CertContext* leaf = LoadOne("localhost.pem");
    const platform::CertContext* foreign = LoadOne("foreign-root.pem");
    ASSERT_TRUE(platform::AddCertificateToStore(store, inter, platform::kStoreAddReplaceExisting, nullptr));
    // Adding the same certificate again must succeed too, since the disposition replaces an
    // existing entry.
    ASSERT_TRUE(platform::AddCertificateToStore(store, inter, platform::kStoreAddReplaceExisting, nullptr));
    const platform::CertContext* found = platform::FindCertificateInStore(
        store, platform::kX509AsnEncoding, platform::kFindExisting, inter, nullptr);
    // A found context is released separately from inter, which is still needed below.
    ASSERT_NE(found, nullptr);
    platform::FreeCertificateContext(found);
    EXPECT_EQ(platform::FindCertificateInStore(store, 1, platform::kFindExisting, foreign, nullptr), nullptr);
    // The flags work in both directions: on entry they name the checks wanted, and on return the
    // ones that failed stay set. Zero afterwards means that both signature and validity period
    // held.
    uint32_t flags = platform::kStoreSignatureFlag | platform::kStoreTimeValidityFlag;
    const platform::CertContext* issuer = platform::GetIssuerFromStore(store, leaf, nullptr, &flags);
    ASSERT_NE(issuer, nullptr);
    EXPECT_EQ(flags, 0u);
    platform::FreeCertificateContext(issuer);
    flags = 0;
    // A self-signed certificate has no further issuer, and the error says so. Code walking up a
    // chain can thus tell its natural end from a missing issuer, which is kCryptNotFound below.
    EXPECT_EQ(platform::GetIssuerFromStore(store, root, nullptr, &flags), nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::kCryptSelfSigned);
    EXPECT_EQ(platform::GetIssuerFromStore(store, inter, nullptr, &flags), nullptr);  // the root is not in it
    EXPECT_EQ(platform::GetLastError(), platform::kCryptNotFound);
    // The contexts obtained from the store were already released above; the four still held were
    // loaded on their own and are freed afterwards.
    platform::CloseStore(store, 0);
    for (auto* c : {root, inter, leaf, foreign}) platform::FreeCertificateContext(c);
}

}  // namespace
