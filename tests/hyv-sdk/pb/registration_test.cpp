// Start-up registration of the schema: every file is in the generated pool before main, with its
// package, imports, declarations, services, methods and options readable from the descriptors,
// the option extensions known to the pool and decoded as typed messages.
//
// Only the option files' headers are included here: the other files are found through the pool
// alone, which they reach only through their own static initializers (so a linker that dropped
// unreferenced objects would make this test fail).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hyv/low/pb/client/global_extensions/field_options.pb.h"
#include "hyv/low/pb/client/global_extensions/file_options.pb.h"
#include "hyv/low/pb/client/global_extensions/message_options.pb.h"
#include "hyv/low/pb/client/global_extensions/method_options.pb.h"
#include "hyv/low/pb/client/global_extensions/service_options.pb.h"

namespace {

namespace pb = google::protobuf;
using hyv::protocol::FieldRestriction;
using hyv::protocol::HYVMethodOptions;
using hyv::protocol::HYVServiceOptions;
using hyv::protocol::RepeatedFieldRestriction;

// The generated pool is the process-wide registry that protobuf fills from the compiled-in schema
// files. It owns the descriptors it returns, so the tests keep plain pointers and free nothing. A
// lookup by a name it does not hold gives null, which is why lookups below are followed by a null
// check.
const pb::DescriptorPool* Pool() { return pb::DescriptorPool::generated_pool(); }

// Joined in front of the names in the tables to give the path a file is registered under:
// "rpc_types.proto" becomes "hyv/low/pb/client/rpc_types.proto". Service, message and field names
// are looked up without it, since those carry a package and not a path.
const std::string kPrefix = "hyv/low/pb/client/";

// The 33 registered schema files.
const std::vector<std::string> kAllFiles = {
    "api/common/v2/game_account_handle.proto",
    "api/client/v2/session_types.proto",
    "api/client/v2/session_listener.proto",
    "api/client/v2/session_service.proto",
    "api/client/v2/authentication_listener.proto",
    "api/common/v2/attribute_types.proto",
    "api/client/v2/presence_types.proto",
    "api/client/v2/presence_service.proto",
    "connection_service.proto",
    "api/client/v2/authentication_types.proto",
    "api/client/v2/authentication_service.proto",
    "rpc_types.proto",
    "semantic_version.proto",
    "rpc_config.proto",
    "content_handle_types.proto",
    "presence_types.proto",
    "api/server/v2/session_listener.proto",
    "api/common/v2/account_identity.proto",
    "api/client/v2/presence_listener.proto",
    "global_extensions/field_options.proto",
    "global_extensions/file_options.proto",
    "global_extensions/service_options.proto",
    "global_extensions/method_options.proto",
    "global_extensions/message_options.proto",
    "entity_types.proto",
    "api/client/v1/channel_types.proto",
    "attribute_types.proto",
    "global_extensions/range.proto",
    "global_extensions/routing.proto",
    "global_extensions/register_method_types.proto",
    "api/common/v1/invitation_types.proto",
    "account_types.proto",
    "api/client/v1/channel_id.proto",
};

// Goes through kAllFiles by name and checks what holds for the whole schema. The size check pins
// the length of the list itself, so a file added to the schema needs both a new entry and a new
// count here.
TEST(Registration, AllThirtyThreeFilesAreInTheGeneratedPool) {
    ASSERT_EQ(kAllFiles.size(), 33u);
    for (const std::string& name : kAllFiles) {
        const pb::FileDescriptor* file = Pool()->FindFileByName(kPrefix + name);
        // ASSERT leaves the whole test at the first name that is not found, because the lines
        // below dereference the pointer. The other checks in the loop use EXPECT, so one run
        // reports all the files that differ.
        ASSERT_NE(file, nullptr) << name;
        EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO2) << name;
        // rfind with start position 0 can match only at index 0, so this is a prefix test:
        // "hyv.protocol.account.v2" gives 0, while a package starting with anything else gives
        // npos.
        EXPECT_EQ(file->package().rfind("hyv.protocol", 0), 0u) << name;
        EXPECT_EQ(file->options().optimize_for(), pb::FileOptions::SPEED) << name;
        // With this option off, protoc generates no C++ service classes. The services are still
        // present as descriptors, which is how the later tests read them.
        EXPECT_FALSE(file->options().cc_generic_services()) << name;
        for (int i = 0; i < file->dependency_count(); ++i) {
            const std::string& dep = file->dependency(i)->name();
            // An import may be protobuf's own descriptor.proto or a file under kPrefix, and
            // nothing else. A new dependency on another schema tree, or on another well-known type
            // such as timestamp.proto, fails here with both names in the message.
            EXPECT_TRUE(dep == "google/protobuf/descriptor.proto" || dep.rfind(kPrefix, 0) == 0)
                << name << " imports " << dep;
        }
    }
}

// When options are parsed, a custom option whose extension is not registered is kept as an unknown
// field. An empty unknown set therefore means that each option set here was matched to a known
// one. Only the top level of the options message is examined, not the messages held inside its
// extensions.
bool NoUnknown(const pb::Message& options) {
    return options.GetReflection()->GetUnknownFields(options).empty();
}

