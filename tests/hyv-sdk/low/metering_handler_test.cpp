// The metering handler over a scripted HTTP engine: cache use, verification, what is applied and
// cached, and the one done call of every retrieval.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include "base/FileSystem.h"
#include "base/Options.h"
#include "base/Status.h"
#include "content/ContentHandle.h"
#include "hyv-sdk/low/FakeClock.h"
#include "hyv-sdk/low/MeteringContent.h"
#include "low/MeteringHandler.h"
#include "platform/folders.h"

namespace {

using hyv::MeteringHandler;
using hyv::protocol::ContentHandle;
using hyv::protocol::connection::v1::ConnectionMeteringContentHandles;
using hyvtest::HandleFor;
using hyvtest::MeterContent;

constexpr char kUrl[] = "https://content.test/${hash}.${usage}";

// Transfers that complete when the test says so; the body is written to the caller's stream then.
class ScriptedTransferrer final : public hyv::url::URLTransferrer {
public:
    struct Transfer {
        std::string url;
        std::ostream* out;
        hyv::url::TransferCompleteCallback complete;
    };
    void Initialize() override {}
    bool Shutdown() override { return true; }
    uint32_t Get(const std::string& url, const hyv::url::TransferOptions& options, std::ostream& out,
                 hyv::url::TransferCompleteCallback complete) override {
        EXPECT_EQ(options.proxyMode, hyv::url::kProxyModeNone);
        EXPECT_TRUE(options.user.empty() && options.password.empty() && options.extraHeaders.empty());
        urls.push_back(url);
        if (refuse) {
            complete(hyv::ERROR_API_NOT_READY, {}, {});
            return 0;
        }
        if (bodyInside) {  // completes the next transfer inside this call, with that body
            const std::string body = std::move(*bodyInside);
            bodyInside.reset();
            out.write(body.data(), static_cast<std::streamsize>(body.size()));
            hyv::url::TransferInfo info;
            info.bytesReceived = body.size();
            complete(0, info, {});
            return 0;
        }
        const uint32_t id = ++lastId;
        running[id] = Transfer{url, &out, std::move(complete)};
        return id;
    }
    uint32_t Post(const std::string&, const std::string&, const hyv::url::TransferOptions&, std::ostream&,
                  hyv::url::TransferCompleteCallback) override {
        return 0;
    }
    void Cancel(uint32_t id) override {
        cancelled.push_back(id);
        Finish(id, hyv::ERROR_HTTP_DOWNLOAD_ABORTED, "");
    }
    void Process() override {}

    // Completes a running transfer: the body is written first, as the engine writes it.
    void Finish(uint32_t id, uint32_t status, const std::string& body) {
        auto it = running.find(id);
        ASSERT_NE(it, running.end());
        Transfer t = std::move(it->second);
        running.erase(it);
        t.out->write(body.data(), static_cast<std::streamsize>(body.size()));
        hyv::url::TransferInfo info;
        info.transferId = id;
        info.bytesReceived = body.size();
        t.complete(status, info, {});
    }
    // Calls a completion again although the transfer has ended (a late or repeated report).
    void Replay(uint32_t id, const Transfer& t, uint32_t status) {
        hyv::url::TransferInfo info;
        info.transferId = id;
        t.complete(status, info, {});
    }

