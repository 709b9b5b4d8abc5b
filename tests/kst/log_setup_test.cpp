// The application's log set-up: the folder, the sink tree's routing into the
// file, the SDK bridge's levels and the status text.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "TestSupport.h"
#include "jvo/log/LogFiles.h"
#include "kst/LogChannels.h"
#include "kst/LogSetup.h"

namespace {

using kst_test::DataHome;

// Replaces the process environment for platform look-ups with a fixed map for as long as the
// object lives; a name missing from the map reads as unset, even if the real process has it. The
// hook gets the address of lookup_, and the lambda captures this, so the object must stay where it
// was built. The destructor clears the hook instead of restoring an earlier one, so two of these
// must not overlap.
class Environment {
public:
    explicit Environment(std::map<std::string, std::string> values) : values_(std::move(values)) {
        lookup_ = [this](std::string_view name) -> std::optional<std::string> {
            auto it = values_.find(std::string(name));
            if (it == values_.end()) return std::nullopt;
            return it->second;
        };
        platform::testing::SetEnvironmentForTesting(&lookup_);
    }
    ~Environment() { platform::testing::SetEnvironmentForTesting(nullptr); }

private:
    std::map<std::string, std::string> values_;
    platform::testing::EnvironmentLookup lookup_;
};

TEST(LogSetup, FolderBelowTheLocalDataFolder) {
    // A trailing slash and dot segments are normalised away, and a relative XDG_DATA_HOME is
    // passed over in favour of HOME. The last two rows pin the length limit: the suffix
    // /Quenlar/Logs has 13 characters, so a 779-character base gives 792 and is accepted, while a
    // 780-character base would give 793 and yields an empty string.
    const struct {
        std::map<std::string, std::string> env;
        std::string folder;
    } cases[] = {
        {{{"XDG_DATA_HOME", "/data/u"}}, "/data/u/Quenlar/Logs"},
        {{{"XDG_DATA_HOME", "/data/u/"}}, "/data/u/Quenlar/Logs"},
        {{{"XDG_DATA_HOME", "/data/./x/../u"}}, "/data/u/Quenlar/Logs"},
        {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share/Quenlar/Logs"},
        {{{"HOME", "/home/u"}}, "/home/u/.local/share/Quenlar/Logs"},
        {{{"XDG_DATA_HOME", "/" + std::string(778, 'a')}}, "/" + std::string(778, 'a') + "/Quenlar/Logs"},
        {{{"XDG_DATA_HOME", "/" + std::string(779, 'a')}}, ""},  // would be cut: no folder at all
    };
    for (const auto& c : cases) {
        // Scoped to the loop body, so each case's hook is cleared before the next one is
        // installed.
        Environment env(c.env);
        EXPECT_EQ(kst::GetLogDirectory(), c.folder);
    }
    Environment env(std::map<std::string, std::string>{{"XDG_DATA_HOME", "/data/u"}});
    const jvo::log::LoggingConfiguration configuration = kst::MakeLoggingConfiguration();
    EXPECT_EQ(configuration.directory, "/data/u/Quenlar/Logs");
    EXPECT_EQ(configuration.filePrefixes, (std::vector<std::string>{"kst-hyv", "kst"}));
    EXPECT_FALSE(configuration.disabled);
    EXPECT_EQ(configuration.hyvLogVerbosity, 0);
}

TEST(LogSetup, SdkEntriesAreRecognisedByTheirChannelName) {
    // The match is a case-sensitive test for the three leading characters HYV: a longer name still
    // matches, a shorter one or one with HYV further in does not.
    const struct {
        const char* channel;
        bool hyv;
    } cases[] = {{"HYV", true}, {"HYVx", true}, {"HYV.RPC", true}, {"HY", false},
                 {"", false},   {"hyv", false}, {"xHYV", false},   {"Kestrane", false}};
    for (const auto& c : cases) {
        jvo::log::Entry entry;
        entry.channel = c.channel;
        EXPECT_EQ(kst::IsHyvEntry(entry), c.hyv) << c.channel;
    }
}

// The whole tree, from a log statement to the file, through the writer thread.
TEST(LogSetup, TreeWritesTheApplicationsEntriesAndDropsTheSdks) {
    kst_test::TempDir folder;
    jvo::log::LoggingConfiguration configuration;
    configuration.directory = folder.Path();
    configuration.filePrefixes = {"kst-hyv", "kst"};
    std::unique_ptr<jvo::log::Sink> tree = kst::CreateKSTLogSink(configuration);
    ASSERT_NE(tree, nullptr);
    {
        // The block ends the logging scope before the file is read back below, so the entries
        // handed to the writer thread are in the file by then.
        jvo::log::LoggingScope scope(configuration);
        jvo::log::SetupLogSink(configuration, tree);
        // Names on either side of the prefix rule: HY is one letter short of it, HYVx goes one
        // beyond.
        const jvo::log::Channel hy{"HY", 0, 1}, hyvx{"HYVx", 0, 1};
        JVO_LOG(kst::kKestraneChannel, jvo::log::kInfo) << "kept";
        JVO_LOG(hy, jvo::log::kWarning) << "two letters kept";
        JVO_LOG(kst::HyvChannel(), jvo::log::kError) << "sdk dropped";
        JVO_LOG(hyvx, jvo::log::kError) << "prefix dropped";
        JVO_LOG(kst::kKestraneChannel, jvo::log::kVerbose) << "below the threshold";
    }
    const std::vector<std::string> files = kst_test::ListFiles(folder.Path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].substr(0, 4), "kst-");
    const std::vector<std::string> lines =
        kst_test::SplitLines(kst_test::ReadFile(folder.Path() + "/" + files[0]));
    // Five statements were logged; the two SDK-channel entries are dropped despite being errors,
    // and the verbose one falls to the threshold, which leaves two lines in logging order.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 2), "I ");
    EXPECT_NE(lines[0].find(" [Kestrane] {"), std::string::npos);
    EXPECT_EQ(kst_test::Message(lines[0]), "kept");
    EXPECT_NE(lines[1].find(" [HY] {"), std::string::npos);
    EXPECT_EQ(kst_test::Message(lines[1]), "two letters kept");

    // The folder is still valid here, so the null tree comes from the disabled flag alone.
    jvo::log::LoggingConfiguration disabled = configuration;
    disabled.disabled = true;
    EXPECT_EQ(kst::CreateKSTLogSink(disabled), nullptr);
}

// Without a folder the run has no log file, and never writes into the
// working folder instead.
TEST(LogSetup, NoFolderNoFile) {
    kst_test::TempDir cwd;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(cwd.Path().c_str()), 0);
    {
        // The directory stays empty while the prefixes are set, so a file name built without a
        // folder would land in the temporary working folder and be seen by the listing below.
        jvo::log::LoggingConfiguration configuration;
        configuration.filePrefixes = {"kst-hyv", "kst"};
        std::unique_ptr<jvo::log::Sink> tree = kst::CreateKSTLogSink(configuration);
        jvo::log::LoggingScope scope(configuration);
        jvo::log::SetupLogSink(configuration, tree);
        JVO_LOG(kst::kKestraneChannel, jvo::log::kInfo) << "nowhere";
    }
    // A non-fatal check, so that a failure still goes on to restore the working folder.
    EXPECT_TRUE(kst_test::ListFiles(cwd.Path()).empty());
    ASSERT_EQ(chdir(previous), 0);
}