// Walks one message and, by recursion, the messages nested in it, and returns how many messages
// and fields in that tree carry options. Extensions and enums declared inside are checked for
// unknown options but not counted. The checks must be EXPECT here, since gtest's ASSERT macros
// work only in functions that return void.
int CheckMessage(const pb::Descriptor* d) {
    int count = 0;
    EXPECT_TRUE(NoUnknown(d->options())) << d->full_name();
    for (int i = 0; i < d->field_count(); ++i) {
        EXPECT_TRUE(NoUnknown(d->field(i)->options())) << d->field(i)->full_name();
        // The comparison adds 0 or 1. An options message with nothing set serializes to zero
        // bytes, and built-in options count as well as custom ones: a field with both packed and a
        // restriction still adds just 1.
        count += d->field(i)->options().ByteSizeLong() > 0;
    }
    for (int i = 0; i < d->extension_count(); ++i) EXPECT_TRUE(NoUnknown(d->extension(i)->options()));
    for (int i = 0; i < d->enum_type_count(); ++i) EXPECT_TRUE(NoUnknown(d->enum_type(i)->options()));
    for (int i = 0; i < d->nested_type_count(); ++i) count += CheckMessage(d->nested_type(i));
    // The message's own options add one more. A message that has an option, two annotated fields
    // and no nested types returns 2 + 1 = 3.
    return count + (d->options().ByteSizeLong() > 0);
}

// Every custom option of every file is decoded into its typed extension: none is left over as an
// unknown field of a descriptor's options.
TEST(Registration, EveryCustomOptionIsDecodedAsItsTypedExtension) {
    // Sums the result of CheckMessage for each top-level message and one for each method that has
    // method_options. Options on files, enums, extensions and services are checked for unknown
    // fields but add nothing to the total.
    int annotated = 0;
    for (const std::string& name : kAllFiles) {
        const pb::FileDescriptor* file = Pool()->FindFileByName(kPrefix + name);
        ASSERT_NE(file, nullptr) << name;
        EXPECT_TRUE(NoUnknown(file->options())) << name;
        for (int i = 0; i < file->message_type_count(); ++i) annotated += CheckMessage(file->message_type(i));
        for (int i = 0; i < file->enum_type_count(); ++i)
            EXPECT_TRUE(NoUnknown(file->enum_type(i)->options()));
        for (int i = 0; i < file->extension_count(); ++i)
            EXPECT_TRUE(NoUnknown(file->extension(i)->options()));
        for (int i = 0; i < file->service_count(); ++i) {
            const pb::ServiceDescriptor* s = file->service(i);
            EXPECT_TRUE(NoUnknown(s->options())) << s->full_name();
            for (int j = 0; j < s->method_count(); ++j) {
                EXPECT_TRUE(NoUnknown(s->method(j)->options())) << s->method(j)->full_name();
                // HasExtension gives true or false and so adds 1 or 0. Unlike the count for
                // messages and fields, this one looks for method_options alone, so a method with
                // just a built-in option would not be counted.
                annotated += s->method(j)->options().HasExtension(hyv::protocol::method_options);
            }
        }
    }
    // The absence of unknown fields is not enough by itself, because a schema stripped of its
    // options would pass those checks too. This lower bound closes that gap. The methods listed in
    // kServices give 32, so at least 29 more annotations have to come from elsewhere, such as
    // messages and fields.
    EXPECT_GT(annotated, 60);  // the schema is annotated throughout; a lost option pass would show
}

// Expected shape of one schema file, compared field by field with its descriptor. Names and
// imports are relative to kPrefix, except that an import starting with "@" is a full path from
// outside the tree and is used as written after the mark is removed.
struct FileSpec {
    std::string name;
    std::string package;
    std::vector<std::string> imports;  // in order; "!" prefix: public
    // These count top-level declarations only; a message or enum nested in another message is not
    // included. The table gives them in this order, so 10, 1, 0, 3 for field_options.proto means
    // ten messages, one enum, no service and three extensions.
    int messages, enums, services, extensions;
};