    std::vector<std::string> urls;
    std::map<uint32_t, Transfer> running;
    std::vector<uint32_t> cancelled;
    uint32_t lastId = 0;
    bool refuse = false;
    std::optional<std::string> bodyInside;
};

struct Applied {
    uint32_t connection;
    uint32_t marker;
    uint32_t headroom;
};

class MeteringTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("kst-metering-" + std::to_string(getpid()));
        std::filesystem::create_directories(root_);
        setenv("ALLUSERSPROFILE", root_.c_str(), 1);
        hyv::low::SetOptions(std::make_unique<hyv::low::InitializeOptions>());
        auto engine = std::make_unique<ScriptedTransferrer>();
        engine_ = engine.get();
        hyv::url::g_transferrer = std::move(engine);
        handler_ = std::make_unique<MeteringHandler>(
            [this](uint32_t id, const hyv::protocol::config::RPCMeterConfig& config, uint32_t headroom) {
                applied_.push_back({id, config.income_per_second(), headroom});
                // What an apply calls out to may start another retrieval.
                if (onApply_) std::exchange(onApply_, nullptr)();
                return id != kGoneConnection;
            });
    }
    void TearDown() override {
        platform::testing::SetEnvironmentForTesting(nullptr);
        handler_.reset();
        hyv::url::g_transferrer.reset();
        hyv::low::SetOptions(nullptr);
        unsetenv("ALLUSERSPROFILE");
        std::filesystem::remove_all(root_);
    }

    void Retrieve(const std::vector<ContentHandle>& handles, uint32_t connection = 7) {
        ConnectionMeteringContentHandles list;
        for (const auto& h : handles) *list.add_content_handle() = h;
        handler_->RetrieveMeteringFiles(connection, list, [this](uint32_t id, const hyv::StatusResult& s) {
            dones_.push_back({id, s.code});
            EXPECT_TRUE(s.message.empty());
        });
    }
    std::string CachePath(const ContentHandle& h) {
        return hyv::MakeContentHandleCachePath(h, hyv::GetCacheFolder());
    }
    void Cache(const ContentHandle& h, const std::string& bytes) {
        const std::string path = CachePath(h);
        ASSERT_TRUE(hyv::filesystem::MakeDirectories(path.c_str()));
        ASSERT_TRUE(hyv::filesystem::SaveFile(path.c_str(), bytes.data(), bytes.size()));
    }
    std::string Cached(const ContentHandle& h) {
        std::ifstream in(CachePath(h), std::ios::binary);
        if (!in) return "<none>";
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::vector<uint32_t> Markers() {
        std::vector<uint32_t> m;
        for (const auto& a : applied_) m.push_back(a.marker);
        return m;
    }

    static constexpr uint32_t kGoneConnection = 99;
    std::filesystem::path root_;
    ScriptedTransferrer* engine_ = nullptr;
    std::unique_ptr<MeteringHandler> handler_;
    std::vector<Applied> applied_;
    std::function<void()> onApply_;                     // called once, inside the next apply
    std::vector<std::pair<uint32_t, uint32_t>> dones_;  // connection id, status
};

using Dones = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(MeteringTest, VerifiedCacheFilesApplyInOrderWithoutADownload) {
    std::vector<ContentHandle> handles;
    for (uint32_t m : {11u, 12u, 13u}) {
        handles.push_back(HandleFor(MeterContent(m), kUrl));
        Cache(handles.back(), MeterContent(m));
    }
    Retrieve(handles);
    EXPECT_EQ(dones_, (Dones{{7, 0}}));  // inside the call
    EXPECT_TRUE(engine_->urls.empty());
    EXPECT_EQ(Markers(), (std::vector<uint32_t>{11, 12, 13}));
    for (const auto& a : applied_) {
        EXPECT_EQ(a.connection, 7u);
        EXPECT_EQ(a.headroom, 10u);
    }
    EXPECT_FALSE(handler_->IsRetrieving());
}

TEST_F(MeteringTest, EmptyListIsDoneAtOnce) {
    Retrieve({});
    EXPECT_EQ(dones_, (Dones{{7, 0}}));
}

TEST_F(MeteringTest, DownloadIsVerifiedAppliedAndCached) {
    const std::string content = MeterContent(21);
    ContentHandle h = HandleFor(content, kUrl);
    Cache(h, "stale bytes that do not match");
    Retrieve({h});
    ASSERT_EQ(engine_->urls.size(), 1u);
    EXPECT_EQ(engine_->urls[0], "https://content.test/" + hyv::ContentHandleHashToHex(h) + ".cfg");
    EXPECT_TRUE(dones_.empty());
    engine_->Finish(1, 0, content);
    EXPECT_EQ(dones_, (Dones{{7, 0}}));
    EXPECT_EQ(Markers(), (std::vector<uint32_t>{21}));
    EXPECT_EQ(Cached(h), content);  // the mismatching file is replaced

    // The next retrieval finds it in the cache.
    Retrieve({h}, 8);
    EXPECT_EQ(engine_->urls.size(), 1u);
    EXPECT_EQ(dones_.back(), std::make_pair(8u, 0u));
}

