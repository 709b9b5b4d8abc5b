// Content handles: URLs, cache paths, the SHA-256 check and saving into the cache.
#include "content/ContentHandle.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "hyv-sdk/url/HttpPeer.h"

namespace hyv {
namespace {

// Gives the digest as raw bytes, not hex, because that is the form a handle's hash field holds.
// OpenSSL sets n to 32 for SHA-256, so the string has the length a well-formed handle needs.
std::string Sha256Of(const std::string& data) {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(d), n);
}

protocol::ContentHandle Handle(uint32_t region, uint32_t usage, std::string hash, std::string url = "") {
    protocol::ContentHandle h;
    h.set_region(region);
    h.set_usage(usage);
    h.set_hash(std::move(hash));
    h.set_proto_url(std::move(url));
    return h;
}

// Codes pack ASCII text with the first letter in the highest used byte: 0x45 is 'E' and 0x55 is
// 'U'. The zero bytes above the text do not show up in the expanded URL.
constexpr uint32_t kEU = 0x00004555;   // "EU"
constexpr uint32_t kRmc = 0x00726d63;  // "rmc"

// The first two bytes differ from the rest, so that the two directory levels of a cache path, "3f"
// and "a9", can be told apart from the remaining digits.
std::string HashStartingWith3FA9() {
    std::string h(32, '\x11');
    h[0] = '\x3f';
    h[1] = '\xa9';
    return h;
}

TEST(ContentHandle, UrlTemplate) {
    const std::string hash = HashStartingWith3FA9();
    const std::string hex = ContentHandleHashToHex(Handle(0, 0, hash));
    ASSERT_EQ(64u, hex.size());
    EXPECT_EQ("3fa9111111", hex.substr(0, 10));

    // A placeholder without a known name stays in the output as it was, and so does one that is
    // never closed. A "$" or a brace outside the "${" form is plain text.
    struct Case {
        const char* tmpl;
        std::string expect;
    } cases[] = {
        {"https://cdn.example/${region}/${usage}/${hash}", "https://cdn.example/EU/rmc/" + hex},
        {"http://x/${other}/${usage}", "http://x/${other}/rmc"},
        {"${hash}${hash}", hex + hex},
        {"{}${region}", "{}EU"},
        {"$}${region}", "$}EU"},
        {"${region", "${region"},
        {"${usage}${region}${nothing", "rmcEU${nothing"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expect, MakeContentHandleUrl(Handle(kEU, kRmc, hash, c.tmpl))) << c.tmpl;
    // Values are not expanded again.
    EXPECT_EQ("${hash}", ExpandUrlTemplate("${a}", {{"a", "${hash}"}, {"hash", "no"}}));
    // One byte short of a SHA-256 digest: a hash of the wrong length gives an empty string, not a
    // shorter hex text.
    EXPECT_EQ("", ContentHandleHashToHex(Handle(0, 0, std::string(31, 'x'))));
}

// The path is the root, the first hash byte, the second, then the full hex with the usage text as
// extension. The root is put in front as it stands, so it has to bring its own trailing slash.
TEST(ContentHandle, CachePath) {
    const std::string hash = HashStartingWith3FA9();
    const std::string hex = ContentHandleHashToHex(Handle(0, 0, hash));
    EXPECT_EQ("/root/3f/a9/" + hex + ".rmc", MakeContentHandleCachePath(Handle(kEU, kRmc, hash), "/root/"));
    EXPECT_EQ("3f/a9/" + hex + ".rmc", MakeContentHandleCachePath(Handle(kEU, kRmc, hash), ""));
    EXPECT_EQ("", MakeContentHandleCachePath(Handle(kEU, kRmc, std::string(33, 'x')), "/root/"));
    // Usage codes that must not become part of a file name.
    for (uint32_t usage : {0x00612f62u /* a/b */, 0x00002e2eu /* .. */, 0x00000001u, 0u, 0x612e2e2fu,
                           0x00205c20u /* space, backslash */}) {
        // Refusal is an empty path. The code 0x612e2e2f spells "a../", 1 is a control character,
        // and 0 would leave the extension empty.
        EXPECT_EQ("", MakeContentHandleCachePath(Handle(kEU, usage, hash), "/root/")) << std::hex << usage;
    }
    // Four characters fill the whole code; upper case, digits, '-' and '_' are accepted.
    EXPECT_NE("", MakeContentHandleCachePath(Handle(kEU, 0x412d5f39 /* A-_9 */, hash), "/root/"));
}

TEST(ContentHandle, VerifyMatchesSha256) {
    const std::string data = "metering configuration bytes";
    const std::string hash = Sha256Of(data);
    EXPECT_TRUE(VerifyContentHandleHash(Handle(kEU, kRmc, hash), data.data(), data.size()));
    std::string changed = data;
    // One flipped bit at an unchanged length, so that the digest comparison alone decides.
    changed[5] ^= 1;
    EXPECT_FALSE(VerifyContentHandleHash(Handle(kEU, kRmc, hash), changed.data(), changed.size()));
    // The length has to match exactly: neither the first 31 correct bytes nor the correct hash
    // with a byte added passes.
    EXPECT_FALSE(VerifyContentHandleHash(Handle(kEU, kRmc, hash.substr(0, 31)), data.data(), data.size()));
    EXPECT_FALSE(VerifyContentHandleHash(Handle(kEU, kRmc, hash + "x"), data.data(), data.size()));
    // Empty content is valid when the hash is that of no bytes, even with a null data pointer.
    EXPECT_TRUE(VerifyContentHandleHash(Handle(kEU, kRmc, Sha256Of("")), nullptr, 0));
}

// Points the cache's base directory at a temporary one through the environment. The variable
// belongs to the whole process, so TearDown removes it before dir_ goes away.
class CacheTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("ALLUSERSPROFILE", dir_.path().c_str(), 1); }
    void TearDown() override { unsetenv("ALLUSERSPROFILE"); }
    static std::string Read(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }
    http_test::TempDir dir_;
};

