/*
 * Checks a table of names for programs, groups and fields that is reached through one shared
 * object. The fixture creates that object before each of its tests and destroys it afterwards, so
 * no name carries over. Registration and the single adds keep the first name given for a key, and
 * neither brings the object into being when it does not exist. Groups and fields are looked up by
 * a key of title, unique id, group and field. The last test covers the conversion between text and
 * program codes.
 */
#include <gtest/gtest.h>

#include "base/Text.h"
#include "hyv/low/pb/client/api/client/v2/presence_types.pb.h"
#include "low/PresenceFieldNames.h"

namespace {

using hyv::PresenceFieldNames;

// The code of the text QN, one byte per letter: 0x51 << 8 | 0x4E.
constexpr uint32_t kQN = 0x514E;

class PresenceNamesTest : public ::testing::Test {
protected:
    void SetUp() override { PresenceFieldNames::Create(); }
    void TearDown() override { PresenceFieldNames::Destroy(); }
    const PresenceFieldNames& Names() { return *PresenceFieldNames::Get(); }
    // Uses find rather than at, so a missing key gives a text to compare instead of an exception.
    std::string Field(uint32_t group, uint32_t field) {
        auto it = Names().FieldNames().find(PresenceFieldNames::Key(kQN, group, field));
        return it == Names().FieldNames().end() ? "<none>" : it->second;
    }
};

TEST_F(PresenceNamesTest, TwoRegistrationsLeaveOneEntryPerKey) {
    hyv::RegisterPresenceFieldNames();
    hyv::RegisterPresenceFieldNames();
    EXPECT_EQ(13u, Names().ProgramNames().size());
    EXPECT_EQ(2u, Names().GroupNames().size());
    EXPECT_EQ(39u, Names().FieldNames().size());
    size_t account = 0, gameAccount = 0;
    for (const auto& [key, name] : Names().FieldNames()) {
        EXPECT_EQ(kQN, key.title_id);
        EXPECT_EQ(0u, key.unique_id);
        // Each comparison adds 0 or 1. The sums checked below, 17 and 22, make up all 39 entries,
        // so no field belongs to a third group.
        account += key.group == 1;
        gameAccount += key.group == 2;
    }
    EXPECT_EQ(17u, account);
    EXPECT_EQ(22u, gameAccount);
}

TEST_F(PresenceNamesTest, ContentUnderItsKeys) {
    hyv::RegisterPresenceFieldNames();
    EXPECT_EQ("qnrt", Names().ProgramNames().at(kQN));
    EXPECT_EQ("kolm", Names().ProgramNames().at(0x4B4F4C4D));
    EXPECT_EQ("oqa", Names().ProgramNames().at(hyv::StringToFourCC("Oqa")));
    EXPECT_EQ("account", Names().GroupNames().at(PresenceFieldNames::Key(kQN, 1, 0)));
    EXPECT_EQ("game_account", Names().GroupNames().at(PresenceFieldNames::Key(kQN, 2, 0)));
    EXPECT_EQ("external_identities", Field(1, 26));
    EXPECT_EQ("client_rich_presence", Field(2, 1000));  // not cut to a narrower type
    // 1000 & 0xFF is 232, the field number the name would sit under if the key kept only eight
    // bits.
    EXPECT_EQ("<none>", Field(2, 1000 & 0xFF));
    EXPECT_EQ("<none>", Field(1, 9));
}

TEST_F(PresenceNamesTest, FirstRegistrationWins) {
    hyv::RegisterPresenceFieldNames();
    PresenceFieldNames::AddFieldName(1, 4, "another");
    PresenceFieldNames::AddGroupName(2, "another");
    PresenceFieldNames::AddProgramName(kQN, "another");
    hyv::RegisterPresenceFieldNames();
    EXPECT_EQ("quenlar_tag", Field(1, 4));
    EXPECT_EQ("game_account", Names().GroupNames().at(PresenceFieldNames::Key(kQN, 2, 0)));
    EXPECT_EQ("qnrt", Names().ProgramNames().at(kQN));
    // A name added before the registration is the one that stays.
    PresenceFieldNames::Destroy();
    PresenceFieldNames::Create();
    PresenceFieldNames::AddFieldName(2, 8, "mine");
    hyv::RegisterPresenceFieldNames();
    EXPECT_EQ("mine", Field(2, 8));
    // Still 39: the early name took the place of a registered one and added no entry.
    EXPECT_EQ(39u, Names().FieldNames().size());
}

TEST_F(PresenceNamesTest, KeysFromTheMessageAndTheirHash) {
    hyv::RegisterPresenceFieldNames();
    hyv::protocol::presence::v2::PresenceFieldKey message;
    message.set_title_id(kQN);
    message.set_group(1);
    message.set_field(4);
    const PresenceFieldNames::Key key(message);
    EXPECT_EQ("quenlar_tag", Names().FieldNames().at(key));
    message.set_unique_id(1);  // every field of the key counts
    EXPECT_EQ(0u, Names().FieldNames().count(PresenceFieldNames::Key(message)));
    // The combination of the four fields' FNV-1a values, computed independently.
    EXPECT_EQ(0x4cd89a6506edafb9ull, static_cast<uint64_t>(PresenceFieldNames::KeyHash()(key)));
}

TEST(PresenceNamesWithoutObject, AddsDoNothing) {
    // No fixture here, so nothing creates the object; Destroy makes sure of that whatever test ran
    // before.
    PresenceFieldNames::Destroy();
    ASSERT_EQ(nullptr, PresenceFieldNames::Get());
    PresenceFieldNames::AddProgramName(kQN, "x");
    hyv::RegisterPresenceFieldNames();
    EXPECT_EQ(nullptr, PresenceFieldNames::Get());
}

TEST(ProgramCodeOfText, ShiftsEachByteIn) {
    // The bytes of a and b: 97 * 256 + 98.
    EXPECT_EQ(24930u, hyv::StringToFourCC("ab"));
    EXPECT_EQ(0u, hyv::StringToFourCC(""));
    EXPECT_EQ(0x576E3634u, hyv::StringToFourCC("Wn64"));
    // Each new byte moves the code up by eight bits, so in 32 bits the fifth byte pushes the first
    // one out.
    EXPECT_EQ(hyv::StringToFourCC("bcde"), hyv::StringToFourCC("abcde"));  // the last four remain
    EXPECT_EQ("QN", hyv::FourCCToString(hyv::StringToFourCC("QN")));
}

}  // namespace