// Files of the RPC core types and the client service APIs, as declared.
const std::vector<FileSpec> kFileSpecs = {
    {"api/common/v2/game_account_handle.proto", "hyv.protocol.account.v2", {"rpc_types.proto"}, 1, 0, 0, 0},
    {"api/client/v2/session_types.proto",
     "hyv.protocol.session.v2.client",
     {"api/common/v2/game_account_handle.proto", "rpc_types.proto"},
     11,
     2,
     0,
     0},
    {"api/client/v2/session_listener.proto",
     "hyv.protocol.session.v2.client",
     {"api/client/v2/session_types.proto", "rpc_types.proto"},
     5,
     0,
     1,
     0},
    {"api/client/v2/session_service.proto",
     "hyv.protocol.session.v2.client",
     {"api/common/v2/account_identity.proto", "api/common/v2/game_account_handle.proto",
      "api/client/v2/session_types.proto", "rpc_types.proto"},
     10,
     0,
     1,
     0},
    {"api/client/v2/authentication_listener.proto",
     "hyv.protocol.authentication.v2.client",
     {"api/client/v2/authentication_types.proto", "rpc_types.proto"},
     3,
     0,
     1,
     0},
    {"api/common/v2/attribute_types.proto", "hyv.protocol.v2", {}, 3, 0, 0, 0},
    {"api/client/v2/presence_types.proto",
     "hyv.protocol.presence.v2",
     {"api/common/v2/attribute_types.proto", "api/common/v2/game_account_handle.proto"},
     8,
     2,
     0,
     0},
    {"api/client/v2/presence_service.proto",
     "hyv.protocol.presence.v2.client",
     {"api/client/v2/presence_types.proto", "rpc_types.proto"},
     5,
     0,
     1,
     0},
    {"connection_service.proto",
     "hyv.protocol.connection.v1",
     {"content_handle_types.proto", "rpc_types.proto", "semantic_version.proto"},
     12,
     1,
     1,
     0},
    {"api/client/v2/authentication_types.proto",
     "hyv.protocol.authentication.v2.client",
     {"rpc_types.proto", "api/common/v2/game_account_handle.proto"},
     3,
     0,
     0,
     0},
    {"api/client/v2/authentication_service.proto",
     "hyv.protocol.authentication.v2.client",
     {"api/client/v2/authentication_types.proto", "rpc_types.proto"},
     4,
     0,
     1,
     0},
    {"rpc_types.proto",
     "hyv.protocol",
     {"!global_extensions/field_options.proto", "!global_extensions/file_options.proto",
      "!global_extensions/method_options.proto", "!global_extensions/message_options.proto",
      "!global_extensions/service_options.proto"},
     8,
     0,
     0,
     0},
    {"semantic_version.proto", "hyv.protocol", {}, 1, 0, 0, 0},
    {"rpc_config.proto", "hyv.protocol.config", {}, 2, 0, 0, 0},
    {"content_handle_types.proto", "hyv.protocol", {}, 2, 0, 0, 0},
    {"api/server/v2/session_listener.proto",
     "hyv.protocol.session.v2.server",
     {"api/client/v2/session_types.proto", "rpc_types.proto"},
     1,
     0,
     1,
     0},
    {"api/common/v2/account_identity.proto",
     "hyv.protocol.account.v2",
     {"rpc_types.proto", "api/common/v2/game_account_handle.proto"},
     1,
     0,
     0,
     0},
    {"api/client/v2/presence_listener.proto",
     "hyv.protocol.presence.v2",
     {"api/client/v2/presence_types.proto", "rpc_types.proto"},
     3,
     0,
     1,
     0},
    {"global_extensions/field_options.proto",
     "hyv.protocol",
     {"@google/protobuf/descriptor.proto", "global_extensions/range.proto"},
     10,
     1,
     0,
     3},
    {"global_extensions/file_options.proto",
     "hyv.protocol",
     {"@google/protobuf/descriptor.proto"},
     1,
     0,
     0,
     1},
    {"global_extensions/service_options.proto",
     "hyv.protocol",
     {"@google/protobuf/descriptor.proto"},
     2,
     0,
     0,
     2},
    {"global_extensions/method_options.proto",
     "hyv.protocol",
     {"@google/protobuf/descriptor.proto", "global_extensions/routing.proto",
      "global_extensions/register_method_types.proto"},
     1,
     0,
     0,
     1},
    {"global_extensions/message_options.proto",
     "hyv.protocol",
     {"@google/protobuf/descriptor.proto"},
     1,
     0,
     0,
     1},
    {"global_extensions/range.proto", "hyv.protocol", {}, 3, 0, 0, 0},
    {"global_extensions/routing.proto", "hyv.protocol", {}, 0, 1, 0, 0},
    {"global_extensions/register_method_types.proto", "hyv.protocol", {}, 0, 1, 0, 0},
};

// Compares each file in kFileSpecs with its descriptor. Import order is part of the check, so
// reordering the import lines of a schema file requires the same change in the table.
TEST(Registration, FilesDeclareTheirPackagesImportsAndContents) {
    // The table covers 26 of the 33 files in kAllFiles. The other seven are covered only by the
    // two tests above, so a change in their package or number of messages would not be noticed
    // here.
    ASSERT_EQ(kFileSpecs.size(), 26u);
    for (const FileSpec& spec : kFileSpecs) {
        // Adds the file name to any failure reported until the end of this iteration, so the
        // checks below need not print it themselves.
        SCOPED_TRACE(spec.name);
        const pb::FileDescriptor* file = Pool()->FindFileByName(kPrefix + spec.name);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->package(), spec.package);
        // Has to stop the test on a mismatch, because the loop below uses the positions in
        // spec.imports as indexes into the file's dependencies.
        ASSERT_EQ(file->dependency_count(), static_cast<int>(spec.imports.size()));
        // Number of public imports seen so far. It serves as the index into the separate list of
        // public dependencies and, after the loop, as the expected length of that list.
        int publics = 0;
        for (size_t i = 0; i < spec.imports.size(); ++i) {
            std::string want = spec.imports[i];
            // The mark is read and remembered before want is rewritten, since the public check at
            // the end of the iteration still needs it and want no longer begins with "!" by then.
            bool is_public = want[0] == '!';
            if (is_public) {
                // For example, "!global_extensions/range.proto" would become
                // "hyv/low/pb/client/global_extensions/range.proto". An import with no mark gets
                // the same prefix but does not raise the count.
                want = kPrefix + want.substr(1);
                ++publics;
            } else if (want[0] == '@') {
                // Only the mark is dropped: "@google/protobuf/descriptor.proto" is compared as
                // "google/protobuf/descriptor.proto", without kPrefix.
                want = want.substr(1);
            } else {
                want = kPrefix + want;
            }
            EXPECT_EQ(file->dependency(static_cast<int>(i))->name(), want);
            if (is_public) {
                // The public list skips ordinary imports, so its index is not i. The count was
                // already raised for this import, hence the minus one: the first public import is
                // entry 0. Comparing pointers is enough, since a pool holds one descriptor per
                // file.
                EXPECT_EQ(file->public_dependency(publics - 1), file->dependency(static_cast<int>(i)));
            }
        }
        // Catches the opposite case to the check in the loop: an import that is public in the
        // schema but has no "!" in the table.
        EXPECT_EQ(file->public_dependency_count(), publics);
        EXPECT_EQ(file->message_type_count(), spec.messages);
        EXPECT_EQ(file->enum_type_count(), spec.enums);
        EXPECT_EQ(file->service_count(), spec.services);
        EXPECT_EQ(file->extension_count(), spec.extensions);
    }
}