// A cached file is read no further than a download may be long: a longer one counts as not
// cached, even when its hash matches, and is downloaded instead.
TEST_F(MeteringTest, CachedFileLongerThanADownloadIsNotUsed) {
    for (const size_t size : {MeteringHandler::kMaxContentSize, MeteringHandler::kMaxContentSize + 1}) {
        SCOPED_TRACE(size);
        engine_->urls.clear();
        dones_.clear();
        const std::string bytes(size, 'z');
        const ContentHandle h = HandleFor(bytes, kUrl);
        Cache(h, bytes);
        Retrieve({h});
        EXPECT_EQ(engine_->urls.size(), size > MeteringHandler::kMaxContentSize ? 1u : 0u);
        // Not a container either way: nothing is applied.
        EXPECT_EQ(dones_, (size > MeteringHandler::kMaxContentSize ? Dones{} : Dones{{7, 1}}));
        handler_->Abandon(7);
    }
}

TEST_F(MeteringTest, DownloadThatDoesNotMatchItsHashIsNeitherAppliedNorCached) {
    ContentHandle h = HandleFor(MeterContent(31), kUrl);
    Retrieve({h});
    engine_->Finish(1, 0, MeterContent(32));  // a valid configuration, but not the one named
    EXPECT_EQ(dones_, (Dones{{7, 1}}));
    EXPECT_TRUE(applied_.empty());
    EXPECT_EQ(Cached(h), "<none>");
}

TEST_F(MeteringTest, FailedDownloadLeavesTheOthersApplied) {
    ContentHandle a = HandleFor(MeterContent(41), kUrl), b = HandleFor(MeterContent(42), kUrl),
                  c = HandleFor(MeterContent(43), kUrl);
    Cache(a, MeterContent(41));
    Retrieve({a, b, c});
    ASSERT_EQ(engine_->urls.size(), 2u);
    engine_->Finish(1, hyv::ERROR_HTTP_FILE_NOT_FOUND, "not found\n");
    EXPECT_TRUE(dones_.empty());
    engine_->Finish(2, 0, MeterContent(43));
    EXPECT_EQ(dones_, (Dones{{7, 1}}));
    EXPECT_EQ(Markers(), (std::vector<uint32_t>{41, 43}));
    EXPECT_EQ(Cached(b), "<none>");
}

TEST_F(MeteringTest, CustomHandshakeAppliesWithoutCaching) {
    hyv::low::GetOrCreateOptions().customHandshake = 1;
    ContentHandle h = HandleFor(MeterContent(51), kUrl);
    Retrieve({h});
    engine_->Finish(1, 0, MeterContent(51));
    EXPECT_EQ(dones_, (Dones{{7, 0}}));
    EXPECT_EQ(Markers(), (std::vector<uint32_t>{51}));
    EXPECT_EQ(Cached(h), "<none>");
}

TEST_F(MeteringTest, NoCacheRootMeansNoCache) {
    // No variable at all, no home folder: the cache folder is unknown.
    const platform::testing::EnvironmentLookup nothing = [](std::string_view) {
        return std::optional<std::string>();
    };
    platform::testing::SetEnvironmentForTesting(&nothing);
    ASSERT_EQ(hyv::GetCacheFolder(), "");
    const std::string content = MeterContent(52);
    ContentHandle h = HandleFor(content, kUrl);
    Retrieve({h});
    engine_->Finish(1, 0, content);
    EXPECT_EQ(dones_, (Dones{{7, 0}}));
    // Nothing was written relative to the working folder.
    const std::string hex = hyv::ContentHandleHashToHex(h);
    EXPECT_FALSE(std::filesystem::exists(hex.substr(0, 2)));
}

