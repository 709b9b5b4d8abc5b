// The message handler: inbound parsers by method key, response parsers by API token used once,
// tokens that skip parsers still waiting, and parsers deleted uncalled with the handler.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "hyv/low/pb/client/rpc_types.pb.h"
#include "low/MessageHandler.h"

namespace {

using hyv::MessageHandler;
using hyv::rpc::GlobalHandlerParams;

// The handler owns and deletes the parsers, so the tests read their calls and their end from here,
// not from the parsers.
struct Log {
    std::vector<uint32_t> parsed;  // tokens of the headers parsed
    int deleted = 0;
};

class RecordingParser : public hyv::ParseInterface {
public:
    explicit RecordingParser(Log* log) : log_(log) {}
    ~RecordingParser() override { ++log_->deleted; }
    void Parse(const GlobalHandlerParams& params) override { log_->parsed.push_back(params.header->token()); }

private:
    Log* log_;
};

class MessageHandlerTest : public ::testing::Test {
protected:
    std::unique_ptr<MessageHandler> Make(std::function<uint32_t()> source) {
        return std::make_unique<MessageHandler>(std::move(source), nullptr, nullptr);
    }
    // The lambda keeps its own count between calls, which needs mutable; Counter(5) hands out 5,
    // 6, 7.
    std::function<uint32_t()> Counter(uint32_t start) {
        return [n = start]() mutable { return n++; };
    }
    // The header and params live in this stack frame, so a parser may use them only while Dispatch
    // runs. The result tells whether a parser was found: responses are looked up by token, the
    // rest by key, so key can stay 0 for a response.
    bool Deliver(MessageHandler& h, bool response, uint32_t token, uint64_t key = 0) {
        hyv::protocol::Header header;
        header.set_token(token);
        header.set_is_response(response);
        GlobalHandlerParams params{1, &header, key, nullptr};
        return h.Dispatch(params);
    }
    // Must outlive the handlers, whose parsers count into it when deleted. Each handler is a local
    // of a test body and so goes before the fixture does.
    Log log;
};

TEST_F(MessageHandlerTest, AnOutboundTokenWithoutAParserIsStillConsumed) {
    auto h = Make(Counter(0));
    // The null parser uses up token 0 but is not stored, so the next one gets 1 and the count is
    // 1, not 2.
    EXPECT_EQ(h->AddOutboundParser(nullptr), 0u);
    EXPECT_EQ(h->AddOutboundParser(std::make_unique<RecordingParser>(&log)), 1u);
    EXPECT_EQ(h->OutboundParserCount(), 1u);
}

TEST_F(MessageHandlerTest, AResponseParserIsUsedOnceAndInboundParsersStay) {
    auto h = Make(Counter(5));
    ASSERT_EQ(h->AddOutboundParser(std::make_unique<RecordingParser>(&log)), 5u);
    h->AddInboundParser(42, std::make_unique<RecordingParser>(&log));

    EXPECT_FALSE(Deliver(*h, true, 6));       // no parser under that token
    EXPECT_FALSE(Deliver(*h, false, 9, 43));  // no parser under that key
    EXPECT_TRUE(Deliver(*h, true, 5));
    EXPECT_FALSE(Deliver(*h, true, 5));  // used up
    EXPECT_TRUE(Deliver(*h, false, 9, 42));
    EXPECT_TRUE(Deliver(*h, false, 10, 42));
    // The two misses and the second delivery of 5 left no entry; 9 and 10 both went to the parser
    // under key 42.
    EXPECT_EQ(log.parsed, (std::vector<uint32_t>{5, 9, 10}));
    EXPECT_EQ(log.deleted, 1);

    h->AddInboundParser(42, std::make_unique<RecordingParser>(&log));  // replaces and deletes
    EXPECT_EQ(log.deleted, 2);
}

TEST_F(MessageHandlerTest, TokensThatComeRoundAgainSkipParsersStillWaiting) {
    // A source that has wrapped: it hands out 5 and 6 again while their parsers still wait.
    std::vector<uint32_t> sequence{5, 6, 5, 6, 7};
    // Captured by reference together with the sequence. The three adds use up all five entries,
    // and a sixth draw would read past the end.
    size_t i = 0;
    auto h = Make([&] { return sequence[i++]; });
    EXPECT_EQ(h->AddOutboundParser(std::make_unique<RecordingParser>(&log)), 5u);
    EXPECT_EQ(h->AddOutboundParser(std::make_unique<RecordingParser>(&log)), 6u);
    // Draws 5 and 6, both still taken, and then 7, the first free token.
    EXPECT_EQ(h->AddOutboundParser(std::make_unique<RecordingParser>(&log)), 7u);
    EXPECT_EQ(log.deleted, 0);  // no waiting parser was replaced
    EXPECT_EQ(h->OutboundParserCount(), 3u);
}

TEST_F(MessageHandlerTest, DestroyingTheHandlerDeletesWaitingParsersWithoutCallingThem) {
    auto h = Make(Counter(0));
    h->AddOutboundParser(std::make_unique<RecordingParser>(&log));
    h->AddInboundParser(1, std::make_unique<RecordingParser>(&log));
    h.reset();
    EXPECT_EQ(log.deleted, 2);
    EXPECT_TRUE(log.parsed.empty());
}

TEST_F(MessageHandlerTest, AParserMayAddAnotherUnderANewTokenFromItsOwnCallback) {
    MessageHandler* handler = nullptr;
    struct Chaining : hyv::ParseInterface {
        MessageHandler** h;
        Log* log;
        uint32_t* next;
        void Parse(const GlobalHandlerParams&) override {
            *next = (*h)->AddOutboundParser(std::make_unique<RecordingParser>(log));
        }
    };
    uint32_t next = 0;
    auto h = Make(Counter(0));
    handler = h.get();
    auto chain = std::make_unique<Chaining>();
    chain->h = &handler;
    chain->log = &log;
    chain->next = &next;
    ASSERT_EQ(h->AddOutboundParser(std::move(chain)), 0u);
    // Parse adds a parser while Dispatch is still running: the one under 0 is used up and the new
    // one under 1 remains, hence a count of 1 below.
    EXPECT_TRUE(Deliver(*h, true, 0));
    EXPECT_EQ(next, 1u);
    EXPECT_EQ(h->OutboundParserCount(), 1u);  // the new parser stays
    EXPECT_TRUE(Deliver(*h, true, 1));
}

// A parser replaced under its key goes only once its replacement is stored: its destruction may
// reach back into the handler (an object its callback owned that installs or looks up parsers) and
// finds the table complete, the replacement taking the key's messages.
TEST_F(MessageHandlerTest, AReplacedParserGoesOnlyOnceItsReplacementIsStored) {
    struct ReachingBack : hyv::ParseInterface {
        std::function<void()> onDelete;
        ~ReachingBack() override { onDelete(); }
        void Parse(const GlobalHandlerParams&) override {}
    };
    auto h = Make(Counter(0));
    auto old = std::make_unique<ReachingBack>();
    bool delivered = false;
    old->onDelete = [&] { delivered = Deliver(*h, false, 7, 42); };
    h->AddInboundParser(42, std::move(old));
    h->AddInboundParser(42, std::make_unique<RecordingParser>(&log));
    EXPECT_TRUE(delivered);
    EXPECT_EQ(log.parsed, (std::vector<uint32_t>{7}));
    EXPECT_EQ(h->InboundParserCount(), 1u);
}

}  // namespace

