// Request contexts by token and by deadline, and the status event queue.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "low/rpc/RPCContext.h"

namespace {

using namespace hyv::rpc;

// The timeout field is set only for timeoutUs of 0 or more, so the default of -1 leaves it absent
// and the deadline falls back to 45 s after creation. A timeout of 0 is a real one, due at the
// creation time itself. Creation times are in nanoseconds, timeouts in microseconds.
std::unique_ptr<Context> Make(int64_t created, uint32_t apiToken = 0, int64_t timeoutUs = -1) {
    auto c = std::make_unique<Context>();
    c->createTime = created;
    c->apiToken = apiToken;
    if (timeoutUs >= 0) c->header.set_timeout(static_cast<uint64_t>(timeoutUs));
    return c;
}

TEST(ContextTimeoutMap, ContextsSharingADeadlineShareOneIndexEntry) {
    RPCContextTimeoutMap map;
    ASSERT_TRUE(map.Add(1, Make(0)));
    ASSERT_TRUE(map.Add(2, Make(0)));
    EXPECT_EQ(map.DeadlineCount(), 1u);
    map.Remove(1);
    EXPECT_EQ(map.DeadlineCount(), 1u);
    std::vector<uint32_t> expired;
    // One nanosecond before the shared deadline of 45 s, so token 2 must still be held.
    map.Expire(45'000'000'000 - 1, [&](const Context& c) { expired.push_back(c.apiToken); });
    EXPECT_TRUE(expired.empty());
    map.Remove(2);
    EXPECT_EQ(map.DeadlineCount(), 0u);
    map.Remove(3);  // absent: nothing
}

TEST(ContextTimeoutMap, ExpiryGoesByDeadlineAndAnEqualDeadlineExpires) {
    RPCContextTimeoutMap map;
    map.Add(1, Make(0, 10, 3'000'000));  // due at 3 s
    map.Add(2, Make(0, 20, 1'000'000));  // due at 1 s
    map.Add(3, Make(0, 30));             // due at 45 s
    std::vector<uint32_t> expired;
    auto record = [&](const Context& c) { expired.push_back(c.apiToken); };
    // Tokens 1 and 2 are both due by 3 s, token 1 exactly then. The callbacks run in deadline
    // order, so 20 (1 s) comes before 10 (3 s) although it was added later.
    map.Expire(3'000'000'000, record);
    EXPECT_EQ(expired, (std::vector<uint32_t>{20, 10}));
    EXPECT_EQ(map.Size(), 1u);
    map.Expire(std::numeric_limits<int64_t>::max(), record);
    EXPECT_EQ(expired, (std::vector<uint32_t>{20, 10, 30}));
    EXPECT_TRUE(map.Empty());
    EXPECT_EQ(map.DeadlineCount(), 0u);
}

TEST(ContextTimeoutMap, ADuplicateTokenLeavesTheFirstContextInPlace) {
    RPCContextTimeoutMap map;
    ASSERT_TRUE(map.Add(5, Make(0, 1)));
    // The refused context would be due 7 ns later than the first, so the deadline count of 1 below
    // shows that it left no index entry behind.
    EXPECT_FALSE(map.Add(5, Make(7, 2)));
    EXPECT_EQ(map.Find(5)->apiToken, 1u);
    EXPECT_EQ(map.DeadlineCount(), 1u);
    RPCContextMap plain;
    ASSERT_TRUE(plain.Add(5, Make(0, 1)));
    EXPECT_FALSE(plain.Add(5, Make(0, 2)));
    EXPECT_EQ(plain.Find(5)->apiToken, 1u);
    EXPECT_EQ(plain.Find(6), nullptr);
}

TEST(Context, TheDeadlineSaturatesForHugeTimeoutsAndLateCreations) {
    EXPECT_EQ(Make(10)->Deadline(), 10 + 45'000'000'000);
    EXPECT_EQ(Make(10, 0, 0)->Deadline(), 10);
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    auto huge = Make(10);
    // Set directly, because Make takes a signed timeout and can't express this value.
    huge->header.set_timeout(std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(huge->Deadline(), kMax);
    // 1 us is 1000 ns, which would pass the maximum by 995, so the sum is clamped instead of
    // wrapping to a negative deadline.
    EXPECT_EQ(Make(kMax - 5, 0, 1)->Deadline(), kMax);
}

TEST(StatusEventQueue, KeepsOrderCarriesTheRightFieldsAndRefusesOtherConnections) {
    StatusEventQueue queue(3);
    // The three overloads differ in what they fill in: a status alone leaves the token absent and
    // the method key 0, the second adds a token, and the third copies a header and takes the
    // method key before the status.
    queue.PushStatusEvent(3, 1016);
    queue.PushStatusEvent(3, 7u, 3029u);
    hyv::protocol::Header h;
    h.set_token(9);
    h.set_is_response(true);
    queue.PushStatusEvent(3, h, 42, 3006);
    queue.PushStatusEvent(4, 1016);  // another connection's
    std::vector<StatusEvent> events = queue.TakeAll();
    EXPECT_EQ(queue.Size(), 0u);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_FALSE(events[0].header.has_token());
    EXPECT_EQ(events[0].header.status(), 1016u);
    EXPECT_EQ(events[1].header.token(), 7u);
    EXPECT_EQ(events[1].header.status(), 3029u);
    EXPECT_EQ(events[2].header.token(), 9u);
    EXPECT_TRUE(events[2].header.is_response());
    EXPECT_EQ(events[2].header.status(), 3006u);
    EXPECT_EQ(events[2].methodKey, 42u);
    EXPECT_EQ(events[0].methodKey, 0u);
}

}  // namespace
