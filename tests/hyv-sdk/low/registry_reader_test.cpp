/*
 * Stores values in an on-disk registry store, reads them back with hyv::ReadRegistryValue, and
 * compares both the status and the output text. The first test walks a table: each row's setup
 * prepares a fresh UserHome, usually through Set with bytes from Wide, Bytes or Protected, and one
 * read follows. The second keeps a single good value and installs a hook that answers a chosen
 * registry call, or records the calls in order. In both tests the UserHome has to exist before Set
 * runs, and a hook has to be unset before the locals it refers to go away.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/Status.h"
#include "build_settings/SsoEntropy.h"
#include "low/RegistryReader.h"
#include "platform/UserHome.h"
#include "platform/data_protection.h"
#include "platform/errors.h"
#include "platform/registry.h"

namespace {

using namespace std::literals;

using kst_test::UserHome;

// Set writes to this key alone. The rows that read another path use either the same path in other
// letter case or a path that is not UTF-8.
constexpr char kKey[] = "Software\\Orvelle\\Quenlar\\Launch Options\\ABCD";

// Takes the view's full length and adds no terminator. A literal with inner NULs therefore needs
// the sv suffix, or the view would end at the first NUL.
std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// UTF-16LE units as bytes.
std::vector<std::uint8_t> Wide(std::u16string_view text) {
    // No terminator is added: u"enUS" gives 8 bytes, and u"enUS\0"sv gives 10. Rows choose between
    // the two to test both forms.
    std::vector<std::uint8_t> out;
    for (char16_t unit : text) {
        // Low byte first: U+65E5 becomes E5 65, and the letter e becomes 65 00.
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return out;
}

// Returns void because ASSERT_EQ needs that. A failed assertion leaves just this function, so the
// calling row still goes on to its read.
void Set(std::string_view name, std::uint32_t type, const std::vector<std::uint8_t>& data) {
    ASSERT_EQ(platform::RegSetValue(kKey, name, type, data), 0u);
}

// Uses EXPECT_TRUE, not ASSERT_TRUE, since a function that returns a value cannot hold a fatal
// assertion. On failure the caller gets whatever is in blob.
std::vector<std::uint8_t> Protected(std::string_view secret, std::span<const std::uint8_t> entropy) {
    std::vector<std::uint8_t> blob;
    EXPECT_TRUE(platform::ProtectData(Bytes(secret), entropy, &blob));
    return blob;
}

// The explicit length keeps the embedded NUL: three letters, NUL, two letters and 0xFF make 7
// bytes. It shows that a decrypted value comes back byte for byte, neither cut at the NUL nor
// converted as text.
const std::string kSecret("tok\0en\xFF", 7);

// Each row goes through the real store on disk, in a home of its own.
TEST(RegistryReader, ReadsAndRefusesAsSpecified) {
    // One row's lambda captures this by reference, so it is declared ahead of the table and
    // outlives it.
    const std::vector<std::uint8_t> other_entropy(16, 0x5A);
    const struct {
        const char* what;
        std::function<void(const UserHome&)> setup;
        std::string key;
        std::string name;
        // Selects the type the reader accepts: the rows expect a type error for a binary value
        // read as plain and for a string value read as protected.
        bool is_protected;
        std::uint32_t status;
        // Empty in each row that expects an error, so a refusal must also clear the caller's
        // string.
        std::string out;
    } cases[] = {
        {"no store at all", [](const UserHome&) {}, kKey, "LOCALE", false, hyv::ERROR_REGISTRY_OPEN_KEY_ERROR,
         ""},
        {"missing key",
         [](const UserHome&) { ASSERT_EQ(platform::RegSetValue("Software\\Other", "LOCALE", 1, {}), 0u); },
         kKey, "LOCALE", false, hyv::ERROR_REGISTRY_OPEN_KEY_ERROR, ""},
        {"missing value", [](const UserHome&) { Set("OTHER", platform::kRegSz, Wide(u"x")); }, kKey, "LOCALE",
         false, hyv::ERROR_REGISTRY_NOT_FOUND, ""},
        {"four letters and the NUL (ten bytes)",
         [](const UserHome&) { Set("LOCALE", platform::kRegSz, Wide(u"enUS\0"sv)); }, kKey, "LOCALE", false,
         hyv::ERROR_OK, "enUS"},
        {"string without its NUL keeps its last letter",
         [](const UserHome&) { Set("LOCALE", platform::kRegSz, Wide(u"enUS")); }, kKey, "LOCALE", false,
         hyv::ERROR_OK, "enUS"},
        {"zero bytes", [](const UserHome&) { Set("LOCALE", platform::kRegSz, {}); }, kKey, "LOCALE", false,
         hyv::ERROR_OK, ""},
        {"just the NUL", [](const UserHome&) { Set("LOCALE", platform::kRegSz, Wide(u"\0"sv)); }, kKey,
         "LOCALE", false, hyv::ERROR_OK, ""},
        {"key and name in other letter case",
         [](const UserHome&) { Set("LOCALE", platform::kRegSz, Wide(u"deDE\0"sv)); },
         "SOFTWARE\\orvelle\\QUENLAR\\launch options\\abcd", "locale", false, hyv::ERROR_OK, "deDE"},
        {"text beyond ASCII",
         [](const UserHome&) { Set("LOCALE", platform::kRegSz, Wide(u"\u65E5\U0001F600\0"sv)); }, kKey,
         "LOCALE", false, hyv::ERROR_OK, "\xE6\x97\xA5\xF0\x9F\x98\x80"},
        {"lone surrogate", [](const UserHome&) { Set("LOCALE", platform::kRegSz, Wide(u"a\xDC00\0"sv)); },
         kKey, "LOCALE", false, hyv::ERROR_OK, "a?"},
        {"REG_EXPAND_SZ", [](const UserHome&) { Set("LOCALE", platform::kRegExpandSz, Wide(u"enUS\0"sv)); },
         kKey, "LOCALE", false, hyv::ERROR_REGISTRY_TYPE_ERROR, ""},
        {"REG_BINARY read as plain",
         [](const UserHome&) { Set("LOCALE", platform::kRegBinary, Wide(u"enUS\0"sv)); }, kKey, "LOCALE",
         false, hyv::ERROR_REGISTRY_TYPE_ERROR, ""},
        {"odd size", [](const UserHome&) { Set("LOCALE", platform::kRegSz, Bytes("e\0n\0U\0S\0\0"sv)); },
         kKey, "LOCALE", false, hyv::ERROR_REGISTRY_TYPE_ERROR, ""},
        {"plain string read as protected",
         [](const UserHome&) { Set("WEB_TOKEN", platform::kRegSz, Wide(u"t\0"sv)); }, kKey, "WEB_TOKEN", true,
         hyv::ERROR_REGISTRY_TYPE_ERROR, ""},
        {"protected value",
         [](const UserHome&) {
             Set("WEB_TOKEN", platform::kRegBinary, Protected(kSecret, hyv::kSsoEntropy));
         },
         kKey, "WEB_TOKEN", true, hyv::ERROR_OK, kSecret},
        {"protected with another entropy",
         [&](const UserHome&) { Set("WEB_TOKEN", platform::kRegBinary, Protected(kSecret, other_entropy)); },
         kKey, "WEB_TOKEN", true, hyv::ERROR_REGISTRY_DECRYPT_ERROR, ""},
        {"empty blob",
         [](const UserHome&) {
             // The blob is dropped; the call is made for the key it leaves behind. The failure
             // then comes from the empty value, while the next row covers the absent key.
             Protected("make the key", hyv::kSsoEntropy);
             Set("WEB_TOKEN", platform::kRegBinary, {});
         },
         kKey, "WEB_TOKEN", true, hyv::ERROR_REGISTRY_DECRYPT_ERROR, ""},
        {"protected value without a key",
         [](const UserHome&) { Set("WEB_TOKEN", platform::kRegBinary, Bytes("HDP1 no key")); }, kKey,
         "WEB_TOKEN", true, hyv::ERROR_REGISTRY_DECRYPT_ERROR, ""},
        {"missing protected value", [](const UserHome&) { Set("LOCALE", platform::kRegSz, {}); }, kKey,
         "WEB_TOKEN", true, hyv::ERROR_REGISTRY_NOT_FOUND, ""},
        {"malformed store", [](const UserHome& h) { h.WriteStore("hyvreg 1\n[Software]\nLOCALE 1 zz\n"); },
         kKey, "LOCALE", false, hyv::ERROR_REGISTRY_OPEN_KEY_ERROR, ""},
        {"store writable by group",
         [](const UserHome& h) {
             Set("LOCALE", platform::kRegSz, Wide(u"enUS\0"sv));
             // The store already holds a readable value, so the file mode alone accounts for the
             // refusal.
             chmod(h.StoreFile().c_str(), 0660);
         },
         kKey, "LOCALE", false, hyv::ERROR_REGISTRY_OPEN_KEY_ERROR, ""},
        {"store is a link",
         [](const UserHome& h) {
             Set("LOCALE", platform::kRegSz, Wide(u"enUS\0"sv));
             // The real file has to move away first, because a symlink cannot be created over an
             // existing path. The target stays a complete store, so a reader that followed the
             // link would return enUS instead of failing.
             std::filesystem::rename(h.StoreFile(), h.Path() + "/planted.reg");
             std::filesystem::create_symlink(h.Path() + "/planted.reg", h.StoreFile());
         },
         kKey, "LOCALE", false, hyv::ERROR_REGISTRY_OPEN_KEY_ERROR, ""},
        {"value name not UTF-8", [](const UserHome&) { Set("LOCALE", platform::kRegSz, {}); }, kKey,
         "LOC\xC0\x80", false, hyv::ERROR_REGISTRY_MALFORMED_STRING, ""},
        {"key path not UTF-8", [](const UserHome&) { Set("LOCALE", platform::kRegSz, {}); },
         "Software\\\xED\xA0\x80", "LOCALE", false, hyv::ERROR_REGISTRY_MALFORMED_STRING, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built inside the loop so that no row sees the store of the row before it.
        UserHome home;
        c.setup(home);
        // A non-empty start value tells a cleared output from an untouched one.
        std::string out = "left over";
        EXPECT_EQ(hyv::ReadRegistryValue(c.key, c.name, out, c.is_protected), c.status);
        EXPECT_EQ(out, c.out);
    }
}

// The calls the reader makes, and what it makes of their failures.
TEST(RegistryReader, RegistryCallsAndTheirFailures) {
    UserHome home;
    // The value is good and is never changed, so each failure below stems from the hook's answer.
    Set("LOCALE", platform::kRegSz, Wide(u"enUS\0"sv));
    const struct {
        const char* what;
        platform::RegistryCall call;
        // Returned by the hook in place of a result from the chosen call.
        std::uint32_t answer;
        std::uint32_t status;
    } cases[] = {
        {"query refused", platform::RegistryCall::QueryValue, platform::kWinAccessDenied,
         hyv::ERROR_REGISTRY_READ_ERROR},
        {"query finds nothing", platform::RegistryCall::QueryValue, platform::kWinFileNotFound,
         hyv::ERROR_REGISTRY_NOT_FOUND},
        {"close fails", platform::RegistryCall::CloseKey, platform::kWinInvalidHandle,
         hyv::ERROR_REGISTRY_READ_ERROR},
        {"open fails", platform::RegistryCall::OpenKey, platform::kWinAccessDenied,
         hyv::ERROR_REGISTRY_OPEN_KEY_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Registered by address, so it must stay alive until the hook is set back to null at the
        // end of the pass.
        const platform::RegistryHook hook = [&](platform::RegistryCall call,
                                                std::u16string_view) -> std::optional<std::uint32_t> {
            // Matches by kind of call, so in the query cases the size query, which comes first,
            // already gets the answer.
            if (call == c.call) return c.answer;
            return std::nullopt;
        };
        platform::testing::SetRegistryHookForTesting(&hook);
        std::string out = "left over";
        EXPECT_EQ(hyv::ReadRegistryValue(kKey, "LOCALE", out, false), c.status);
        // In the close case the text has been read by the time the call fails, and it still must
        // not reach the caller.
        EXPECT_EQ(out, "");
        platform::testing::SetRegistryHookForTesting(nullptr);
    }

    // Open, a size query with a zero-size buffer, the read, the close; nothing at all for a name
    // that is not UTF-8.
    std::vector<platform::RegistryCall> calls;
    const platform::RegistryHook record = [&](platform::RegistryCall call,
                                              std::u16string_view) -> std::optional<std::uint32_t> {
        calls.push_back(call);
        // No answer lets the real call run, so the sequence recorded is that of a successful read.
        return std::nullopt;
    };
    platform::testing::SetRegistryHookForTesting(&record);
    std::string out;
    EXPECT_EQ(hyv::ReadRegistryValue(kKey, "LOCALE", out, false), hyv::ERROR_OK);
    EXPECT_EQ(calls, (std::vector<platform::RegistryCall>{
                         platform::RegistryCall::OpenKey, platform::RegistryCall::QueryValue,
                         platform::RegistryCall::QueryValue, platform::RegistryCall::CloseKey}));
    // Drops the calls of the good read, so the emptiness check covers just the two malformed
    // names.
    calls.clear();
    EXPECT_EQ(hyv::ReadRegistryValue(kKey, "\xFF", out, false), hyv::ERROR_REGISTRY_MALFORMED_STRING);
    // The bad text is now the key path and the read is a protected one: the check comes before any
    // registry call in that mode too.
    EXPECT_EQ(hyv::ReadRegistryValue("\xFF", "LOCALE", out, true), hyv::ERROR_REGISTRY_MALFORMED_STRING);
    EXPECT_TRUE(calls.empty());
    platform::testing::SetRegistryHookForTesting(nullptr);
}

}  // namespace
