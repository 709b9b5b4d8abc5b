// The names the engine's tables use (service hash, method key), the service maps, and the
// observer registry's rules for callbacks that unregister or fire again while they are fired.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "hyv-sdk/low/FakeClock.h"
#include "hyv/low/pb/client/rpc_types.pb.h"
#include "low/EventCallback.h"
#include "low/rpc/RPCTypes.h"

namespace {

using namespace hyv::rpc;
namespace proto = hyv::protocol;

// The static_assert lines stop the build if ServiceHash cannot run in a constant expression; the
// EXPECT lines run the same function on a std::string that is built at run time.
TEST(ServiceHash, IsFnv1aOfTheDescriptorNameAtCompileTimeAndAtRunTime) {
    static_assert(ServiceHash("") == 2166136261u);
    // One round of 32-bit FNV-1a: the start value 2166136261 is xored with the byte 0x61, then
    // multiplied by the prime 16777619 modulo 2^32, which gives 0xe40c292c.
    static_assert(ServiceHash("a") == 0xe40c292cu);
    static_assert(ServiceHash(proto::kConnectionService.descriptor_name) == proto::kConnectionServiceHash);
    std::string name(proto::kPresenceListener.descriptor_name);
    EXPECT_EQ(ServiceHash(name), proto::kPresenceListenerHash);
    EXPECT_EQ(proto::kConnectionServiceHash, 0x26168601u);
    // One letter changed gives another hash, so every key of the service changes with it.
    name.back() = 'X';
    EXPECT_NE(ServiceHash(name), proto::kPresenceListenerHash);
    // The two names of a service are different strings, so hashing full_name gives a value that
    // does not match the generated constant.
    EXPECT_NE(ServiceHash(proto::kConnectionService.full_name), proto::kConnectionServiceHash);
}

TEST(MethodKey, CarriesHashDirectionClientIdBitAndMethodId) {
    const MethodKey listener = MakeMethodKey(proto::kAuthenticationListenerHash, true, true, 1);
    // The hash fills the upper 32 bits. Below it, bit 31 marks the inbound direction and bit 30
    // the client id, so 0x80000000 | 0x40000000 | 1 gives 0xC0000001.
    EXPECT_EQ(listener, (uint64_t{proto::kAuthenticationListenerHash} << 32) | 0xC0000001u);
    const MethodKey connectIn = MakeMethodKey(proto::kConnectionServiceHash, true, false, 1);
    EXPECT_EQ(connectIn & 0xC0000000u, 0x80000000u);
    const MethodKey connectOut = MakeMethodKey(proto::kConnectionServiceHash, false, false, 1);
    EXPECT_EQ(connectOut & 0xC0000000u, 0u);
    EXPECT_EQ(MethodKeyServiceHash(listener), proto::kAuthenticationListenerHash);
    // The accessor strips both flag bits, so the id comes back as 1 and not as 0xC0000001.
    EXPECT_EQ(MethodKeyMethodId(listener), 1u);
}

TEST(ServiceMap, FindsWhatItHoldsKeepsTheFirstRecordAndAnswersNullOtherwise) {
    OutboundServiceInfo fresh;
    EXPECT_EQ(fresh.serviceHash, 0u);
    EXPECT_TRUE(fresh.fullName.empty());

    OutboundServiceInfo info;
    info.serviceHash = 7;
    info.fullName = "first";
    info.methods[3] = MethodInfo{"Three", MakeMethodKey(7, false, false, 3), 0};
    ServiceMap<OutboundServiceInfo> map;
    EXPECT_TRUE(map.Insert(7, info));
    // The map keeps its own copy: changing info here leaves the stored record at "first", and the
    // refused second insert does not overwrite it either.
    info.fullName = "second";
    EXPECT_FALSE(map.Insert(7, info));
    ASSERT_NE(map.Find(7), nullptr);
    EXPECT_EQ(map.Find(7)->fullName, "first");
    EXPECT_EQ(map.Find(8), nullptr);
    ASSERT_NE(map.Find(7)->Find(3), nullptr);
    EXPECT_EQ(map.Find(7)->Find(3)->name, "Three");
    EXPECT_EQ(map.Find(7)->Find(4), nullptr);
    map.Clear();
    EXPECT_EQ(map.Find(7), nullptr);
}

TEST(EventCallback, ACallbackUnregisteringItselfFinishesAndATokenOutlivingItsRegistryIsInert) {
    std::weak_ptr<hyv::EventUnregisterCallback> kept;
    std::vector<int> calls;
    {
        hyv::EventCallback<void(int)> event;
        std::weak_ptr<hyv::EventUnregisterCallback> self;
        // The callback reads self through a reference because the token exists only once Register
        // has returned. Fire(1) records 1 and 10; the first callback has then removed itself, so
        // Fire(2) records just 20.
        self = event.Register([&](int v) {
            if (auto t = self.lock()) t->Unregister();
            calls.push_back(v);  // still running after its own removal
        });
        kept = event.Register([&](int v) { calls.push_back(v * 10); });
        event.Fire(1);
        event.Fire(2);
    }
    EXPECT_EQ(calls, (std::vector<int>{1, 10, 20}));
    EXPECT_EQ(kept.lock(), nullptr);
}

// A statistics hook fired again from inside one of its callbacks reaches every registration.
TEST(EventCallback, FiringAgainFromACallbackCallsEveryRegistration) {
    hyv::EventCallback<void(const InboundServiceInfo*, const MethodInfo*, uint64_t)> hook;
    std::vector<std::pair<char, uint64_t>> calls;
    hook.Register([&](const InboundServiceInfo* s, const MethodInfo* m, uint64_t size) {
        calls.emplace_back('a', size);
        // The size check ends the recursion after one level. The inner firing runs to its end
        // first, so the order is a1, a2, b2 and then b1 from the outer firing.
        if (size == 1) hook.Fire(s, m, 2);
    });
    hook.Register(
        [&](const InboundServiceInfo*, const MethodInfo*, uint64_t size) { calls.emplace_back('b', size); });
    hook.Fire(nullptr, nullptr, 1);
    EXPECT_EQ(calls, (std::vector<std::pair<char, uint64_t>>{{'a', 1}, {'a', 2}, {'b', 2}, {'b', 1}}));
}

// A statistics hook destroyed by one of its callbacks: the firing calls nothing more, and a token of
// it, kept by a subscriber, is expired at once.
TEST(EventCallback, ARegistryDestroyedWhileItFiresCallsNothingMoreAndItsTokensAreInert) {
    using Hook = hyv::EventCallback<void(const OutboundServiceInfo*, const MethodInfo*, uint64_t)>;
    auto hook = std::make_unique<Hook>();
    std::weak_ptr<hyv::EventUnregisterCallback> kept;
    std::vector<char> calls;
    hook->Register([&](const OutboundServiceInfo*, const MethodInfo*, uint64_t) {
        calls.push_back('a');
        // The reset comes last because it destroys the registry whose Fire is still on the stack;
        // after it the callback touches none of its captures.
        hook.reset();
    });
    kept = hook->Register([&](const OutboundServiceInfo*, const MethodInfo*, uint64_t) {
        calls.push_back('b');
        if (auto t = kept.lock()) t->Unregister();
    });
    // hook is null once this returns, so the checks below use just the locals calls and kept.
    hook->Fire(nullptr, nullptr, 1);
    EXPECT_EQ(calls, (std::vector<char>{'a'}));
    EXPECT_EQ(kept.lock(), nullptr);
}

TEST(Clock, ATestClockReplacesTheSystemClocksUntilItEnds) {
    const int64_t before = hyv::GetClock().SteadyNanoseconds();
    {
        // The fake clock stands still between calls to Advance, which makes exact comparisons
        // possible: 5, then 5 + 100 = 105.
        hyvtest::FakeClock clock(5);
        EXPECT_EQ(hyv::GetClock().SteadyNanoseconds(), 5);
        clock.Advance(100);
        EXPECT_EQ(hyv::GetClock().SteadyNanoseconds(), 105);
    }
    // Equality is allowed because a steady clock may give the same reading twice, though it never
    // runs backwards.
    EXPECT_GE(hyv::GetClock().SteadyNanoseconds(), before);
    EXPECT_GT(hyv::GetClock().WallTicks(), 16'000'000'000'000'000);  // after 2020
}

}  // namespace