// A descriptor's index follows the order of declaration in the schema file, so the names are
// compared position by position. Inserting a message in the middle of one of these files shifts
// those after it, and the table must gain the name at the same place.
TEST(Registration, DeclarationOrderIsTheDescriptorIndex) {
    struct Order {
        std::string file;
        std::vector<std::string> messages;
    };
    const std::vector<Order> orders = {
        {"rpc_types.proto",
         {"NO_RESPONSE", "Address", "ProcessId", "ObjectAddress", "NoData", "ErrorInfo", "FanoutTarget",
          "Header"}},
        {"connection_service.proto",
         {"ClientSdkVersionInfo", "ConnectRequest", "ConnectionMeteringContentHandles", "ConnectResponse",
          "BoundService", "BindRequest", "BindResponse", "EchoRequest", "EchoResponse", "DisconnectRequest",
          "DisconnectNotification", "EncryptRequest"}},
        {"api/client/v2/session_types.proto",
         {"CreateOptions", "StateOptions", "RestoreOptions", "SessionId", "BillingState", "SessionConstraint",
          "SessionState", "BenefactorId", "BenefactorState", "SessionVariables", "SessionKey"}},
        {"api/client/v2/session_listener.proto",
         {"SessionCreatedNotification", "SessionDestroyedNotification", "SessionGameTimeWarningNotification",
          "SessionQueueUpdatedNotification", "SessionQueueEndNotification"}},
        {"api/client/v2/presence_types.proto",
         {"RichPresenceKey", "PresenceFieldKey", "PresenceField", "PresenceFieldState", "PresenceFieldUpdate",
          "PresenceOnlineGameAccount", "PresenceOnlineGameAccountFieldValue",
          "PresenceExternalIdentityFieldValue"}},
        {"api/client/v2/presence_service.proto",
         {"BatchSubscribeRequest", "BatchUnsubscribeRequest", "QueryRequest", "QueryResponse",
          "UpdateRequest"}},
        {"api/client/v2/presence_listener.proto",
         {"PresenceStateUpdatedNotification", "SubscribeFailureResult", "SubscribeFailureNotification"}},
    };
    for (const Order& o : orders) {
        const pb::FileDescriptor* file = Pool()->FindFileByName(kPrefix + o.file);
        ASSERT_NE(file, nullptr) << o.file;
        // Guards the indexing below. The sizes repeat the message counts in kFileSpecs, for
        // instance 12 for connection_service.proto, so adding a message to one of these files
        // means updating both tables.
        ASSERT_EQ(file->message_type_count(), static_cast<int>(o.messages.size())) << o.file;
        for (size_t i = 0; i < o.messages.size(); ++i) {
            EXPECT_EQ(file->message_type(static_cast<int>(i))->name(), o.messages[i]) << o.file;
        }
    }
}

// Expected declaration of one method. The types are full names because inputs and outputs may live
// in another package than the service, as NO_RESPONSE and NoData do.
struct MethodSpec {
    // Value of the id in method_options, which is independent of the method's position. In the
    // client SessionListener, OnSessionGameTimeWarning is at index 2 but has id 4, and the ids of
    // PresenceService start at 3.
    uint32_t id;
    std::string name;
    std::string input;   // full name
    std::string output;  // full name
    // Stands for both the value and the presence of the option: false means that the schema does
    // not set it at all, not that it is set to false.
    bool obsolete;
};

// Expected declaration of one service: where it is found, what its two option extensions say, and
// its methods in order of declaration.
struct ServiceSpec {
    std::string full_name;
    std::string file;
    // Kept as its own column because it cannot be derived from full_name by swapping the first
    // part. ConnectionService has no "v1" in it, and PresenceListener has an extra "client" that
    // its package lacks.
    std::string descriptor_name;
    // Directions as set in sdk_service_options. In the table the listeners are inbound, the other
    // services outbound, and ConnectionService both; it is also the one service that does not use
    // a client id.
    bool inbound, outbound, use_client_id;
    std::vector<MethodSpec> methods;
};

// These two strings must stay above kServices. Objects at namespace scope in one source file are
// initialized from top to bottom, and the table copies both while it is being built.
const std::string kNoResponse = "hyv.protocol.NO_RESPONSE";
const std::string kNoData = "hyv.protocol.NoData";