// The SDK bridge: level 0 dropped, 1 to 5 kept (1 and anything out of range
// as debug), the text as a raw line (the message alone) without a line break.
TEST(LogSetup, SdkBridgeEntryFields) {
    // Levels and flags accumulate over all records, while channel and line hold only the latest;
    // line is cleared first because AppendLogLine adds to what is there.
    struct Keep final : jvo::log::Sink {
        bool Log(const jvo::log::Entry& e) override {
            levels.push_back(e.level);
            flags.push_back(e.flags);
            channel = std::string(e.channel);
            line.clear();
            jvo::log::AppendLogLine(line, e);
            return true;
        }
        std::vector<jvo::log::Level> levels;
        std::vector<uint32_t> flags;
        std::string channel;
        std::string line;
    };
    auto sink = std::make_unique<Keep>();
    // Keeps typed access to the sink once the owning pointer has been passed on; every check
    // through it comes before DestroyInstance.
    Keep* keep = sink.get();
    std::unique_ptr<jvo::log::Sink> owned = std::move(sink);
    jvo::log::SinkRegistry::Instance()->AddSink(owned);
    // Nine records give eight entries: 0 is dropped, 1 to 5 keep their value, and 6, 7 and
    // 0xFFFFFFFF each arrive as 1.
    for (uint32_t level : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 0xFFFFFFFFu}) {
        kst::LogHyvRecord(static_cast<hyv::log::Level>(level), "|event=x");
    }
    EXPECT_EQ(keep->levels, (std::vector<jvo::log::Level>{1, 2, 3, 4, 5, 1, 1, 1}));
    EXPECT_EQ(keep->flags, (std::vector<uint32_t>(8, jvo::log::kEntryRaw | jvo::log::kEntryNoNewline)));
    EXPECT_EQ(keep->line, "|event=x");
    EXPECT_EQ(keep->channel, "HYV");
    // The registry is shared by the whole process, so it is torn down here to keep this sink from
    // receiving later tests' entries.
    jvo::log::SinkRegistry::DestroyInstance();
}

// The using-declaration is needed because the status type belongs to hyv and the operator to kst,
// where argument-dependent look-up would not find it.
TEST(LogSetup, StatusText) {
    using kst::operator<<;
    // An empty message drops the whole message part, and a code without a name gets a fixed text
    // but still shows its number.
    const struct {
        hyv::StatusResult status;
        const char* text;
    } cases[] = {
        {{6, "Request already inflight for Connect!"},
         "ErrorInfo code: ERROR_IN_PROGRESS (6) message: Request already inflight for Connect!"},
        {{0, ""}, "ErrorInfo code: ERROR_OK (0)"},
        {{3006, ""}, "ErrorInfo code: ERROR_RPC_REQUEST_TIMED_OUT (3006)"},
        {{999999, "x"}, "ErrorInfo code: Status has no name. (999999) message: x"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        out << c.status;
        EXPECT_EQ(out.str(), c.text);
    }
}

}  // namespace
