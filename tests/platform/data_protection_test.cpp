/*
 * Exercises encrypting small secrets with a key that is kept in a file under the user's home.
 * Protect makes a blob and UnprotectError turns a failed decode into its error number, so most
 * cases come down to one comparison. A UserHome has to exist before either helper runs, since the
 * key path follows the home in use and creating a second one switches to another key. The tests go
 * from a clean round trip through altered blobs, a foreign key and spoiled key files to errors
 * injected by a hook.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/UserHome.h"
#include "platform/errors.h"

namespace {

using kst_test::UserHome;

// The length comes from the view, so a zero byte survives when the view is built with an explicit
// size; a plain literal ends at its first zero.
std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

const std::vector<std::uint8_t> kEntropy = Bytes("0123456789abcdef");

// EXPECT is used because ASSERT needs a function that returns void; after a failure the test goes
// on with whatever is in the blob.
std::vector<std::uint8_t> Protect(const std::vector<std::uint8_t>& plain,
                                  const std::vector<std::uint8_t>& entropy = kEntropy) {
    std::vector<std::uint8_t> blob;
    EXPECT_TRUE(platform::ProtectData(plain, entropy, &blob)) << platform::GetLastError();
    return blob;
}

// The last error of a failed unprotect (0 when it succeeded), checking that nothing came out.
std::uint32_t UnprotectError(const std::vector<std::uint8_t>& blob,
                             const std::vector<std::uint8_t>& entropy = kEntropy) {
    // Starts filled, so the emptiness check proves that the failing call cleared the output and
    // did not merely leave it alone.
    std::vector<std::uint8_t> plain = Bytes("left over");
    if (platform::UnprotectData(blob, entropy, &plain)) return 0;
    EXPECT_TRUE(plain.empty());
    return platform::GetLastError();
}

TEST(DataProtection, RoundTripGivesTheExactBytes) {
    UserHome home;
    std::vector<std::uint8_t> every_byte;
    // The cast keeps the low eight bits: i = 37 gives 259, stored as 3. As 7 and 256 share no
    // factor, the first 256 steps already visit each byte value once.
    for (int i = 0; i < 1000; ++i) every_byte.push_back(static_cast<std::uint8_t>(i * 7));
    // Empty entropy is valid input and has to round-trip like the 16-byte one.
    for (const auto& entropy : {kEntropy, std::vector<std::uint8_t>{}}) {
        for (const auto& plain :
             {std::vector<std::uint8_t>{}, Bytes(std::string_view("\0", 1)), every_byte}) {
            const std::vector<std::uint8_t> blob = Protect(plain, entropy);
            // The overhead is fixed, whatever the length: 0 bytes give 32, 1 gives 33 and 1000
            // give 1032.
            EXPECT_EQ(blob.size(), plain.size() + 32);
            std::vector<std::uint8_t> back;
            ASSERT_TRUE(platform::UnprotectData(blob, entropy, &back));
            EXPECT_EQ(back, plain);
        }
    }
    // A fresh nonce each time: the same secret never gives the same blob.
    EXPECT_NE(Protect(Bytes("token")), Protect(Bytes("token")));
    // The key: 32 bytes, private, in a private folder.
    struct stat st {};
    // The key exists by now because protecting creates it on first use; a fresh home has none.
    ASSERT_EQ(stat(home.KeyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 32);
    // The mask drops the file type bits, which st_mode carries beside the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(home.KeyFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(platform::DataProtectionKeyPath(), home.KeyFile());
}

TEST(DataProtection, AnyMismatchFails) {
    UserHome home;
    const std::vector<std::uint8_t> blob = Protect(Bytes("the web token"));
    // The untouched blob opens, so the failures below come from the one thing each of them
    // changes.
    EXPECT_EQ(UnprotectError(blob), 0u);
    EXPECT_EQ(UnprotectError(blob, Bytes("0123456789abcdeF")), platform::kWinInvalidData);
    EXPECT_EQ(UnprotectError(blob, {}), platform::kWinInvalidData);
    // One byte more than the real entropy: matching the first 16 is not enough.
    EXPECT_EQ(UnprotectError(blob, Bytes("0123456789abcdef0")), platform::kWinInvalidData);
    // Flips the lowest bit of each of the 45 bytes in turn (13 of text, 32 of overhead), so a
    // change in the overhead must be noticed as well.
    for (std::size_t i = 0; i < blob.size(); ++i) {
        std::vector<std::uint8_t> flipped = blob;
        flipped[i] ^= 0x01;
        EXPECT_EQ(UnprotectError(flipped), platform::kWinInvalidData) << "byte " << i;
    }
    // Covers each shorter prefix, from the empty blob to 44 bytes; those below 32 cannot even hold
    // the overhead.
    for (std::size_t size = 0; size < blob.size(); ++size) {
        EXPECT_EQ(UnprotectError({blob.begin(), blob.begin() + size}), platform::kWinInvalidData) << size;
    }
    std::vector<std::uint8_t> longer = blob;
    longer.push_back(0);
    EXPECT_EQ(UnprotectError(longer), platform::kWinInvalidData);
}

TEST(DataProtection, AnotherUsersBlobFails) {
    UserHome first;
    const std::vector<std::uint8_t> blob = Protect(Bytes("secret"));
    UserHome second;  // another home: another user's key
    // With no key file the error is "file not found"; once this home has its own key, the same
    // blob gives "invalid data" instead.
    EXPECT_EQ(UnprotectError(blob), platform::kWinFileNotFound);
    EXPECT_FALSE(std::filesystem::exists(second.KeyFile()));  // the reader never makes a key
    EXPECT_FALSE(std::filesystem::exists(second.KeyFolder()));
    // Called for its side effect, the second home's key; the blob is dropped.
    Protect(Bytes("something of their own"));
    EXPECT_EQ(UnprotectError(blob), platform::kWinInvalidData);
    // Going back to the first home opens the blob again, so it was the key that failed and not the
    // blob.
    first.Use();
    EXPECT_EQ(UnprotectError(blob), 0u);
}

// Each case spoils a good key, then expects both directions to refuse it with the same error and
// leave the file as it is.
TEST(DataProtection, UnsafeKeyIsRefusedAndKept) {
    const struct {
        const char* what;
        // Takes the home as an argument because each case runs in a new one. The case that changes
        // the owner needs a privileged process.
        std::function<void(const UserHome&)> spoil;
        std::uint32_t error;
    } cases[] = {
        {"readable by group", [](const UserHome& h) { chmod(h.KeyFile().c_str(), 0640); },
         platform::kWinAccessDenied},
        {"readable by others", [](const UserHome& h) { chmod(h.KeyFile().c_str(), 0604); },
         platform::kWinAccessDenied},
        {"another user's", [](const UserHome& h) { ASSERT_EQ(chown(h.KeyFile().c_str(), 4242, 4242), 0); },
         platform::kWinAccessDenied},
        {"folder writable by group", [](const UserHome& h) { chmod(h.KeyFolder().c_str(), 0770); },
         platform::kWinAccessDenied},
        {"a link",
         [](const UserHome& h) {
             // The link leads to the genuine key with its content and mode unchanged, so the
             // refusal can only be about the link.
             std::filesystem::rename(h.KeyFile(), h.Path() + "/moved.key");
             std::filesystem::create_symlink(h.Path() + "/moved.key", h.KeyFile());
         },
         platform::kWinAccessDenied},
        {"short", [](const UserHome& h) { truncate(h.KeyFile().c_str(), 31); }, platform::kWinInvalidData},
        {"long", [](const UserHome& h) { truncate(h.KeyFile().c_str(), 33); }, platform::kWinInvalidData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UserHome home;
        const std::vector<std::uint8_t> blob = Protect(Bytes("secret"));
        c.spoil(home);
        // Read after the spoiling, so the last check compares with the spoiled key and would
        // notice a repair as well as a replacement.
        const std::string key = kst_test::ReadFile(home.KeyFile());
        EXPECT_EQ(UnprotectError(blob), c.error);
        std::vector<std::uint8_t> ignored;
        EXPECT_FALSE(
            platform::ProtectData(Bytes("x"), kEntropy, &ignored));  // the writer does not replace it
        EXPECT_EQ(platform::GetLastError(), c.error);
        EXPECT_EQ(kst_test::ReadFile(home.KeyFile()), key);
    }
}

TEST(DataProtection, HookFailsTheCall) {
    UserHome home;
    const std::vector<std::uint8_t> blob = Protect(Bytes("secret"));
    const platform::DataProtectionHook hook =
        [](platform::DataProtectionCall call) -> std::optional<std::uint32_t> {
        // Only unprotecting gets an error; with the answer 0, protecting still reports success.
        return call == platform::DataProtectionCall::Unprotect ? platform::kWinInvalidData : 0u;
    };
    // The hook is a local passed by address, so it is cleared again before the test returns.
    platform::testing::SetDataProtectionHookForTesting(&hook);
    EXPECT_EQ(UnprotectError(blob), platform::kWinInvalidData);
    Protect(Bytes("still works"));
    platform::testing::SetDataProtectionHookForTesting(nullptr);
    EXPECT_EQ(UnprotectError(blob), 0u);
}

}  // namespace