// Each entry gives the names, then inbound, outbound and use_client_id, then the methods with
// their obsolete flag last. Bind and Encrypt of ConnectionService are the only methods marked
// obsolete. Methods must be listed in the order of the schema, even where their ids have gaps.
const std::vector<ServiceSpec> kServices = {
    {"hyv.protocol.connection.v1.ConnectionService",
     "connection_service.proto",
     "qnrt.protocol.connection.ConnectionService",
     true,
     true,
     false,
     {{1, "Connect", "hyv.protocol.connection.v1.ConnectRequest",
       "hyv.protocol.connection.v1.ConnectResponse", false},
      {2, "Bind", "hyv.protocol.connection.v1.BindRequest", "hyv.protocol.connection.v1.BindResponse", true},
      {3, "Echo", "hyv.protocol.connection.v1.EchoRequest", "hyv.protocol.connection.v1.EchoResponse", false},
      {4, "ForceDisconnect", "hyv.protocol.connection.v1.DisconnectNotification", kNoResponse, false},
      {5, "KeepAlive", kNoData, kNoResponse, false},
      {6, "Encrypt", "hyv.protocol.connection.v1.EncryptRequest", kNoData, true},
      {7, "RequestDisconnect", "hyv.protocol.connection.v1.DisconnectRequest", kNoResponse, false}}},
    {"hyv.protocol.authentication.v2.client.AuthenticationService",
     "api/client/v2/authentication_service.proto",
     "qnrt.protocol.authentication.v2.client.AuthenticationService",
     false,
     true,
     true,
     {{1, "Logon", "hyv.protocol.authentication.v2.client.LogonRequest", kNoData, false},
      {2, "VerifyAuthToken", "hyv.protocol.authentication.v2.client.VerifyAuthTokenRequest", kNoData, false},
      {3, "GenerateAuthToken", "hyv.protocol.authentication.v2.client.GenerateAuthTokenRequest",
       "hyv.protocol.authentication.v2.client.GenerateAuthTokenResponse", false}}},
    {"hyv.protocol.authentication.v2.client.AuthenticationListener",
     "api/client/v2/authentication_listener.proto",
     "qnrt.protocol.authentication.v2.client.AuthenticationListener",
     true,
     false,
     true,
     {{1, "OnLogonComplete", "hyv.protocol.authentication.v2.client.LogonCompleteNotification", kNoResponse,
       false},
      {2, "OnLogonQueueUpdate", "hyv.protocol.authentication.v2.client.LogonQueueUpdateNotification",
       kNoResponse, false},
      {3, "OnLogonQueueEnd", kNoData, kNoResponse, false},
      {4, "OnExternalChallenge", "hyv.protocol.authentication.v2.client.ExternalChallengeNotification",
       kNoResponse, false}}},
    {"hyv.protocol.session.v2.client.SessionService",
     "api/client/v2/session_service.proto",
     "qnrt.protocol.session.v2.client.SessionService",
     false,
     true,
     true,
     {{1, "CreateSession", "hyv.protocol.session.v2.client.CreateSessionRequest",
       "hyv.protocol.session.v2.client.CreateSessionResponse", false},
      {2, "RestoreSession", "hyv.protocol.session.v2.client.RestoreSessionRequest",
       "hyv.protocol.session.v2.client.RestoreSessionResponse", false},
      {3, "DestroySession", "hyv.protocol.session.v2.client.DestroySessionRequest", kNoData, false},
      {4, "GetSignedSessionState", "hyv.protocol.session.v2.client.GetSignedSessionStateRequest",
       "hyv.protocol.session.v2.client.GetSignedSessionStateResponse", false},
      {5, "GetSessionState", "hyv.protocol.session.v2.client.GetSessionStateRequest",
       "hyv.protocol.session.v2.client.GetSessionStateResponse", false},
      {6, "MarkSessionAlive", "hyv.protocol.session.v2.client.MarkSessionAliveRequest", kNoData, false}}},
    {"hyv.protocol.session.v2.client.SessionListener",
     "api/client/v2/session_listener.proto",
     "qnrt.protocol.session.v2.client.SessionListener",
     true,
     false,
     true,
     {{1, "OnSessionCreated", "hyv.protocol.session.v2.client.SessionCreatedNotification", kNoResponse,
       false},
      {2, "OnSessionDestroyed", "hyv.protocol.session.v2.client.SessionDestroyedNotification", kNoResponse,
       false},
      {4, "OnSessionGameTimeWarning", "hyv.protocol.session.v2.client.SessionGameTimeWarningNotification",
       kNoResponse, false},
      {5, "OnSessionQueueUpdated", "hyv.protocol.session.v2.client.SessionQueueUpdatedNotification",
       kNoResponse, false},
      {6, "OnSessionQueueEnd", "hyv.protocol.session.v2.client.SessionQueueEndNotification", kNoResponse,
       false}}},
    {"hyv.protocol.session.v2.server.SessionListener",
     "api/server/v2/session_listener.proto",
     "qnrt.protocol.session.v2.server.SessionListener",
     true,
     false,
     true,
     {{2, "OnSessionUpdated", "hyv.protocol.session.v2.server.SessionUpdatedNotification", kNoResponse,
       false}}},
    {"hyv.protocol.presence.v2.client.PresenceService",
     "api/client/v2/presence_service.proto",
     "qnrt.protocol.presence.v2.client.PresenceService",
     false,
     true,
     true,
     {{3, "BatchSubscribe", "hyv.protocol.presence.v2.client.BatchSubscribeRequest", kNoData, false},
      {4, "BatchUnsubscribe", "hyv.protocol.presence.v2.client.BatchUnsubscribeRequest", kNoData, false},
      {5, "Query", "hyv.protocol.presence.v2.client.QueryRequest",
       "hyv.protocol.presence.v2.client.QueryResponse", false},
      {6, "Update", "hyv.protocol.presence.v2.client.UpdateRequest", kNoData, false}}},
    {"hyv.protocol.presence.v2.PresenceListener",
     "api/client/v2/presence_listener.proto",
     "qnrt.protocol.presence.v2.client.PresenceListener",
     true,
     false,
     true,
     {{1, "OnPresenceStateUpdated", "hyv.protocol.presence.v2.PresenceStateUpdatedNotification", kNoResponse,
       false},
      {2, "OnSubscribeFailure", "hyv.protocol.presence.v2.SubscribeFailureNotification", kNoResponse,
       false}}},
};

