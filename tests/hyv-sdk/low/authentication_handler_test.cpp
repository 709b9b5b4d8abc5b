// The authentication handler's callback lists: an empty callable takes a
// slot, is skipped when the list is called, and its slot is taken by the
// next callback added.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "low/AuthenticationHandler.h"

namespace hyv {

struct AuthenticationHandlerTestPeer {
    static size_t LogonCompleteSlots(const AuthenticationHandler& h) {
        return h.logonCompleteCallbacks_.size();
    }
    static void LogonComplete(AuthenticationHandler& h,
                              const AuthenticationHandler::LogonCompleteNotification& n) {
        h.OnLogonComplete("C1", n);
    }
};

}  // namespace hyv

namespace {

using hyv::AuthenticationHandler;
using Peer = hyv::AuthenticationHandlerTestPeer;

TEST(AuthenticationHandlerCallbacks, EmptySlotIsSkippedAndReused) {
    AuthenticationHandler handler;
    std::vector<std::string> calls;
    const auto callback = [&](const char* name) {
        return
            [&calls, name](const std::string& ciid, const AuthenticationHandler::LogonCompleteNotification&) {
                calls.push_back(std::string(name) + " " + ciid);
            };
    };
    handler.AddLogonCompleteCallback(callback("first"));
    handler.AddLogonCompleteCallback(nullptr);
    EXPECT_EQ(Peer::LogonCompleteSlots(handler), 2u);
    Peer::LogonComplete(handler, {});
    EXPECT_EQ(calls, std::vector<std::string>{"first C1"});

    // The empty slot is taken; a further callback is appended after it.
    handler.AddLogonCompleteCallback(callback("second"));
    EXPECT_EQ(Peer::LogonCompleteSlots(handler), 2u);
    handler.AddLogonCompleteCallback(callback("third"));
    EXPECT_EQ(Peer::LogonCompleteSlots(handler), 3u);
    calls.clear();
    Peer::LogonComplete(handler, {});
    EXPECT_EQ(calls, (std::vector<std::string>{"first C1", "second C1", "third C1"}));
}

}  // namespace