TEST_F(CacheTest, SavesVerifiedContentOnly) {
    const std::string data = "ZpmC content";
    const auto handle = Handle(kEU, kRmc, Sha256Of(data));
    // The root spelled out here has to agree with the one the save derives from ALLUSERSPROFILE,
    // or the reads below would look in the wrong place.
    const std::string path = MakeContentHandleCachePath(handle, dir_.path() + "/Orvelle/Quenlar/Cache/");
    ASSERT_TRUE(SaveContentHandleToCache(handle, data.data(), data.size()));
    EXPECT_EQ(data, Read(path));

    // Bytes that do not match the handle are never stored, and the good copy stays.
    const std::string other = "something else";
    EXPECT_FALSE(SaveContentHandleToCache(handle, other.data(), other.size()));
    EXPECT_EQ(data, Read(path));

    // Unsafe usage: no path, nothing written anywhere.
    const auto unsafe = Handle(kEU, 0x00612f62, Sha256Of(data));
    EXPECT_FALSE(SaveContentHandleToCache(unsafe, data.data(), data.size()));
}

TEST_F(CacheTest, ReplacesAPlantedLinkWithoutWritingThroughIt) {
    const std::string data = "fresh content";
    const auto handle = Handle(kEU, kRmc, Sha256Of(data));
    const std::string path = MakeContentHandleCachePath(handle, dir_.path() + "/Orvelle/Quenlar/Cache/");
    // The link can be planted only if its parent directories exist; the save has not run yet to
    // make them.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string victim = dir_ / "victim";
    http_test::WriteFile(victim, "do not touch");
    std::filesystem::create_symlink(victim, path);
    ASSERT_TRUE(SaveContentHandleToCache(handle, data.data(), data.size()));
    // A save that opened the existing path for writing would follow the link and change this text.
    // The path has to end up as a regular file of its own.
    EXPECT_EQ("do not touch", Read(victim));
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(data, Read(path));
}

}  // namespace
}  // namespace hyv
