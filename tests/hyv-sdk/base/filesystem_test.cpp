/*
 * Runs whole-file saving and loading, folder creation, folder-part cutting and the cache path
 * against real files in a temporary folder. The fixture registers a logger whose sink stores each
 * record, so a test can compare both the return value and the exact fields a failure logs. The
 * helper that reads those fields expects exactly one record, so tests clear the list before each
 * further failing call. Directory listings show whether a save left anything behind. The cache
 * folder test needs no files and replaces the environment lookup instead.
 */
#include "base/FileSystem.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/Log.h"
#include "jvo/TempDir.h"
#include "line_match.h"
#include "platform/folders.h"

namespace {

namespace fs = std::filesystem;
using hyv::log::Level;

class FileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The id ties the sink to this test's logger, and TearDown needs the same id to take the
        // sink off again.
        id_ = hyv::log::RegisterLogger(1);
        hyv::log::AddSink(id_, &sink_);
    }
    void TearDown() override {
        // The sink is a member and its callback holds this, so it must be detached before the
        // fixture is destroyed. Only then can the registry be empty and be freed.
        hyv::log::RemoveSinks(id_);
        hyv::log::FreeRegistryIfEmpty();
    }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    // Uses EXPECT because gtest's ASSERT macros work only in functions returning void. The test
    // therefore goes on after a wrong count, and the empty check keeps back() from being called on
    // an empty vector.
    std::string OnlyRecord() const {
        EXPECT_EQ(records_.size(), 1u);
        return records_.empty() ? std::string() : records_.back();
    }
    // The fields of the one record, without level, time, channel and source.
    std::string OnlyFields() const { return HyvDebugFields(OnlyRecord()); }
    // Directory iteration has no defined order, so the names are sorted to make them comparable
    // with a fixed list.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Members are initialized in declaration order: dir_ reads temp_, so temp_ must come first.
    // The folder also has to live as long as the tests use paths inside it.
    kst_test::TempDir temp_;
    const fs::path dir_ = temp_.Path();
    std::vector<std::string> records_;
    hyv::log::FunctionSink sink_{[this](Level, const std::string& text) { records_.push_back(text); }};
    uint32_t id_ = 0;
};

TEST_F(FileSystemTest, SaveAndLoad) {
    std::vector<uint8_t> bytes(100000);
    // The fixed seed makes every run use the same bytes. 100000 random bytes include zeros and
    // line breaks, so stopping at a zero or translating line ends would break the comparison.
    std::mt19937 rng(1);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    const std::string path = Path("blob.bin");
    ASSERT_TRUE(hyv::filesystem::SaveFile(path.c_str(), bytes.data(), bytes.size()));
    std::vector<uint8_t> loaded;
    ASSERT_TRUE(hyv::filesystem::LoadFile(path.c_str(), loaded));
    EXPECT_EQ(loaded, bytes);
    // Saving again replaces the content; a size of 0 leaves an empty file.
    ASSERT_TRUE(hyv::filesystem::SaveFile(path.c_str(), "abc", 3));
    ASSERT_TRUE(hyv::filesystem::LoadFile(path.c_str(), loaded));
    EXPECT_EQ(loaded, (std::vector<uint8_t>{'a', 'b', 'c'}));
    ASSERT_TRUE(hyv::filesystem::SaveFile(path.c_str(), nullptr, 0));
    // Filled beforehand so that loading an empty file has to clear the vector; one that merely
    // appended would leave five bytes.
    loaded.assign(5, 1);
    ASSERT_TRUE(hyv::filesystem::LoadFile(path.c_str(), loaded));
    EXPECT_TRUE(loaded.empty());
    EXPECT_TRUE(records_.empty());
    EXPECT_EQ(Entries(), std::vector<std::string>{"blob.bin"});  // no temporary file left behind
}

TEST_F(FileSystemTest, BackslashSeparatesFolders) {
    fs::create_directories(dir_ / "sub");
    // The separators are literal backslashes, which Linux would otherwise accept as part of a
    // single file name. Finding f.bin inside sub proves they were converted.
    const std::string path = dir_.string() + "\\sub\\f.bin";
    ASSERT_TRUE(hyv::filesystem::SaveFile(path.c_str(), "x", 1));
    EXPECT_TRUE(fs::exists(dir_ / "sub" / "f.bin"));
    std::vector<uint8_t> loaded;
    EXPECT_TRUE(hyv::filesystem::LoadFile(path.c_str(), loaded));
}

TEST_F(FileSystemTest, ReplacesALinkInsteadOfWritingThroughIt) {
    const std::string target = Path("target");
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the link is made.
    std::ofstream(target) << "keep";
    fs::create_symlink(target, dir_ / "link");
    ASSERT_TRUE(hyv::filesystem::SaveFile(Path("link").c_str(), "new", 3));
    // The save puts a regular file where the link stood. Writing through the link would have
    // changed the target, which must still read "keep".
    EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
    std::vector<uint8_t> loaded;
    ASSERT_TRUE(hyv::filesystem::LoadFile(target.c_str(), loaded));
    EXPECT_EQ(std::string(loaded.begin(), loaded.end()), "keep");
}

