// Generated-class behaviour that the byte table cannot show: declared defaults read while unset,
// Clear, oneof switching, merge and copy rules, unknown fields kept through copies, enum validity.
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <string>

#include "hyv/low/pb/client/api/client/v2/authentication_types.pb.h"
#include "hyv/low/pb/client/api/client/v2/presence_types.pb.h"
#include "hyv/low/pb/client/api/client/v2/session_listener.pb.h"
#include "hyv/low/pb/client/api/client/v2/session_types.pb.h"
#include "hyv/low/pb/client/api/common/v2/attribute_types.pb.h"
#include "hyv/low/pb/client/api/common/v2/game_account_handle.pb.h"
#include "hyv/low/pb/client/connection_service.pb.h"
#include "hyv/low/pb/client/global_extensions/field_options.pb.h"
#include "hyv/low/pb/client/global_extensions/method_options.pb.h"
#include "hyv/low/pb/client/global_extensions/service_options.pb.h"
#include "hyv/low/pb/client/rpc_config.pb.h"
#include "hyv/low/pb/client/rpc_types.pb.h"

namespace {

using namespace hyv::protocol;

// The length comes from the iterator pair, so zero bytes inside the list are kept; building from a
// plain C string would stop at the first one, and wire data such as 08 00 18 01 needs them. Taking
// unsigned char lets values like 0xFF be written in braces without a narrowing error where char is
// signed.
std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

TEST(Semantics, DeclaredDefaultsReadWhileUnsetAndClearRestoresThem) {
    connection::v1::ConnectRequest connect;
    EXPECT_FALSE(connect.has_use_bindless_rpc());
    EXPECT_TRUE(connect.use_bindless_rpc());
    // The value set here must differ from the declared default of true. Otherwise the read after
    // Clear would pass even if Clear had left the field untouched.
    connect.set_use_bindless_rpc(false);
    connect.Clear();
    EXPECT_TRUE(connect.use_bindless_rpc());
    EXPECT_FALSE(connect.has_use_bindless_rpc());
    EXPECT_FALSE(connection::v1::ConnectResponse().use_bindless_rpc());
    EXPECT_FALSE(connection::v1::EchoRequest().network_only());

    config::RPCMethodConfig method;
    EXPECT_EQ(method.fixed_call_cost(), 1u);
    EXPECT_EQ(method.multiplier(), 1.0f);
    EXPECT_FALSE(method.has_fixed_call_cost() || method.has_multiplier());
    method.set_fixed_call_cost(7);
    method.set_multiplier(2.5f);
    method.set_max_packet_size(9);
    method.Clear();
    EXPECT_EQ(method.fixed_call_cost(), 1u);
    EXPECT_EQ(method.multiplier(), 1.0f);
    // Size follows presence, not value: fixed_call_cost and multiplier read as 1 again, yet add no
    // bytes because their presence bits are off. This also covers max_packet_size, which has no
    // check of its own after Clear.
    EXPECT_EQ(method.ByteSizeLong(), 0u);

    config::RPCMeterConfig meter;
    EXPECT_EQ(meter.income_per_second(), 1u);
    EXPECT_FALSE(meter.has_income_per_second());

    // Enums without a value 0 read their first value.
    HYVFieldOptions field;
    EXPECT_EQ(field.log(), HIDDEN);
    EXPECT_FALSE(field.has_log());
    EXPECT_EQ(EntityIdRestriction().kind(), EntityIdRestriction::ANY);

    Header header;
    EXPECT_EQ(header.status(), 0u);
    EXPECT_FALSE(header.has_status());
    // Writing the default value still counts as setting the field, so presence can tell an
    // explicit 0 from an absent status.
    header.set_status(0);
    EXPECT_TRUE(header.has_status());
    EXPECT_EQ(header.object_id(), 0u);
    EXPECT_EQ(header.size(), 0u);
}

TEST(Semantics, OneofMembersReplaceEachOther) {
    v2::Variant v;
    EXPECT_EQ(v.type_case(), v2::Variant::TYPE_NOT_SET);
    v.set_string_value("text");
    v.set_int_value(5);
    EXPECT_EQ(v.type_case(), v2::Variant::kIntValue);
    EXPECT_FALSE(v.has_string_value());
    // 0x10 is field 2 with wire type 0 (2 << 3 | 0) and 0x05 is the value. An exact match proves
    // that the earlier string is gone from the output too, not just hidden from has_string_value.
    EXPECT_EQ(v.SerializeAsString(), Bytes({0x10, 0x05}));

    v2::Variant target, source;
    target.set_string_value("s");
    source.set_blob_value("b");
    // Merging a oneof takes over the source's active member, so the string in target is dropped
    // although source never mentions it.
    target.MergeFrom(source);
    EXPECT_EQ(target.type_case(), v2::Variant::kBlobValue);
    EXPECT_EQ(target.blob_value(), "b");
    // A source without a member leaves the target's member alone.
    target.MergeFrom(v2::Variant());
    EXPECT_EQ(target.blob_value(), "b");

    FieldRestriction r;
    r.mutable_signed_()->add_exclude(-1);
    // Calling the mutable accessor is enough to switch the oneof, even before anything is added.
    // It destroys the signed_ message, so a pointer obtained from mutable_signed_ must not be used
    // past this point.
    r.mutable_unsigned_()->add_exclude(0);
    EXPECT_EQ(r.type_case(), FieldRestriction::kUnsigned);
    EXPECT_FALSE(r.has_signed_());
    EXPECT_EQ(r.signed_().exclude_size(), 0);  // reading an unset member gives the default
    EXPECT_EQ(r.type_case(), FieldRestriction::kUnsigned);
    r.clear_type();
    EXPECT_EQ(r.type_case(), FieldRestriction::TYPE_NOT_SET);
    EXPECT_EQ(r.ByteSizeLong(), 0u);
    r.mutable_float_()->add_exclude(1.0f);
    EXPECT_EQ(r.type_case(), FieldRestriction::kFloat);

    authentication::v2::client::LogonOptions logon;
    // Case values equal the field numbers of the members, with 0 for none, so the literals 10 and
    // 11 here and 2 for external_id below also pin the field numbering.
    EXPECT_EQ(logon.additional_id_case(), 0);
    logon.set_email("e");
    EXPECT_EQ(logon.additional_id_case(), 10);
    logon.set_phone_number("p");
    EXPECT_EQ(logon.additional_id_case(), 11);
    EXPECT_EQ(logon.email(), "");
    logon.Clear();
    EXPECT_EQ(logon.additional_id_case(), 0);

    session::v2::client::BenefactorId benefactor;
    benefactor.set_uuid("u");
    benefactor.set_external_id(7);
    EXPECT_EQ(benefactor.type_case(), 2);
    EXPECT_FALSE(benefactor.has_uuid());
}

TEST(Semantics, MergeCopiesPresentFieldsAppendsRepeatedAndMergesSubMessages) {
    account::v2::GameAccountHandle full, region_only;
    full.set_id(1);
    full.set_title_id(2);
    full.set_region(3);
    region_only.set_region(9);
    // Only region is present in the source, so id and title_id keep 1 and 2 while region goes from
    // 3 to 9. A merge that copied absent fields would reset the first two to 0.
    full.MergeFrom(region_only);
    EXPECT_EQ(full.id(), 1u);
    EXPECT_EQ(full.title_id(), 2u);
    EXPECT_EQ(full.region(), 9u);

    Header a, b;
    a.set_service_id(0);
    a.set_token(1);
    a.add_error()->set_status(1);
    b.add_error()->set_status(2);
    b.set_error_reason("r");
    a.MergeFrom(b);
    // This has to be a fatal check, because error(1) below is out of range unless the two lists
    // were joined. The target's entries come first: statuses {1} and {2} give {1, 2}.
    ASSERT_EQ(a.error_size(), 2);
    EXPECT_EQ(a.error(1).status(), 2u);
    EXPECT_EQ(a.token(), 1u);
    EXPECT_EQ(a.error_reason(), "r");

    connection::v1::ConnectRequest x, y;
    x.mutable_client_sdk_info()->set_sdk_name("n");
    y.mutable_client_sdk_info()->mutable_sdk_version()->set_major_version(9);
    // Both sides hold a client_sdk_info, each with a different part filled in. The merge recurses
    // into it; replacing the whole sub-message would lose the name "n".
    x.MergeFrom(y);
    EXPECT_EQ(x.client_sdk_info().sdk_name(), "n");
    EXPECT_EQ(x.client_sdk_info().sdk_version().major_version(), 9u);

    Header self;
    self.set_token(4);
    // CopyFrom is a Clear followed by a merge, so copying a message onto itself must return early
    // or the token would be wiped before it is read.
    self.CopyFrom(self);
    EXPECT_EQ(self.token(), 4u);
}

TEST(Semantics, UnknownFieldsSurviveCopyMergeAndDebugText) {
    // The pairs are field 1 = 0, field 3 = 1 and field 12 = 5 (0x60 is 12 << 3). Header does not
    // declare 12, so it is kept as unknown and printed by number. It stands last because unknown
    // fields are written after the known ones; placed earlier, the byte comparisons below would
    // fail.
    const std::string wire = Bytes({0x08, 0x00, 0x18, 0x01, 0x60, 0x05});
    Header parsed;
    ASSERT_TRUE(parsed.ParseFromString(wire));
    EXPECT_EQ(parsed.ShortDebugString(), "service_id: 0 token: 1 12: 5");

    Header copy(parsed);
    EXPECT_EQ(copy.SerializeAsString(), wire);
    Header assigned;
    assigned.CopyFrom(parsed);
    EXPECT_EQ(assigned.SerializeAsString(), wire);
    Header merged;
    merged.set_service_id(0);
    merged.set_token(1);
    merged.MergeFrom(parsed);
    EXPECT_EQ(merged.SerializeAsString(), wire);

    // An undeclared enum value stays as an unknown varint of its field.
    connection::v1::ConnectRequest connect;
    // 0x20 is field 4 as a varint, with value 2, which MeteringLevel does not declare. Parsing
    // still succeeds, but the field stays unset and its getter returns the default.
    ASSERT_TRUE(connect.ParseFromString(Bytes({0x20, 0x02})));
    EXPECT_FALSE(connect.has_metering_level());
    EXPECT_EQ(connect.metering_level(), connection::v1::METERING_LEVEL_LEGACY);
    HYVMethodOptions method;
    ASSERT_TRUE(method.ParseFromString(Bytes({0x10, 0x04})));
    EXPECT_FALSE(method.has_client_identity_routing());
    EXPECT_EQ(method.SerializeAsString(), Bytes({0x10, 0x04}));
}

// The log handler is a plain function pointer, so the lambda installed below cannot capture a
// local counter and has to count in a variable with static storage.
int g_protobuf_log_records = 0;

TEST(Semantics, StringFieldsAreNotCheckedForUtf8) {
    // Not valid UTF-8; the parser keeps it as it is, says nothing, in every build type. (Python's
    // protobuf runtime rejects it, so this row cannot live in the shared vector table.)
    const std::string wire = Bytes({0x08, 0x00, 0x18, 0x01, 0xA2, 0x01, 0x02, 0xFF, 0xC0});
    g_protobuf_log_records = 0;
    // The handler is process-wide, so the old one is kept and put back at the end. The checks in
    // between are non-fatal EXPECTs, because a failing ASSERT would return early and leave this
    // handler installed for later tests.
    google::protobuf::LogHandler* previous = google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel, const char*, int, const std::string&) { ++g_protobuf_log_records; });
    Header header;
    EXPECT_TRUE(header.ParseFromString(wire));
    // The tag bytes A2 01 decode to 0x22 + 128 = 162, which is field 20 with wire type 2; the next
    // byte gives length 2, leaving FF C0 as the string.
    EXPECT_EQ(header.error_reason(), Bytes({0xFF, 0xC0}));
    EXPECT_EQ(header.SerializeAsString(), wire);
    google::protobuf::SetLogHandler(previous);
    EXPECT_EQ(g_protobuf_log_records, 0);
}

