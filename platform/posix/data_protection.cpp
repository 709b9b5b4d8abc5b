/*
 * Encrypts and decrypts byte blobs for the current user with AES-256-GCM, under a 32-byte key kept
 * in a file below the roaming folder. ProtectData gets the key through LoadOrMakeKey, which
 * creates it on first use; UnprotectData uses LoadKey, which creates nothing. A blob is the magic,
 * a nonce, the ciphertext and a tag. The user id and the caller's entropy are authenticated but
 * not stored, so both calls must see the same ones. Inner functions return Windows error numbers,
 * which Failure turns into false plus SetLastError.
 */
#include "platform/data_protection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/posix/owned_files.h"
#include "platform/random.h"

namespace platform {
namespace {

constexpr char kMagic[4] = {'H', 'D', 'P', '1'};
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// 4 + 12 + 16 = 32 bytes beyond the plaintext. GCM ciphertext is as long as its plaintext, so a
// 10-byte secret gives a 42-byte blob.
constexpr std::size_t kOverhead = sizeof kMagic + kNonceSize + kTagSize;
constexpr char kKeyFile[] = "user.key";
constexpr char kKeyTempPrefix[] = "user.key.new-";

// Borrowed, so the hook must stay alive until it is replaced or set to null. The pointer is a
// plain one: change it while no other thread is protecting or unprotecting.
const DataProtectionHook* g_hook = nullptr;

// The key, wiped when it goes out of scope.
struct Key {
    std::array<std::uint8_t, kKeySize> bytes{};
    ~Key() { WipeBytes(bytes.data(), bytes.size()); }
};

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Empty when the base folder is unknown. A separator is added only if missing, so "/a" and "/a/"
// both give "/a/hyv/protect".
std::string KeyFolder() {
    const std::string base = GetKnownFolderPathUtf8(KnownFolder::kRoamingAppData);
    if (base.empty()) return std::string();
    return base + (base.back() == '/' ? "" : "/") + "hyv/protect";
}

// Accepts a key of exactly 32 bytes and leaves *key untouched on failure. The size passed is one
// above that, so that an overlong file is not cut to something that looks like a key.
std::uint32_t ReadKey(int dir_fd, Key* key) {
    std::vector<std::uint8_t> bytes;
    // Group and others may not even read a secret.
    std::uint32_t status = owned::ReadFile(dir_fd, kKeyFile, S_IRWXG | S_IRWXO, kKeySize + 1, &bytes);
    if (status == kWinSuccess && bytes.size() != kKeySize) status = kWinInvalidData;
    if (status == kWinSuccess) std::memcpy(key->bytes.data(), bytes.data(), kKeySize);
    // Runs on failure too, since a vector frees its memory without clearing it.
    WipeBytes(bytes.data(), bytes.size());
    return status;
}

// A missing key stays an error here: a new one could not open a blob made under another.
std::uint32_t LoadKey(Key* key) {
    owned::Fd dir;
    const std::uint32_t status = owned::OpenFolder(KeyFolder(), &dir);
    return status == kWinSuccess ? ReadKey(dir.Get(), key) : status;
}

// The writer's side: the user's key, made on first use. A new key is written whole under a
// temporary name and then linked to its final name, which fails when another writer got there
// first; that writer's key is then read, so that both protect under the same key.
std::uint32_t LoadOrMakeKey(Key* key) {
    const std::string folder = KeyFolder();
    if (folder.empty()) return kWinPathNotFound;
    owned::Fd dir;
    std::uint32_t status = owned::MakeFolder(folder, &dir);
    if (status != kWinSuccess) return status;
    status = ReadKey(dir.Get(), key);
    // Only a missing file leads to a new key. A damaged or unreadable one is reported, because
    // replacing it would make the blobs protected under it unreadable for good.
    if (status != kWinFileNotFound) return status;
    Key fresh;
    if (!FillRandom(fresh.bytes.data(), fresh.bytes.size())) return kWinGenFailure;
    std::string temp;
    status = owned::WriteNewFile(dir.Get(), kKeyTempPrefix, fresh.bytes.data(), fresh.bytes.size(), &temp);
    if (status != kWinSuccess) return status;
    const int linked = linkat(dir.Get(), temp.c_str(), dir.Get(), kKeyFile, 0);
    // Saved at once, as unlinkat may overwrite errno.
    const int err = errno;
    // After a successful link the file lives on under its final name; otherwise this removes the
    // unused key.
    unlinkat(dir.Get(), temp.c_str(), 0);
    if (linked != 0 && err != EEXIST) return WinErrorFromErrno(err);
    // Pushes the new directory entry to disk, so that a blob is less likely to outlive its key in
    // a crash.
    fsync(dir.Get());
    return ReadKey(dir.Get(), key);
}

// "HDP1", the user id (32 bits, little-endian), the entropy.
std::vector<std::uint8_t> AssociatedData(std::span<const std::uint8_t> entropy) {
    std::vector<std::uint8_t> aad(kMagic, kMagic + sizeof kMagic);
    const std::uint32_t uid = static_cast<std::uint32_t>(geteuid());
    // Uid 1000 (0x3E8) becomes E8 03 00 00. With the magic that makes 8 bytes before the entropy,
    // the 8 that both callers take off INT_MAX.
    for (int shift = 0; shift < 32; shift += 8) aad.push_back(static_cast<std::uint8_t>(uid >> shift));
    aad.insert(aad.end(), entropy.begin(), entropy.end());
    return aad;
}

bool Failure(std::uint32_t error) {
    SetLastError(error);
    return false;
}

// An empty result means "carry on". A hook answer of 0 is turned into that too, so no failure is
// reported with the success number.
std::optional<std::uint32_t> AskHook(DataProtectionCall call) {
    if (g_hook == nullptr) return std::nullopt;
    std::optional<std::uint32_t> answer = (*g_hook)(call);
    if (answer == 0u) return std::nullopt;
    return answer;
}

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed.
void WipeBytes(void* data, std::size_t size) {
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

std::string DataProtectionKeyPath() {
    const std::string folder = KeyFolder();
    return folder.empty() ? folder : folder + "/" + kKeyFile;
}

// *blob is replaced only after the tag has been written, so a failed call leaves it as it was.
bool ProtectData(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> entropy,
                 std::vector<std::uint8_t>* blob) {
    if (auto answer = AskHook(DataProtectionCall::Protect)) return Failure(*answer);
    if (blob == nullptr) return Failure(kWinInvalidParameter);
    // OpenSSL takes lengths as int. These limits keep the casts below in range and the whole blob
    // within the INT_MAX that UnprotectData accepts.
    if (plain.size() > static_cast<std::size_t>(INT_MAX) - kOverhead ||
        entropy.size() > static_cast<std::size_t>(INT_MAX) - 8) {
        return Failure(kWinInvalidParameter);
    }
    Key key;
    const std::uint32_t status = LoadOrMakeKey(&key);
    if (status != kWinSuccess) return Failure(status);

    std::vector<std::uint8_t> out(kOverhead + plain.size());
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    std::uint8_t* nonce = out.data() + sizeof kMagic;
    std::uint8_t* cipher = nonce + kNonceSize;
    std::uint8_t* tag = cipher + plain.size();
    // Each call needs a new nonce: repeating one under the same key breaks GCM's secrecy and its
    // tag.
    if (!FillRandom(nonce, kNonceSize)) return Failure(kWinGenFailure);
    const std::vector<std::uint8_t> aad = AssociatedData(entropy);

    CipherContext ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The order matters: cipher, nonce length, then key and nonce. A null output pointer marks the
    // data as authenticated only, and the tag exists only after the final step.
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
        (plain.empty() ||
         EVP_EncryptUpdate(ctx.get(), cipher, &len, plain.data(), static_cast<int>(plain.size())) == 1) &&
        EVP_EncryptFinal_ex(ctx.get(), cipher + plain.size(), &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
    if (!ok) return Failure(kWinGenFailure);
    *blob = std::move(out);
    return true;
}

// The blob must not lie inside *plain, which is emptied before the blob is read. On failure *plain
// stays empty.
bool UnprotectData(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> entropy,
                   std::vector<std::uint8_t>* plain) {
    if (auto answer = AskHook(DataProtectionCall::Unprotect)) {
        if (plain != nullptr) plain->clear();
        return Failure(*answer);
    }
    if (plain == nullptr) return Failure(kWinInvalidParameter);
    WipeBytes(plain->data(), plain->size());
    plain->clear();
    // The length test comes first, so that memcmp has four bytes to read and the subtraction of
    // kOverhead below cannot wrap.
    if (blob.size() < kOverhead || blob.size() > static_cast<std::size_t>(INT_MAX) ||
        std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0 ||
        entropy.size() > static_cast<std::size_t>(INT_MAX) - 8) {
        return Failure(kWinInvalidData);
    }
    Key key;
    std::uint32_t status = LoadKey(&key);
    if (status != kWinSuccess) return Failure(status);

    const std::uint8_t* nonce = blob.data() + sizeof kMagic;
    const std::uint8_t* cipher = nonce + kNonceSize;
    const std::size_t size = blob.size() - kOverhead;
    std::uint8_t tag[kTagSize];
    std::memcpy(tag, cipher + size, kTagSize);
    const std::vector<std::uint8_t> aad = AssociatedData(entropy);

    // Exactly one allocation, so that no partial copy of the plaintext is left in freed memory.
    std::vector<std::uint8_t> out(size);
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    std::uint8_t end[16];
    // The tag must be set before the final step, which compares it. Until that succeeds, the bytes
    // in out are unverified.
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
        (size == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &len, cipher, static_cast<int>(size)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), end, &len) == 1;
    // A changed blob, other entropy, another user id or a different key all end here with the same
    // number.
    if (!ok) {
        WipeBytes(out.data(), out.size());
        return Failure(kWinInvalidData);
    }
    *plain = std::move(out);
    return true;
}

namespace testing {
void SetDataProtectionHookForTesting(const DataProtectionHook* hook) { g_hook = hook; }
}  // namespace testing

}  // namespace platform