// Finds each service by its full name and compares it with its row in kServices: first the file
// and options, then the methods by position.
TEST(Registration, ServicesCarryTheirNamesDirectionsAndMethods) {
    for (const ServiceSpec& spec : kServices) {
        SCOPED_TRACE(spec.full_name);
        const pb::ServiceDescriptor* service = Pool()->FindServiceByName(spec.full_name);
        ASSERT_NE(service, nullptr);
        // The search by name covers the whole pool, so finding the service does not show which
        // file declares it. This ties it to the expected one.
        EXPECT_EQ(service->file()->name(), kPrefix + spec.file);
        const pb::ServiceOptions& options = service->options();
        // Presence is asserted before the value is read, because GetExtension on an option that is
        // not set returns a default message. Without this check, a missing option would show up
        // only as a confusing mismatch of values.
        ASSERT_TRUE(options.HasExtension(hyv::protocol::service_options));
        EXPECT_EQ(options.GetExtension(hyv::protocol::service_options).descriptor_name(),
                  spec.descriptor_name);
        ASSERT_TRUE(options.HasExtension(hyv::protocol::sdk_service_options));
        const auto& sdk = options.GetExtension(hyv::protocol::sdk_service_options);
        EXPECT_EQ(sdk.inbound(), spec.inbound);
        EXPECT_EQ(sdk.outbound(), spec.outbound);
        EXPECT_EQ(sdk.use_client_id(), spec.use_client_id);
        // Passing the same flag to both checks requires the option to be written exactly where it
        // is true. ConnectionService must leave it unset, and an explicit false there would fail.
        EXPECT_EQ(sdk.has_use_client_id(), spec.use_client_id);
        EXPECT_FALSE(sdk.has_obsolete());

        // Stops the test on a different number of methods, since the loop reads service->method(i)
        // for each row of the table.
        ASSERT_EQ(service->method_count(), static_cast<int>(spec.methods.size()));
        for (size_t i = 0; i < spec.methods.size(); ++i) {
            const MethodSpec& m = spec.methods[i];
            const pb::MethodDescriptor* method = service->method(static_cast<int>(i));
            // Stacks on the trace set for the service, so a failure below names both the service
            // and the method.
            SCOPED_TRACE(m.name);
            EXPECT_EQ(method->name(), m.name);
            EXPECT_EQ(method->input_type()->full_name(), m.input);
            EXPECT_EQ(method->output_type()->full_name(), m.output);
            ASSERT_TRUE(method->options().HasExtension(hyv::protocol::method_options));
            const HYVMethodOptions& mo = method->options().GetExtension(hyv::protocol::method_options);
            EXPECT_EQ(mo.id(), m.id);
            EXPECT_EQ(mo.obsolete(), m.obsolete);
            // The same rule as for use_client_id: Bind must set obsolete to true, and Connect must
            // not mention it.
            EXPECT_EQ(mo.has_obsolete(), m.obsolete);
        }
    }
}

// Reads individual option values that the kServices table has no columns for, such as shard names,
// routing and forwarding.
TEST(Registration, ServiceAndMethodOptionsReadAsTyped) {
    // The lambda's deduced return type drops the reference that GetExtension returns, so callers
    // receive their own copy of the options. Its check is an EXPECT because an ASSERT would need a
    // function returning void.
    auto service_options = [](const std::string& name) {
        const pb::ServiceDescriptor* s = Pool()->FindServiceByName(name);
        EXPECT_NE(s, nullptr) << name;
        return s->options().GetExtension(hyv::protocol::service_options);
    };
    auto method_options = [](const std::string& name) {
        // A method's full name is its service's full name, a dot and the method name, which is why
        // the session loop below can build it by appending to one fixed string.
        const pb::MethodDescriptor* m = Pool()->FindMethodByName(name);
        EXPECT_NE(m, nullptr) << name;
        return m->options().GetExtension(hyv::protocol::method_options);
    };

    HYVServiceOptions connection = service_options("hyv.protocol.connection.v1.ConnectionService");
    EXPECT_EQ(connection.shard_name(), "connection");
    // Tests presence and not the value, since reading an unset enum would give its default and
    // hide the difference.
    EXPECT_FALSE(connection.has_type());
    EXPECT_EQ(service_options("hyv.protocol.session.v2.client.SessionService").shard_name(), "session");
    HYVServiceOptions presence = service_options("hyv.protocol.presence.v2.client.PresenceService");
    EXPECT_EQ(presence.shard_name(), "presence_aggregator");
    EXPECT_TRUE(presence.is_global());
    // These are the five services of kServices whose type is checked for a direct RPC; the other
    // three are examined one by one above.
    for (const char* direct :
         {"hyv.protocol.session.v2.client.SessionListener", "hyv.protocol.session.v2.server.SessionListener",
          "hyv.protocol.authentication.v2.client.AuthenticationService",
          "hyv.protocol.authentication.v2.client.AuthenticationListener",
          "hyv.protocol.presence.v2.PresenceListener"}) {
        EXPECT_EQ(service_options(direct).type(), HYVServiceOptions::SERVICE_TYPE_RPC_DIRECT) << direct;
    }

    // Session: routed by account, except RestoreSession; only GetSessionState is idempotent.
    for (const char* m : {"CreateSession", "DestroySession", "GetSignedSessionState", "GetSessionState",
                          "MarkSessionAlive"}) {
        HYVMethodOptions mo =
            method_options(std::string("hyv.protocol.session.v2.client.SessionService.") + m);
        EXPECT_EQ(mo.client_identity_routing(), hyv::protocol::CLIENT_IDENTITY_ROUTING_QUENLAR_ACCOUNT) << m;
        // The conversion to std::string makes this a comparison of text; comparing the two char
        // pointers would compare addresses. The expected value is true for GetSessionState and
        // false for the other four methods.
        EXPECT_EQ(mo.idempotent(), std::string(m) == "GetSessionState") << m;
    }
    EXPECT_FALSE(method_options("hyv.protocol.session.v2.client.SessionService.RestoreSession")
                     .has_client_identity_routing());

    HYVMethodOptions query = method_options("hyv.protocol.presence.v2.client.PresenceService.Query");
    EXPECT_EQ(query.client_identity_routing(), hyv::protocol::CLIENT_IDENTITY_ROUTING_INSTANCE_ID);
    // The forward key and its file are plain strings in the option. They are compared as text here
    // and not looked up in the pool, so this does not require the named type or file to be
    // registered.
    EXPECT_EQ(query.forward_key(), "hyv.protocol.sorvik.presence.QueryForwardKey");
    EXPECT_EQ(query.forward_key_proto_file(), "qnrt/sorvik/service/presence_forward_keys.proto");
    EXPECT_EQ(query.forward_shard_name(), "presence");
    EXPECT_EQ(query.custom_region_resolver(), "QueryRegionResolver");
    HYVMethodOptions update = method_options("hyv.protocol.presence.v2.client.PresenceService.Update");
    EXPECT_EQ(update.forward_key(), "hyv.protocol.sorvik.presence.UpdateForwardKey");
    EXPECT_EQ(update.custom_region_resolver(), "UpdateRegionResolver");
    // Forwarding is set per method and not for the whole service: Query and Update have a forward
    // key, while BatchSubscribe in the same service has none.
    EXPECT_FALSE(
        method_options("hyv.protocol.presence.v2.client.PresenceService.BatchSubscribe").has_forward_key());
    EXPECT_TRUE(method_options("hyv.protocol.presence.v2.PresenceListener.OnPresenceStateUpdated")
                    .handle_destination_unreachable());
    EXPECT_FALSE(method_options("hyv.protocol.presence.v2.PresenceListener.OnSubscribeFailure")
                     .has_handle_destination_unreachable());
}