TEST_F(FileSystemTest, LoadErrors) {
    std::vector<uint8_t> data;
    // A null path fails silently, while the empty string in the table below fails with a record.
    EXPECT_FALSE(hyv::filesystem::LoadFile(nullptr, data));
    EXPECT_TRUE(records_.empty());

    // A missing file and a missing parent folder both report error 2, and opening a folder reports
    // 13. Names that are not valid UTF-8 are logged as hex instead of raw bytes: 'a', 0xff, 'b'
    // becomes 61ff62. The bytes ed a0 80 would encode a surrogate, which UTF-8 does not allow.
    const struct {
        std::string path;
        std::string fields;
    } cases[] = {
        {"", "|event=path_is_empty|method=filesystem::LoadFile"},
        {Path("missing"), "|event=failed_to_open_file|method=filesystem::detail::LoadFile|filename=" +
                              Path("missing") + "|error=2"},
        {Path("missing/dir/f"), "|event=failed_to_open_file|method=filesystem::detail::LoadFile|filename=" +
                                    Path("missing/dir/f") + "|error=2"},
        {dir_.string(), "|event=failed_to_open_file|method=filesystem::detail::LoadFile|filename=" +
                            dir_.string() + "|error=13"},
        {"a\xff"
         "b",
         "|event=cannot_convert_to_unicode|method=filesystem::detail::LoadFile|filename_in_hex=61ff62"},
        {"\xed\xa0\x80",
         "|event=cannot_convert_to_unicode|method=filesystem::detail::LoadFile|filename_in_hex=eda080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        records_.clear();
        EXPECT_FALSE(hyv::filesystem::LoadFile(c.path.c_str(), data));
        EXPECT_EQ(OnlyFields(), c.fields);
    }
}

TEST_F(FileSystemTest, SaveErrors) {
    fs::create_directories(dir_ / "folder");
    // The size 1 << 32 is 4294967296, one more than a uint32 can hold. The loop passes only the
    // short literal "x" as data, so this case must be refused before any data is read. The bytes
    // c0 80 are an overlong form of NUL and therefore not valid UTF-8.
    const struct {
        std::string path;
        uint64_t size;
        std::string fields;
    } cases[] = {
        {"", 1, "|event=path_is_empty|method=filesystem::SaveFile"},
        {Path("f"), uint64_t{1} << 32,
         "|event=failed_to_save_file|method=filesystem::SaveFile|filename=" + Path("f") +
             "|size larger than uint32=4294967296"},
        {Path("missing/f"), 1,
         "|event=failed_to_open_file|method=filesystem::detail::SaveFile|filename=" + Path("missing/f") +
             "|error=2"},
        {Path("folder"), 1,
         "|event=failed_to_open_file|method=filesystem::detail::SaveFile|filename=" + Path("folder") +
             "|error=13"},
        {"\xc0\x80", 1,
         "|event=cannot_convert_to_unicode|method=filesystem::detail::SaveFile|filename_in_hex=c080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        records_.clear();
        EXPECT_FALSE(hyv::filesystem::SaveFile(c.path.c_str(), "x", c.size));
        EXPECT_EQ(OnlyFields(), c.fields);
    }
    EXPECT_FALSE(hyv::filesystem::SaveFile(nullptr, "x", 1));
}

TEST_F(FileSystemTest, ReadOnlyFileIsNotReplaced) {
    // Permission bits do not stop the superuser, so the save would succeed and the test would fail
    // for the wrong reason.
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser may write any file";
    const std::string path = Path("ro");
    std::ofstream(path) << "old";
    // On POSIX, renaming over a file needs write permission on the folder, not on the file. The
    // save must therefore check the old file itself in order to fail here with error 13.
    fs::permissions(path, fs::perms::owner_read);
    EXPECT_FALSE(hyv::filesystem::SaveFile(path.c_str(), "new", 3));
    EXPECT_EQ(OnlyFields(), "|event=failed_to_open_file|method=filesystem::detail::SaveFile|filename=" +
                                path + "|error=13");
}

// A file-size limit makes the write fail as a full disk would: the old content stays whole.
TEST_F(FileSystemTest, FailedWriteLeavesTheOldFile) {
    const std::string path = Path("data");
    ASSERT_TRUE(hyv::filesystem::SaveFile(path.c_str(), "old content", 11));
    records_.clear();

    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write returns EFBIG instead, so this must happen before the limit is lowered.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_limit;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again without privileges.
    limit.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // One mebibyte against a limit of 4096 bytes: the write is certain to fail before the end.
    std::vector<uint8_t> big(1 << 20, 'n');
    // The result is kept and checked later, so that the limit and the signal handler are restored
    // before any failing check could leave the test or write output.
    const bool saved = hyv::filesystem::SaveFile(path.c_str(), big.data(), big.size());
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    // Restored after the limit, so no write can meet the low limit while the signal still kills
    // the process.
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(saved);
    EXPECT_EQ(OnlyFields(), "|event=failed_to_write_to_file|method=filesystem::detail::SaveFile|filename=" +
                                path + "|error=27");  // EFBIG
    std::vector<uint8_t> loaded;
    ASSERT_TRUE(hyv::filesystem::LoadFile(path.c_str(), loaded));
    EXPECT_EQ(std::string(loaded.begin(), loaded.end()), "old content");
    // Neither the failed new content nor a temporary file remains beside the old one.
    EXPECT_EQ(Entries(), std::vector<std::string>{"data"});
}

TEST_F(FileSystemTest, MakeDirectories) {
    // The last part of the path counts as a file name, so for this path only the drive root would
    // have to exist.
    EXPECT_TRUE(hyv::filesystem::MakeDirectories("C:/f"));  // a drive root, never looked up
    EXPECT_TRUE(hyv::filesystem::MakeDirectories("/f"));
    EXPECT_TRUE(hyv::filesystem::MakeDirectories(Path("f").c_str()));  // exists already
    EXPECT_TRUE(records_.empty());
    // On Linux "C:" is an ordinary relative name, so a wrong lookup would have created such a
    // folder in the working directory.
    EXPECT_FALSE(fs::exists("C:"));

    // Mixes both separators and needs three nested folders, none of which exists yet. The last
    // part, file.bin, must not be created.
    const std::string deep = Path("a/b\\c/file.bin");
    EXPECT_TRUE(hyv::filesystem::MakeDirectories(deep.c_str()));
    EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
    EXPECT_FALSE(fs::exists(dir_ / "a" / "b" / "c" / "file.bin"));

    records_.clear();
    // "f" has no separator and so an empty folder part, unlike "/f" above, which names the root
    // and succeeds.
    EXPECT_FALSE(hyv::filesystem::MakeDirectories("f"));  // an empty folder part cannot be made
    const std::string fields = OnlyFields();
    const std::string prefix =
        "|event=failed_to_create_directory|method=filesystem::MakeDirectories|path=f|error=";
    ASSERT_EQ(fields.rfind(prefix, 0), 0u) << fields;
    const std::string error = fields.substr(prefix.size());
    // The exact error number is not fixed; it only has to be a nonzero decimal number.
    EXPECT_TRUE(!error.empty() && error != "0" && error.find_first_not_of("0123456789") == std::string::npos)
        << fields;

    // A regular file stands where the folder is needed. Its name is taken, so creation fails with
    // 183, the Windows code for "already exists", and the file does not pass as a folder.
    std::ofstream(Path("plain")) << "x";
    records_.clear();
    EXPECT_FALSE(hyv::filesystem::MakeDirectories(Path("plain/f").c_str()));
    EXPECT_EQ(OnlyFields(), "|event=failed_to_create_directory|method=filesystem::MakeDirectories|path=" +
                                Path("plain/f") + "|error=183");

    records_.clear();
    EXPECT_FALSE(hyv::filesystem::MakeDirectories(""));
    EXPECT_EQ(OnlyFields(), "|event=path_is_empty|method=filesystem::MakeDirectories");
}

// Whichever separator comes last decides the cut, and the separators before it are kept unchanged.
// A file directly under the root gives an empty folder, just as a bare name does.
TEST(FolderOf, CutsAtTheLastSeparator) {
    EXPECT_EQ(hyv::filesystem::FolderOf("a/b\\c"), "a/b");
    EXPECT_EQ(hyv::filesystem::FolderOf("a\\b/c"), "a\\b");
    EXPECT_EQ(hyv::filesystem::FolderOf("file"), "");
    EXPECT_EQ(hyv::filesystem::FolderOf("/file"), "");
    const std::string long_folder(1000, 'x');
    // The folder part is limited in length: of 1000 characters only the first 779 are returned.
    EXPECT_EQ(hyv::filesystem::FolderOf(long_folder + "/f"), std::string(779, 'x'));
}

TEST(CacheFolder, FromAllUsersProfile) {
    std::optional<std::string> value = "/srv/data";
    // The lookup holds value by reference, so assigning value changes what the next GetCacheFolder
    // call sees without installing the lookup again. Every other variable reads as unset.
    const platform::testing::EnvironmentLookup lookup =
        [&](std::string_view name) -> std::optional<std::string> {
        if (name == "ALLUSERSPROFILE") return value;
        return std::nullopt;
    };
    platform::testing::SetEnvironmentForTesting(&lookup);
    EXPECT_EQ(hyv::GetCacheFolder(), "/srv/data/Orvelle/Quenlar/Cache/");
    value = std::nullopt;  // and no home folder either
    EXPECT_EQ(hyv::GetCacheFolder(), "");
    value = "/srv/\xff";  // not UTF-8: treated as unset, never as some other folder
    EXPECT_EQ(hyv::GetCacheFolder(), "");
    // The hook was given the address of a local object, so it is removed before that object goes
    // out of scope.
    platform::testing::SetEnvironmentForTesting(nullptr);
}

}  // namespace
