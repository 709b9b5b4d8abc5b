// The service records the SDK registers, against the table of services it uses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "low/ServiceRegistration.h"

namespace {

namespace p = hyv::protocol;

// One expected method; oneWay is 1 where no response is expected and 0 otherwise.
struct Method {
    uint32_t id;
    const char* name;
    uint32_t oneWay;
};
// One expected service record. The inbound flag is also passed to MakeServiceInfo, while
// clientIdBit is only an expectation, checked through the method keys.
struct Row {
    const p::ServiceName& service;
    bool inbound;
    bool clientIdBit;
    std::vector<Method> methods;
};

// The ids are written out because they have gaps, such as 2 and 6 in the connection service, so a
// position in the list cannot stand in for an id.
TEST(Registration, RecordsFollowTheSchema) {
    const Row rows[] = {
        {p::kConnectionService,
         false,
         false,
         {{1, "Connect", 0},
          {3, "Echo", 0},
          {4, "ForceDisconnect", 1},
          {5, "KeepAlive", 1},
          {7, "RequestDisconnect", 1}}},
        {p::kAuthenticationService,
         false,
         true,
         {{1, "Logon", 0}, {2, "VerifyAuthToken", 0}, {3, "GenerateAuthToken", 0}}},
        {p::kAuthenticationListener,
         true,
         true,
         {{1, "OnLogonComplete", 1},
          {2, "OnLogonQueueUpdate", 1},
          {3, "OnLogonQueueEnd", 1},
          {4, "OnExternalChallenge", 1}}},
        {p::kSessionService,
         false,
         true,
         {{1, "CreateSession", 0},
          {2, "RestoreSession", 0},
          {3, "DestroySession", 0},
          {4, "GetSignedSessionState", 0},
          {5, "GetSessionState", 0},
          {6, "MarkSessionAlive", 0}}},
        {p::kSessionListener,
         true,
         true,
         {{1, "OnSessionCreated", 1},
          {2, "OnSessionDestroyed", 1},
          {4, "OnSessionGameTimeWarning", 1},
          {5, "OnSessionQueueUpdated", 1},
          {6, "OnSessionQueueEnd", 1}}},
        {p::kServerSessionListener, true, true, {{2, "OnSessionUpdated", 1}}},
        {p::kPresenceService,
         false,
         true,
         {{3, "BatchSubscribe", 0}, {4, "BatchUnsubscribe", 0}, {5, "Query", 0}, {6, "Update", 0}}},
        {p::kPresenceListener, true, true, {{1, "OnPresenceStateUpdated", 1}, {2, "OnSubscribeFailure", 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.service.full_name));
        const hyv::rpc::ServiceInfo info = hyv::MakeServiceInfo(row.service, row.inbound);
        EXPECT_EQ(info.serviceHash, row.service.hash);
        EXPECT_EQ(info.fullName, row.service.full_name);
        // With equal counts and each listed id found below, a method registered under an id
        // outside the table fails the test too.
        ASSERT_EQ(info.methods.size(), row.methods.size());
        for (const Method& m : row.methods) {
            const hyv::rpc::MethodInfo* method = info.Find(m.id);
            // Has to be an ASSERT, since the checks after it dereference the pointer.
            ASSERT_NE(method, nullptr) << m.name;
            EXPECT_EQ(method->name, m.name);
            EXPECT_EQ(method->oneWay, m.oneWay) << m.name;
            EXPECT_EQ(method->methodKey,
                      hyv::rpc::MakeMethodKey(row.service.hash, row.inbound, row.clientIdBit, m.id));
        }
    }
    // The connection service also inbound: the same methods with bit 31.
    const hyv::rpc::ServiceInfo inbound = hyv::MakeServiceInfo(p::kConnectionService, true);
    // The hash fills the upper 32 bits and has to be widened before the shift. For Echo, id 3, the
    // lower half is 0x80000003: inbound, without the client id bit.
    EXPECT_EQ(inbound.Find(3)->methodKey, (uint64_t{p::kConnectionServiceHash} << 32) | 0x80000000u | 3);
    // The mask keeps bits 31 and 30. Both are set here, because this listener is inbound and has
    // the client id bit, 0x40000000.
    EXPECT_EQ(hyv::MakeServiceInfo(p::kAuthenticationListener, true).Find(1)->methodKey & 0xc0000000u,
              0xc0000000u);
}

}  // namespace
