// Observer lists. A subscriber registers a callable and gets a token as a weak
// reference: the list holds the only strong reference, so a subscriber can
// unregister for as long as the list lives, and nothing happens once the list
// is gone. Firing works on a snapshot of the registrations, so callbacks may
// register and unregister while the event fires:
// - a callable registered during a firing is first called by the next firing;
// - one unregistered during a firing is still called by that firing when the
//   firing has not reached it yet, and never again.
// Registrations are called in the order of registration. Firing an event again
// from inside one of its own callbacks is a firing of its own: it calls every
// registration there is when it begins, changes made earlier in the outer
// firing included, and the outer firing goes on over its own snapshot.
// Destroying an event expires every token at once, during a firing too: a
// subscriber that outlives it unregisters nothing, and a firing under way
// calls nothing more once the callback that destroyed the event returns.
// Single-threaded: an event, its tokens and the registration lists are used on
// one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace jvo {

class EventUnregisterCallback {
public:
    virtual ~EventUnregisterCallback() = default;
    virtual void Unregister() = 0;
};

template <typename Signature>
class EventCallback;

template <typename... Args>
class EventCallback<void(Args...)> {
public:
    using Callable = std::function<void(Args...)>;

    class EventUnregisterCallbackImpl final : public EventUnregisterCallback {
    public:
        EventUnregisterCallbackImpl(EventCallback* owner, uint64_t id) : owner_(owner), id_(id) {}
        // The caller holds a strong reference for the call: removing the
        // registration releases the table's.
        void Unregister() override { owner_->Remove(id_); }
        uint64_t Id() const { return id_; }

    private:
        EventCallback* owner_;
        uint64_t id_;
    };

    EventCallback() = default;
    // The tables are taken out of the members before anything in them goes, the tokens first:
    // a callable whose destruction reaches back (a subscriber's registration list unregistering)
    // finds an empty event and expired tokens.
    ~EventCallback() {
        if (alive_) *alive_ = false;
        Tokens tokens;
        tokens.swap(tokens_);
        std::shared_ptr<Table> table = std::move(table_);
        tokens.clear();
        table.reset();
    }
    EventCallback(const EventCallback&) = delete;
    EventCallback& operator=(const EventCallback&) = delete;

    std::weak_ptr<EventUnregisterCallback> Register(const Callable& callable) {
        const uint64_t id = ++lastId_;
        auto token = std::make_shared<EventUnregisterCallbackImpl>(this, id);
        std::weak_ptr<EventUnregisterCallback> weak = token;
        if (!alive_) alive_ = std::make_shared<bool>(true);
        Writable().emplace(id, callable);
        tokens_.emplace(id, std::move(token));
        return weak;
    }

    // The snapshot is the current table itself, shared for the duration of the
    // firing: taking it costs no copy, and a change made meanwhile copies the
    // table first (Writable). It holds the callables only, so the callable being
    // called outlives the event's destruction while the tokens do not. Also when
    // a callback throws, the registrations stay as they are. A callable whose
    // last copy is the snapshot's goes as the firing returns, when the live
    // tables are complete and nothing more of the event is touched.
    void Fire(Args... args) {
        if (!table_ || table_->empty()) return;
        const std::shared_ptr<const Table> snapshot = table_;
        const std::shared_ptr<const bool> alive = alive_;
        for (const auto& [id, callable] : *snapshot) {
            if (callable) callable(args...);
            if (!*alive) return;  // the event is gone: touch nothing of it
        }
    }

    size_t Size() const { return table_ ? table_->size() : 0; }
    bool Empty() const { return Size() == 0; }

private:
    using Table = std::map<uint64_t, Callable>;
    using Tokens = std::map<uint64_t, std::shared_ptr<EventUnregisterCallbackImpl>>;

    // The table to change: while a firing shares it, a copy takes its place,
    // so the firing keeps going over the registrations it started with.
    Table& Writable() {
        if (!table_) {
            table_ = std::make_shared<Table>();
        } else if (table_.use_count() > 1) {
            table_ = std::make_shared<Table>(*table_);
        }
        return *table_;
    }

    // A callable may own, through what it captures, registrations of this event,
    // its own included, and unregister them when it is destroyed. So the
    // registration is taken out of both tables first, and its callable and token
    // go only once both tables are consistent again: the callable first, then the
    // token (the caller holds a reference of its own).
    void Remove(uint64_t id) {
        typename Tokens::node_type token = tokens_.extract(id);
        if (token.empty()) return;
        typename Table::node_type callable = Writable().extract(id);
        callable = {};
        token = {};
    }

    uint64_t lastId_ = 0;
    std::shared_ptr<Table> table_;
    // The only strong references to the tokens, apart from the one an Unregister
    // call holds; never shared with a firing, so they go with the event.
    Tokens tokens_;
    // Shared with every firing under way, nested ones too; false once the
    // event is destroyed. Made with the first registration: a firing before it
    // returns at once.
    std::shared_ptr<bool> alive_;
};

// The tokens of one subscriber; destroying the list unregisters every token
// that is still alive.
class EventRegistrationList {
public:
    EventRegistrationList() = default;
    ~EventRegistrationList() {
        for (const auto& weak : tokens_) {
            if (std::shared_ptr<EventUnregisterCallback> token = weak.lock()) token->Unregister();
        }
    }
    EventRegistrationList(const EventRegistrationList&) = delete;
    EventRegistrationList& operator=(const EventRegistrationList&) = delete;

    void Add(std::weak_ptr<EventUnregisterCallback> token) { tokens_.push_back(std::move(token)); }
    EventRegistrationList& operator+=(std::weak_ptr<EventUnregisterCallback> token) {
        Add(std::move(token));
        return *this;
    }
    size_t Size() const { return tokens_.size(); }

private:
    std::vector<std::weak_ptr<EventUnregisterCallback>> tokens_;
};

}  // namespace jvo
