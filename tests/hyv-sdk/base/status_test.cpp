/*
 * Checks the table of status codes against the lookup by code, and the small result type that
 * pairs a code with a message. One test walks the whole table for order and spelling; the others
 * try chosen codes with and without a name.
 */
#include "base/Status.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

namespace {

// Pins a few numbers at compile time, so a shifted value stops the build before any test runs.
static_assert(hyv::ERROR_OK == 0);
static_assert(hyv::ERROR_NETWORK_MODULE_SOCKET_CLOSED == 1016);
static_assert(hyv::ERROR_RPC_MALFORMED_RESPONSE == 3008);
static_assert(hyv::ERROR_REPORT_UNCONFIRMED == 45005);

TEST(StatusNames, TableHasEveryCodeOnceInOrderWithWellFormedNames) {
    const auto names = hyv::GetStatusNames();
    ASSERT_EQ(names.size(), 464u);
    std::set<std::string> seen;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            // The strict comparison rules out a repeated code as well as a wrong order. Repeated
            // names need the set below.
            EXPECT_LT(names[i - 1].code, names[i].code) << names[i].name;
        }
        const std::string name = names[i].name;
        EXPECT_TRUE(seen.insert(name).second) << "name listed twice: " << name;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        ASSERT_EQ(name.rfind("ERROR_", 0), 0u) << name;
        // Digits are allowed because some names contain them, such as ERROR_MATCHMAKING_30003.
        for (char c : name)
            EXPECT_TRUE(std::isupper(static_cast<unsigned char>(c)) || std::isdigit(c) || c == '_') << name;
        EXPECT_EQ(hyv::GetStatusName(names[i].code), names[i].name);
    }
}

TEST(StatusNames, SampleNames) {
    const struct {
        uint32_t code;
        const char* name;
    } cases[] = {
        {0, "ERROR_OK"},
        {1, "ERROR_INTERNAL"},
        {27, "ERROR_API_NOT_READY"},
        {110, "ERROR_SERVICE_NOT_READY"},
        {521, "ERROR_LOGON_WEB_VERIFY_TIMEOUT"},
        {1001, "ERROR_NETWORK_MODULE_CANT_RESOLVE_ADDRESS"},
        {1016, "ERROR_NETWORK_MODULE_SOCKET_CLOSED"},
        {1232, "ERROR_NETWORK_MODULE_OPENSSL_X509_APPLICATION_VERIFICATION"},
        {1400, "ERROR_WEBSOCKET_HANDSHAKE"},
        {1930, "ERROR_REGISTRY_MALFORMED_STRING"},
        {3006, "ERROR_RPC_REQUEST_TIMED_OUT"},
        {3036, "ERROR_RPC_INVALID_ROUTE"},
        {11806, "ERROR_CLUB_MEMBERSHIP_JOINED_ABOVE_LIMIT"},
        {14404, "ERROR_HTTP_FILE_NOT_FOUND"},
        {14501, "ERROR_HTTP_OAUTH2_DISCOVERY_FAILED"},
        {14505, "ERROR_HTTP_OAUTH2_INVALID_CONTEXT"},
        {30003, "ERROR_MATCHMAKING_30003"},
        {40019, "ERROR_SESSION_TOKEN_EXPIRED"},
        {45005, "ERROR_REPORT_UNCONFIRMED"},
    };
    for (const auto& c : cases) EXPECT_STREQ(hyv::GetStatusName(c.code), c.name) << c.code;
}

TEST(StatusNames, CodesWithoutNameGiveTheFallbackText) {
    // Several of these sit right beside named codes: 1017 follows 1016, 3007 lies between 3006 and
    // 3008, and 45006 is one past 45005. A lookup that settled for the nearest entry would fail
    // here.
    const uint32_t unnamed[] = {8,     9,     14,    111,         520,        1017,  1024,
                                3001,  3007,  3015,  14010,       14024,      14301, 14403,
                                14500, 99999, 45006, 0xffffffffu, 0x80000000u};
    for (uint32_t code : unnamed) EXPECT_STREQ(hyv::GetStatusName(code), "Status has no name.") << code;
    // The fallback holds lower-case letters, which no name does.
    EXPECT_NE(std::strpbrk(hyv::kStatusHasNoName, "abcdefghijklmnopqrstuvwxyz"), nullptr);
}

TEST(StatusResult, DefaultsToSuccessWithoutMessage) {
    hyv::StatusResult r;
    EXPECT_EQ(r.code, hyv::ERROR_OK);
    EXPECT_TRUE(r.message.empty());
    // The order in the braces matters: the code comes first, then the message.
    hyv::StatusResult copy = {hyv::ERROR_RPC_REQUEST_TIMED_OUT, "late"};
    hyv::StatusResult other = copy;
    EXPECT_EQ(other.code, 3006u);
    EXPECT_EQ(other.message, "late");
}

}  // namespace
