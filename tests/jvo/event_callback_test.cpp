#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "jvo/EventCallback.h"

namespace {

using jvo::EventCallback;
using jvo::EventRegistrationList;
using Token = std::weak_ptr<jvo::EventUnregisterCallback>;

// An expired or never assigned token locks to null, so the call then does nothing. The strong
// pointer keeps the registration object alive until its own removal has returned.
void Unregister(const Token& token) {
    if (auto strong = token.lock()) strong->Unregister();
}

TEST(EventCallback, FiresEveryRegistrationWithItsArguments) {
    EventCallback<void(bool)> event;
    event.Fire(true);  // nothing registered: nothing happens
    std::vector<std::string> calls;
    event.Register([&](bool running) { calls.push_back(running ? "a:on" : "a:off"); });
    event.Register({});  // empty callables are skipped
    event.Register([&](bool running) { calls.push_back(running ? "b:on" : "b:off"); });
    event.Fire(true);
    event.Fire(false);
    EXPECT_EQ(calls, (std::vector<std::string>{"a:on", "b:on", "a:off", "b:off"}));
    // The empty callable still takes a place in the table: three registrations are counted
    // although two of them run.
    EXPECT_EQ(event.Size(), 3u);
}

TEST(EventCallback, SelfUnregisteringCallbackRunsOnce) {
    EventCallback<void()> event;
    int self = 0, other = 0;
    // Declared before registration because the callback reads it by reference; it is assigned by
    // the time the first firing runs the callback.
    Token token;
    token = event.Register([&] {
        ++self;
        Unregister(token);
    });
    event.Register([&] { ++other; });
    event.Fire();
    event.Fire();
    EXPECT_EQ(self, 1);
    // Removing the first entry while it runs must not make the same firing skip the entry behind
    // it, so this one runs in both firings.
    EXPECT_EQ(other, 2);
    EXPECT_TRUE(token.expired());
}

TEST(EventCallback, RegisteredDuringFiringRunsFromTheNextFiring) {
    EventCallback<void()> event;
    int late = 0;
    bool added = false;
    event.Register([&] {
        if (!added) {
            added = true;
            event.Register([&] { ++late; });
        }
    });
    event.Fire();
    EXPECT_EQ(late, 0);
    event.Fire();
    EXPECT_EQ(late, 1);
}

TEST(EventCallback, RemovedDuringFiringStillRunsInThatFiringOnly) {
    EventCallback<void()> event;
    int b = 0;
    Token tokenB;
    event.Register([&] { Unregister(tokenB); });
    // Registered second on purpose: the firing reaches this callback after the first one has
    // already removed it.
    tokenB = event.Register([&] { ++b; });
    event.Fire();
    EXPECT_EQ(b, 1);  // the snapshot still held it
    event.Fire();
    EXPECT_EQ(b, 1);
    EXPECT_EQ(event.Size(), 1u);
}

TEST(EventCallback, SeveralChangesInOneFiringAllStay) {
    EventCallback<void()> event;
    std::vector<int> calls;
    Token t2, t3;
    event.Register([&] {
        calls.push_back(1);
        Unregister(t2);
        event.Register([&] { calls.push_back(4); });
        Unregister(t3);
    });
    t2 = event.Register([&] { calls.push_back(2); });
    t3 = event.Register([&] { calls.push_back(3); });
    event.Fire();
    event.Fire();
    // The first firing works through 1, 2, 3 although 2 and 3 are removed on the way. The second
    // runs 1 and the 4 added earlier; the further 4 that it adds would have to wait for a third
    // firing.
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 3, 1, 4}));
}