// Spot checks on fields and messages chosen so that different kinds of restriction are read:
// unsigned, repeated, bytes and message.
TEST(Registration, FieldAndMessageOptionsReadAsTyped) {
    // Takes the full name of a field, that is the message's full name plus the field name. The
    // result is owned by the pool, so references taken from its options stay valid after the
    // lambda returns.
    auto field = [](const std::string& name) {
        const pb::FieldDescriptor* f = Pool()->FindFieldByName(name);
        EXPECT_NE(f, nullptr) << name;
        return f;
    };

    const FieldRestriction& label =
        field("hyv.protocol.ProcessId.label")->options().GetExtension(hyv::protocol::valid);
    // The kind of restriction is a oneof, so type_case tells which one is set. Reading a different
    // kind would not fail but return a default message.
    EXPECT_EQ(label.type_case(), FieldRestriction::kUnsigned);
    ASSERT_EQ(label.unsigned_().exclude_size(), 1);
    // Zero is the single excluded value and no limits are set, so the option describes any nonzero
    // label. The trailing underscore in unsigned_ is protobuf's way round a C++ keyword.
    EXPECT_EQ(label.unsigned_().exclude(0), 0u);
    EXPECT_FALSE(label.unsigned_().has_limits());

    const FieldRestriction& keys = field("hyv.protocol.presence.v2.client.QueryRequest.keys")
                                       ->options()
                                       .GetExtension(hyv::protocol::valid);
    ASSERT_EQ(keys.type_case(), FieldRestriction::kRepeated);
    ASSERT_TRUE(keys.repeated().has_size());
    // The minimum is written out as 0, and proto2 keeps that apart from a minimum that is not set.
    // Both would read as 0 through min(), so presence is checked first.
    EXPECT_TRUE(keys.repeated().size().has_min());
    EXPECT_EQ(keys.repeated().size().min(), 0u);
    EXPECT_EQ(keys.repeated().size().max(), 100u);
    // The repeated restriction has a oneof of its own for the elements. Leaving it unset means
    // that the number of keys is bounded, 0 to 100, with no rule for each key.
    EXPECT_EQ(keys.repeated().type_case(), RepeatedFieldRestriction::TYPE_NOT_SET);

    const auto* ids = field("hyv.protocol.presence.v2.client.BatchSubscribeRequest.account_ids");
    // In proto2 a repeated number is packed only if the schema says so, so this shows that the
    // built-in option survived next to the custom one. The size range differs from that of keys:
    // at least 1 and at most 250.
    EXPECT_TRUE(ids->is_packed());
    EXPECT_EQ(ids->options().GetExtension(hyv::protocol::valid).repeated().size().min(), 1u);
    EXPECT_EQ(ids->options().GetExtension(hyv::protocol::valid).repeated().size().max(), 250u);

    const FieldRestriction& region = field("hyv.protocol.account.v2.GameAccountHandle.region")
                                         ->options()
                                         .GetExtension(hyv::protocol::valid);
    EXPECT_EQ(region.unsigned_().limits().min(), 1u);
    EXPECT_EQ(region.unsigned_().limits().max(), 255u);
    // The range of 1 to 255 already leaves out zero, so no separate exclusion is listed, in
    // contrast to ProcessId.label above.
    EXPECT_EQ(region.unsigned_().exclude_size(), 0);

    const FieldRestriction& key =
        field("hyv.protocol.session.v2.client.SessionKey.key")->options().GetExtension(hyv::protocol::valid);
    EXPECT_EQ(key.type_case(), FieldRestriction::kBytes);
    EXPECT_EQ(key.bytes().size().max(), 64u);

    for (const char* needed : {"hyv.protocol.account.v2.Identity.game_account",
                               "hyv.protocol.session.v2.client.CreateSessionRequest.game_account",
                               "hyv.protocol.session.v2.client.RestoreSessionRequest.identity"}) {
        // Reads the message kind of the restriction. If the field had no restriction, each step of
        // this chain would return a default message and not fail, so the result rests on the flag
        // alone.
        EXPECT_TRUE(field(needed)->options().GetExtension(hyv::protocol::valid).message().needed()) << needed;
    }

    for (const char* hidden : {"hyv.protocol.authentication.v2.client.LogonOptions.email",
                               "hyv.protocol.authentication.v2.client.LogonOptions.phone_number",
                               "hyv.protocol.authentication.v2.client.LogonRecord.quenlar_tag"}) {
        const auto& fo = field(hidden)->options().GetExtension(hyv::protocol::field_options);
        // Shows that the log level is written on the field itself. The value check alone could
        // also be met by a default.
        EXPECT_TRUE(fo.has_log()) << hidden;
        EXPECT_EQ(fo.log(), hyv::protocol::HIDDEN) << hidden;
    }
    EXPECT_TRUE(field("hyv.protocol.session.v2.client.SessionId.account_id")
                    ->options()
                    .GetExtension(hyv::protocol::field_options)
                    .shard_key());
    // The option holds the enum's name as a string, so the comparison is on text and needs no enum
    // of that name in the pool.
    EXPECT_EQ(field("hyv.protocol.session.v2.client.SessionDestroyedNotification.status_details")
                  ->options()
                  .GetExtension(hyv::protocol::field_options)
                  .realized_enum(),
              "SessionDestructionStatusDetails");
    // auth_token carries no option at all (it must never be logged anyway).
    EXPECT_EQ(
        field("hyv.protocol.authentication.v2.client.LogonOptions.auth_token")->options().ByteSizeLong(), 0u);

    // Returns a copy of the message options, or of the default ones if the message has none. It
    // therefore cannot tell an absent option from an empty one.
    auto message = [](const std::string& name) {
        const pb::Descriptor* d = Pool()->FindMessageTypeByName(name);
        EXPECT_NE(d, nullptr) << name;
        return d->options().GetExtension(hyv::protocol::message_options);
    };
    EXPECT_TRUE(message("hyv.protocol.account.v2.GameAccountHandle").custom_select_shard());
    EXPECT_TRUE(message("hyv.protocol.session.v2.client.BenefactorId").custom_select_shard());
    EXPECT_TRUE(message("hyv.protocol.session.v2.client.RestoreSessionRequest").custom_select_shard());
    EXPECT_TRUE(message("hyv.protocol.account.v2.Identity").custom_validator());
    // Identity sets custom_validator alone, so the presence check shows that the two flags are
    // independent of each other.
    EXPECT_FALSE(message("hyv.protocol.account.v2.Identity").has_custom_select_shard());
    // Asks the options directly and not through the lambda above, because the point is that the
    // extension is absent altogether, which the returned default would hide.
    EXPECT_FALSE(Pool()
                     ->FindMessageTypeByName("hyv.protocol.session.v2.client.CreateSessionRequest")
                     ->options()
                     .HasExtension(hyv::protocol::message_options));
}