TEST_F(MeteringTest, EngineThatStartsNothingEndsTheRetrievalInsideTheCall) {
    engine_->refuse = true;
    Retrieve({HandleFor(MeterContent(61), kUrl), HandleFor(MeterContent(62), kUrl)});
    EXPECT_EQ(engine_->urls.size(), 2u);
    EXPECT_EQ(dones_, (Dones{{7, 1}}));
    EXPECT_EQ(handler_->PendingDownloadCount(), 0u);

    hyv::url::g_transferrer.reset();  // no engine at all
    Retrieve({HandleFor(MeterContent(63), kUrl)}, 8);
    EXPECT_EQ(dones_.back(), std::make_pair(8u, 1u));
}

TEST_F(MeteringTest, ContentThatDoesNotUnpackOrParseIsNotApplied) {
    const std::string notContainer = "plain bytes, no container";
    const std::string notConfig = hyvtest::Container(std::string("\xff\xff\xff", 3));
    // A well-formed configuration that unpacks to more than any configuration may be.
    hyv::protocol::config::RPCMeterConfig big;
    big.set_income_per_second(53);
    std::string bytes = big.SerializeAsString();
    bytes += std::string("\xa2\x06\x80\x80\x80\x02", 6);  // field 100, 4 MiB long: an unknown field
    bytes += std::string(MeteringHandler::kMaxContentSize, 'a');
    ASSERT_TRUE(big.ParseFromString(bytes));
    const std::string huge = hyvtest::Container(bytes);
    ASSERT_LT(huge.size(), MeteringHandler::kMaxContentSize);
    for (const std::string& body : {notContainer, notConfig, huge}) {
        dones_.clear();
        ContentHandle h = HandleFor(body, kUrl);
        Retrieve({h});
        engine_->Finish(engine_->lastId, 0, body);
        EXPECT_EQ(dones_, (Dones{{7, 1}}));
        EXPECT_TRUE(applied_.empty());
    }
}

TEST_F(MeteringTest, HandlesUnfitForAPathOrAnUrlAreNeverFetched) {
    ContentHandle shortHash = HandleFor(MeterContent(71), kUrl);
    shortHash.mutable_hash()->pop_back();
    ContentHandle badUsage = HandleFor(MeterContent(72), kUrl);
    badUsage.set_usage(0x2E2E2F00);  // "../"
    ContentHandle fileUrl = HandleFor(MeterContent(73), "file:///etc/${hash}");
    ContentHandle noScheme = HandleFor(MeterContent(74), "content.test/${hash}");
    Retrieve({shortHash, badUsage, fileUrl, noScheme});
    EXPECT_TRUE(engine_->urls.empty());
    EXPECT_EQ(dones_, (Dones{{7, 1}}));
    EXPECT_FALSE(std::filesystem::exists(root_ / "Orvelle"));
}

TEST_F(MeteringTest, RetrievalTakesABoundedNumberOfHandles) {
    // The list comes from the network: each handle would be a download with its own buffer.
    std::vector<ContentHandle> handles;
    for (uint32_t m = 0; m <= MeteringHandler::kMaxContentHandles; ++m)
        handles.push_back(HandleFor(MeterContent(100 + m), kUrl));
    Retrieve(handles);
    ASSERT_EQ(engine_->urls.size(), MeteringHandler::kMaxContentHandles);
    for (uint32_t id = 1; id <= MeteringHandler::kMaxContentHandles; ++id)
        engine_->Finish(id, 0, MeterContent(100 + id - 1));
    EXPECT_EQ(applied_.size(), MeteringHandler::kMaxContentHandles);
    EXPECT_EQ(dones_, (Dones{{7, 1}}));  // the handle left out counts as not applied
}

TEST_F(MeteringTest, ConnectionThatIsGoneCountsAsNotApplied) {
    ContentHandle h = HandleFor(MeterContent(75), kUrl);
    Cache(h, MeterContent(75));
    Retrieve({h}, kGoneConnection);
    EXPECT_EQ(dones_, (Dones{{kGoneConnection, 1}}));
}