// A firing from inside a callback calls every registration there is when it
// begins, with or without a change earlier in the outer firing; the outer firing
// goes on over its own snapshot, and every change stays.
TEST(EventCallback, NestedFiringCallsEveryRegistration) {
    EventCallback<void(int)> event;
    std::vector<std::string> calls;
    bool change = false;
    Token tokenB;
    event.Register([&](int depth) {
        calls.push_back("a" + std::to_string(depth));
        if (depth != 1) return;
        // Added before the nested firing starts, so depth 2 already calls it while the outer
        // firing at depth 1 does not.
        if (change) event.Register([&](int d) { calls.push_back("c" + std::to_string(d)); });
        event.Fire(2);
    });
    tokenB = event.Register([&](int depth) {
        calls.push_back("b" + std::to_string(depth));
        if (change && depth == 2) Unregister(tokenB);  // the outer firing has not reached it yet
    });
    event.Fire(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"a1", "a2", "b2", "b1"}));

    calls.clear();
    change = true;
    event.Fire(1);
    // The nested firing calls a, b and the new c, and b removes itself there. The outer firing
    // still holds a and b, so b1 follows and there is no c1.
    EXPECT_EQ(calls, (std::vector<std::string>{"a1", "a2", "b2", "c2", "b1"}));
    calls.clear();
    event.Fire(3);
    EXPECT_EQ(calls, (std::vector<std::string>{"a3", "c3"}));
    EXPECT_EQ(event.Size(), 2u);
}

TEST(EventCallback, ThrowingCallbackLeavesTheTableIntact) {
    EventCallback<void(int)> event;
    int calls = 0;
    event.Register([&](int n) {
        ++calls;
        if (n == 1) throw std::runtime_error("boom");
    });
    // The exception passes through Fire to the caller, and the callback stays registered, so
    // Fire(2) raises the count to 2.
    EXPECT_THROW(event.Fire(1), std::runtime_error);
    event.Fire(2);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(event.Size(), 1u);
}

TEST(EventCallback, DoubleUnregisterRemovesOnce) {
    EventCallback<void()> event;
    int calls = 0;
    Token token = event.Register([&] { ++calls; });
    // Held so that the second Unregister acts on a live object; the token can expire only after
    // this pointer is reset.
    auto strong = token.lock();
    strong->Unregister();
    strong->Unregister();
    event.Fire();
    EXPECT_EQ(calls, 0);
    strong.reset();
    EXPECT_TRUE(token.expired());
}

// A callback that destroys its event, here from a nested firing: every token is expired at once, a
// registration list destroyed right after unregisters nothing, and neither firing calls anything more.
TEST(EventCallback, DestroyedDuringItsFiringExpiresEveryTokenAndCallsNothingMore) {
    auto event = std::make_unique<EventCallback<void(int)>>();
    auto list = std::make_unique<EventRegistrationList>();
    std::vector<std::string> calls;
    Token tokenC;
    bool expired = false;
    event->Register([&](int depth) {
        calls.push_back("a" + std::to_string(depth));
        if (depth == 1) event->Fire(2);
    });
    *list += event->Register([&](int depth) {
        calls.push_back("b" + std::to_string(depth));
        if (depth != 2) return;
        // The order matters: the event goes first, with two of its firings still on the stack,
        // then the token is tested, and the list goes last, when the tokens it holds have expired.
        event.reset();
        expired = tokenC.expired();
        list.reset();  // touches nothing of the gone event (ASan would tell)
    });
    tokenC = event->Register([&](int depth) { calls.push_back("c" + std::to_string(depth)); });
    *list += tokenC;
    event->Fire(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"a1", "a2", "b2"}));
    EXPECT_TRUE(expired);
}

// A subscriber that only its own callback keeps alive: when the event lets go of the last copy of that
// callable, the subscriber goes with it, and its registration list unregisters the tokens it holds
// (its own, another registration's of the same event) from inside the event.
struct SelfOwnedSubscriber {
    std::vector<std::string>* calls = nullptr;
    int* destroyed = nullptr;
    EventRegistrationList list;
    ~SelfOwnedSubscriber() { ++*destroyed; }
};

// How the event lets go of the subscriber's callable: unregistered through its token, unregistered
// during a firing (whose snapshot then holds the last copy), or with the event's destruction.
enum LetGo { kUnregister, kFiring, kDestroyEvent };