TEST(Semantics, UnsetSubMessagesReadAsDefaultInstances) {
    session::v2::client::SessionCreatedNotification created;
    ASSERT_TRUE(created.ParseFromString(""));
    EXPECT_EQ(created.status(), 0u);
    // Addresses are compared, not contents: the getter of an unset sub-message returns a reference
    // to the shared default instance and allocates nothing. The same holds one level down for
    // game_account.
    EXPECT_EQ(&created.session_id(), &session::v2::client::SessionId::default_instance());
    EXPECT_EQ(created.session_id().account_id(), 0u);
    EXPECT_EQ(created.session_id().instance_id(), "");
    EXPECT_EQ(&created.session_id().game_account(), &account::v2::GameAccountHandle::default_instance());
    EXPECT_FALSE(created.has_session_id());

    presence::v2::PresenceFieldUpdate update;
    EXPECT_EQ(update.key().field(), 0u);
    EXPECT_EQ(update.value().type_case(), v2::Variant::TYPE_NOT_SET);
    // The const getters above must not create the sub-messages they read, so presence is checked
    // after those reads.
    EXPECT_FALSE(update.has_key() || update.has_value() || update.has_delete_());
    update.set_delete_(false);
    // 0x18 is field 3 as a varint. An explicitly set false is written out as 18 00 instead of
    // being skipped as a default.
    EXPECT_EQ(update.SerializeAsString(), Bytes({0x18, 0x00}));

    // Every message of the v2 service files is initialized in any state.
    EXPECT_TRUE(created.IsInitialized());
    EXPECT_TRUE(update.IsInitialized());
}