TEST_F(MeteringTest, NewRetrievalEndsTheOldOneAndDropsItsCompletions) {
    ContentHandle a = HandleFor(MeterContent(81), kUrl), b = HandleFor(MeterContent(82), kUrl);
    Retrieve({a}, 7);
    const ScriptedTransferrer::Transfer old = engine_->running.at(1);
    Retrieve({b}, 8);
    // The first retrieval ended once, with 1, and its download was cancelled.
    EXPECT_EQ(dones_, (Dones{{7, 1}}));
    EXPECT_EQ(engine_->cancelled, (std::vector<uint32_t>{1}));
    // A late report of the old transfer counts for nothing.
    engine_->Replay(1, old, 0);
    EXPECT_EQ(dones_.size(), 1u);
    engine_->Finish(2, 0, MeterContent(82));
    EXPECT_EQ(dones_, (Dones{{7, 1}, {8, 0}}));
    EXPECT_EQ(Markers(), (std::vector<uint32_t>{82}));
    // A repeated completion after the end changes nothing either.
    engine_->Replay(2, old, 0);
    EXPECT_EQ(dones_.size(), 2u);
}

// The done of a retrieval that a new one ends starts yet another: every retrieval is done once,
// and each download counts only for the retrieval that started it.
TEST_F(MeteringTest, RetrievalStartedFromTheDoneOfAnEndedOneIsDoneOnce) {
    ContentHandle a = HandleFor(MeterContent(83), kUrl), b = HandleFor(MeterContent(84), kUrl),
                  c = HandleFor(MeterContent(85), kUrl);
    ConnectionMeteringContentHandles listA, listB, listC;
    *listA.add_content_handle() = a;
    *listB.add_content_handle() = b;
    *listC.add_content_handle() = c;
    auto record = [this](uint32_t id, const hyv::StatusResult& s) { dones_.push_back({id, s.code}); };
    handler_->RetrieveMeteringFiles(7, listA, [&](uint32_t id, const hyv::StatusResult& s) {
        record(id, s);
        handler_->RetrieveMeteringFiles(9, listC, record);  // download 2
    });
    ASSERT_EQ(engine_->urls.size(), 1u);
    handler_->RetrieveMeteringFiles(8, listB, record);  // ends 7; its done starts 9
    ASSERT_EQ(engine_->urls.size(), 3u);
    EXPECT_EQ(engine_->urls[1], hyv::MakeContentHandleUrl(c));
    EXPECT_EQ(engine_->urls[2], hyv::MakeContentHandleUrl(b));
    // The retrieval started from the done was ended by the one whose start called that done.
    EXPECT_EQ(dones_, (Dones{{7, 1}, {9, 1}}));
    EXPECT_EQ(engine_->cancelled, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(handler_->PendingDownloadCount(), 1u);
    engine_->Finish(3, 0, MeterContent(84));
    EXPECT_EQ(dones_, (Dones{{7, 1}, {9, 1}, {8, 0}}));
    ASSERT_EQ(applied_.size(), 1u);
    EXPECT_EQ(applied_[0].connection, 8u);
    EXPECT_EQ(applied_[0].marker, 84u);
}

// An apply calls out (to the connection's configuration and what it calls), and that may start a
// new retrieval. The one being applied has then ended: none of its content goes to the new one's
// connection, it counts nothing for it, and the new one ends on its own download.
TEST_F(MeteringTest, RetrievalStartedFromInsideAnApplyIsDoneOnce) {
    enum class First { kCached, kDownloaded, kDownloadedInsideItsStart };
    struct Row {
        const char* name;
        First first;      // how the first retrieval's content arrives
        uint32_t status;  // of the new retrieval's download
    };
    const std::vector<Row> rows = {
        {"cached, new download fails", First::kCached, hyv::ERROR_HTTP_FILE_NOT_FOUND},
        {"cached, new download applies", First::kCached, 0},
        {"downloaded, new download fails", First::kDownloaded, hyv::ERROR_HTTP_FILE_NOT_FOUND},
        {"downloaded, new download applies", First::kDownloaded, 0},
        {"downloaded inside its start, new download fails", First::kDownloadedInsideItsStart,
         hyv::ERROR_HTTP_FILE_NOT_FOUND},
        {"downloaded inside its start, new download applies", First::kDownloadedInsideItsStart, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ContentHandle a = HandleFor(MeterContent(86), kUrl), c = HandleFor(MeterContent(87), kUrl),
                            b = HandleFor(MeterContent(88), kUrl);
        if (row.first == First::kCached) {
            Cache(a, MeterContent(86));
            Cache(c, MeterContent(87));
        }
        if (row.first == First::kDownloadedInsideItsStart) engine_->bodyInside = MeterContent(86);
        onApply_ = [&] { Retrieve({b}, 8); };
        Retrieve({a, c}, 7);
        if (row.first == First::kDownloaded) engine_->Finish(1, 0, MeterContent(86));
        // The first retrieval ended inside its first apply; nothing of it is fetched any more.
        EXPECT_EQ(dones_, (Dones{{7, 1}}));
        std::vector<std::string> running;
        uint32_t newer = 0;
        for (const auto& [id, transfer] : engine_->running) {
            running.push_back(transfer.url);
            if (transfer.url == hyv::MakeContentHandleUrl(b)) newer = id;
        }
        EXPECT_EQ(running, std::vector<std::string>{hyv::MakeContentHandleUrl(b)});
        if (newer != 0)
            engine_->Finish(newer, row.status, row.status == 0 ? MeterContent(88) : "not found\n");
        EXPECT_EQ(dones_, (Dones{{7, 1}, {8, row.status == 0 ? 0u : 1u}}));
        using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
        Pairs applied;  // connection, marker
        for (const Applied& x : applied_) applied.emplace_back(x.connection, x.marker);
        EXPECT_EQ(applied, row.status == 0 ? (Pairs{{7, 86}, {8, 88}}) : (Pairs{{7, 86}}));
        EXPECT_FALSE(handler_->IsRetrieving());
        // A fresh handler, engine and cache for the next row.
        TearDown();
        SetUp();
        applied_.clear();
        dones_.clear();
    }
}

TEST_F(MeteringTest, StalledDownloadEndsAtTheDeadline) {
    hyvtest::FakeClock clock;
    ContentHandle a = HandleFor(MeterContent(91), kUrl), b = HandleFor(MeterContent(92), kUrl);
    Retrieve({a, b});
    engine_->Finish(1, 0, MeterContent(91));
    clock.AdvanceMs(29'999);
    handler_->Process();
    EXPECT_TRUE(dones_.empty());
    clock.AdvanceMs(1);
    handler_->Process();
    EXPECT_EQ(dones_, (Dones{{7, 1}}));
    EXPECT_EQ(engine_->cancelled, (std::vector<uint32_t>{2}));
    EXPECT_EQ(Markers(), (std::vector<uint32_t>{91}));
    handler_->Process();
    EXPECT_EQ(dones_.size(), 1u);
}

TEST_F(MeteringTest, DestroyingTheHandlerCancelsItsDownloads) {
    Retrieve({HandleFor(MeterContent(95), kUrl)});
    handler_.reset();
    EXPECT_EQ(engine_->cancelled, (std::vector<uint32_t>{1}));
    EXPECT_TRUE(dones_.empty());
}

TEST_F(MeteringTest, DoneMayStartTheNextRetrieval) {
    ContentHandle h = HandleFor(MeterContent(96), kUrl);
    Cache(h, MeterContent(96));
    ConnectionMeteringContentHandles list;
    *list.add_content_handle() = h;
    int calls = 0;
    handler_->RetrieveMeteringFiles(7, list, [&](uint32_t, const hyv::StatusResult&) {
        if (++calls == 1)
            handler_->RetrieveMeteringFiles(8, list, [&](uint32_t, const hyv::StatusResult&) { ++calls; });
    });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(applied_.size(), 2u);
}

}  // namespace