struct LetGoCase {
    const char* name;
    bool before;                      // a registration "before" the subscriber's
    bool after;                       // and one "after" it
    bool holdsOwnToken;               // the subscriber's list holds the token of its own callback
    bool holdsAfterToken;             // and the token of "after"
    LetGo how;                        // kFiring: "before" unregisters the subscriber's callback
    std::vector<std::string> firing;  // the calls of the firing, for kFiring
    std::vector<std::string> next;    // the calls of the next firing
};

class CallableLetGo : public ::testing::TestWithParam<LetGoCase> {};

TEST_P(CallableLetGo, ItsDestructionMayUnregisterRegistrationsOfTheEvent) {
    const LetGoCase& c = GetParam();
    auto event = std::make_unique<EventCallback<void()>>();
    std::vector<std::string> calls;
    int destroyed = 0;
    Token own, after;
    if (c.before) {
        event->Register([&] {
            calls.push_back("before");
            if (c.how == kFiring) Unregister(own);
        });
    }
    auto subscriber = std::make_shared<SelfOwnedSubscriber>();
    subscriber->calls = &calls;
    subscriber->destroyed = &destroyed;
    own = event->Register([s = subscriber] { s->calls->push_back("s"); });
    if (c.after) after = event->Register([&] { calls.push_back("after"); });
    if (c.holdsOwnToken) subscriber->list += own;
    if (c.holdsAfterToken) subscriber->list += after;
    subscriber.reset();  // its callable holds the only reference now

    switch (c.how) {
        case kUnregister:
            Unregister(own);
            break;
        case kFiring:
            event->Fire();  // the snapshot holds the last copy until the firing ends
            break;
        case kDestroyEvent:
            event.reset();
            break;
    }
    EXPECT_EQ(calls, c.firing);
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(own.expired());
    if (c.after) {
        EXPECT_EQ(after.expired(), c.holdsAfterToken || !event);
    }
    if (!event) return;
    calls.clear();
    event->Fire();
    EXPECT_EQ(calls, c.next);
    EXPECT_EQ(event->Size(), c.next.size());
}

const LetGoCase kLetGoCases[] = {
    {"OnlyRegistration", false, false, true, false, kUnregister, {}, {}},
    {"OthersBeforeAndAfter", true, true, true, false, kUnregister, {}, {"before", "after"}},
    {"SnapshotHoldsTheLastCopy", true, true, true, true, kFiring, {"before", "s", "after"}, {"before"}},
    {"EventDestroyed", true, true, true, true, kDestroyEvent, {}, {}},
    {"UnregistersAnotherRegistration", false, true, false, true, kUnregister, {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CallableLetGo, ::testing::ValuesIn(kLetGoCases),
                         [](const ::testing::TestParamInfo<LetGoCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(EventRegistrationList, UnregistersOnDestructionAndOutlivesItsEvent) {
    EventCallback<void()> event;
    int calls = 0;
    {
        EventRegistrationList list;
        list += event.Register([&] { ++calls; });
        event.Fire();
    }
    event.Fire();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(event.Size(), 0u);

    auto list = std::make_unique<EventRegistrationList>();
    {
        // Declared inside the block so that it is destroyed before the list that still holds its
        // token.
        EventCallback<void()> shortLived;
        list->Add(shortLived.Register([] {}));
    }
    list.reset();  // touches nothing of the gone event (ASan would tell)
}

TEST(EventCallback, IdsAreNotReused) {
    using Impl = EventCallback<void()>::EventUnregisterCallbackImpl;
    EventCallback<void()> event;
    Token first = event.Register([] {});
    // The base type has no need to show an id here, so the token is cast to the concrete type;
    // numbering starts at 1.
    EXPECT_EQ(std::static_pointer_cast<Impl>(first.lock())->Id(), 1u);
    Unregister(first);
    // The table is empty again at this point, yet the number goes on to 2 instead of returning to
    // 1.
    Token second = event.Register([] {});
    EXPECT_EQ(std::static_pointer_cast<Impl>(second.lock())->Id(), 2u);
}

}  // namespace