TEST(Semantics, EnumValidityFollowsTheDeclaredValues) {
    EXPECT_TRUE(connection::v1::MeteringLevel_IsValid(1));
    // The unknown-field test relies on 2 being undeclared here, and on 4 being undeclared for
    // ClientIdentityRoutingType. Declaring either value would make the parser store it in the
    // field and break that test as well.
    EXPECT_FALSE(connection::v1::MeteringLevel_IsValid(2));
    // An enum need not contain 0, which is why an unset field of this type reads as its first
    // declared value instead.
    EXPECT_FALSE(LogOption_IsValid(0));
    EXPECT_TRUE(LogOption_IsValid(2));
    EXPECT_FALSE(ClientIdentityRoutingType_IsValid(4));
    // Checking 3 as accepted and 4 as rejected pins the upper end of the range, so a value added
    // or dropped there shows up as a failure.
    EXPECT_TRUE(HYVServiceOptions::ServiceType_IsValid(3));
    EXPECT_FALSE(HYVServiceOptions::ServiceType_IsValid(4));
    EXPECT_FALSE(ClientRegisterMethodType_IsValid(4));
    EXPECT_FALSE(EntityIdRestriction::Kind_IsValid(6));
    EXPECT_FALSE(presence::v2::PresenceQueryBehavior_IsValid(3));
    EXPECT_TRUE(presence::v2::PresenceAccountStatus_IsValid(3));
    EXPECT_FALSE(session::v2::client::SessionDestructionStatusDetails_IsValid(0));
    EXPECT_TRUE(session::v2::client::SessionDestructionStatusDetails_IsValid(13));
    EXPECT_FALSE(session::v2::client::SessionRestrictionType_IsValid(4));
    EXPECT_FALSE(v2::AttributeFilter::Operation_IsValid(7));
}

}  // namespace