namespace {

// An inbound parser whose own call replaces it or destroys its handler (a notification that makes
// its receiver reset the connection) finishes that call before it is deleted.
TEST(MessageHandlerInbound, AParserReplacedOrOrphanedByItsOwnCallFinishesTheCallFirst) {
    struct Case {
        const char* name;
        bool destroyHandler;
    };
    const Case cases[] = {{"replaced under its key", false}, {"handler destroyed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct SelfEnding : hyv::ParseInterface {
            std::unique_ptr<MessageHandler>* owner = nullptr;
            bool destroyHandler = false;
            bool* deleted = nullptr;
            bool* aliveAfterward = nullptr;
            ~SelfEnding() override { *deleted = true; }
            void Parse(const GlobalHandlerParams&) override {
                bool* gone = deleted;
                bool* alive = aliveAfterward;
                if (destroyHandler) {
                    owner->reset();
                } else {
                    (*owner)->AddInboundParser(7, nullptr);
                }
                *alive = !*gone;
            }
        };
        bool deleted = false;
        bool aliveAfterward = false;
        auto h = std::make_unique<MessageHandler>([] { return 0u; }, nullptr, nullptr);
        auto parser = std::make_unique<SelfEnding>();
        parser->owner = &h;
        parser->destroyHandler = c.destroyHandler;
        parser->deleted = &deleted;
        parser->aliveAfterward = &aliveAfterward;
        h->AddInboundParser(7, std::move(parser));
        hyv::protocol::Header header;
        header.set_token(1);
        MessageHandler* raw = h.get();
        EXPECT_TRUE(raw->Dispatch(GlobalHandlerParams{1, &header, 7, nullptr}));
        EXPECT_TRUE(aliveAfterward);
        EXPECT_TRUE(deleted);  // and deleted once the call is over
    }
}

}  // namespace