// Looks up each option extension by name and again by number, and checks what it extends and which
// message type holds its value. The eight entries match the extension counts of the five option
// files in kFileSpecs: 3, 1, 2, 1 and 1.
TEST(Registration, OptionExtensionsAreKnownToThePool) {
    struct Ext {
        std::string name;
        // Extension numbers need to be unique only within the message they extend. That is why
        // 90000 appears once for each of the five kinds of options, and 90001 for both fields and
        // services.
        int number;
        std::string extendee;
        std::string type;
    };
    const std::vector<Ext> exts = {
        {"hyv.protocol.field_options", 90000, "google.protobuf.FieldOptions", "hyv.protocol.HYVFieldOptions"},
        {"hyv.protocol.valid", 90001, "google.protobuf.FieldOptions", "hyv.protocol.FieldRestriction"},
        {"hyv.protocol.sdk_field_options", 90002, "google.protobuf.FieldOptions",
         "hyv.protocol.SDKFieldOptions"},
        {"hyv.protocol.sdk_file_options", 90000, "google.protobuf.FileOptions",
         "hyv.protocol.SDKFileOptions"},
        {"hyv.protocol.service_options", 90000, "google.protobuf.ServiceOptions",
         "hyv.protocol.HYVServiceOptions"},
        {"hyv.protocol.sdk_service_options", 90001, "google.protobuf.ServiceOptions",
         "hyv.protocol.SDKServiceOptions"},
        {"hyv.protocol.method_options", 90000, "google.protobuf.MethodOptions",
         "hyv.protocol.HYVMethodOptions"},
        {"hyv.protocol.message_options", 90000, "google.protobuf.MessageOptions",
         "hyv.protocol.HYVMessageOptions"},
    };
    for (const Ext& e : exts) {
        SCOPED_TRACE(e.name);
        const pb::FieldDescriptor* ext = Pool()->FindExtensionByName(e.name);
        ASSERT_NE(ext, nullptr);
        EXPECT_EQ(ext->number(), e.number);
        // For an extension, containing_type is the message being extended, not the place where the
        // extension is declared.
        EXPECT_EQ(ext->containing_type()->full_name(), e.extendee);
        // Must stop the test on failure, because message_type() is null for a field that does not
        // hold a message and the next line dereferences it.
        ASSERT_EQ(ext->type(), pb::FieldDescriptor::TYPE_MESSAGE);
        EXPECT_EQ(ext->message_type()->full_name(), e.type);
        EXPECT_EQ(ext->label(), pb::FieldDescriptor::LABEL_OPTIONAL);
        // The reverse lookup must return the very same descriptor. This is the path from a number
        // found in encoded options back to its extension, and it needs the extended type as well,
        // since the number alone is ambiguous.
        EXPECT_EQ(Pool()->FindExtensionByNumber(ext->containing_type(), e.number), ext);
    }
    // The typed identifiers carry the same numbers.
    EXPECT_EQ(hyv::protocol::valid.number(), 90001);
    // The same number as valid above without a clash, because one extends service options and the
    // other field options.
    EXPECT_EQ(hyv::protocol::sdk_service_options.number(), 90001);
    EXPECT_EQ(hyv::protocol::sdk_file_options.number(), 90000);
}

}  // namespace
