#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "jvo/TempDir.h"
#include "platform/errors.h"

namespace {

using kst_test::TempDir;

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(Files, NewFoldersAndFilesArePrivate) {
    TempDir dir;
    const mode_t previous = umask(0);
    EXPECT_EQ(platform::CreateDirectory(dir / "logs"), 0u);
    platform::WritableFile file;
    EXPECT_EQ(platform::OpenFileForWriting(dir / "logs\\a.log", false, &file), 0u);
    umask(previous);
    EXPECT_EQ(ModeOf(dir / "logs"), 0700u);
    EXPECT_EQ(ModeOf(dir / "logs/a.log"), 0600u);
    EXPECT_EQ(platform::CreateDirectory(dir / "logs"), platform::kWinAlreadyExists);
    EXPECT_EQ(platform::CreateDirectory(dir / "missing/x"), platform::kWinPathNotFound);
    EXPECT_EQ(platform::CreateDirectory(""), platform::kWinPathNotFound);
}

TEST(Files, WriteAppendAndTruncate) {
    TempDir dir;
    const std::string path = dir / "f";
    {
        platform::WritableFile file;
        ASSERT_EQ(platform::OpenFileForWriting(path, false, &file), 0u);
        EXPECT_EQ(file.Write("abc", 3), 0u);
    }
    {
        platform::WritableFile file;
        ASSERT_EQ(platform::OpenFileForWriting(path, true, &file), 0u);
        EXPECT_EQ(file.Write("def", 3), 0u);
    }
    EXPECT_EQ(kst_test::ReadFile(path), "abcdef");
    {
        platform::WritableFile file;
        ASSERT_EQ(platform::OpenFileForWriting(path, false, &file), 0u);
    }
    EXPECT_EQ(kst_test::ReadFile(path), "");
    platform::WritableFile none;
    EXPECT_EQ(platform::OpenFileForWriting(dir / "no/such", false, &none), platform::kWinPathNotFound);
    EXPECT_FALSE(none.IsOpen());
    EXPECT_EQ(none.Write("x", 1), platform::kWinInvalidHandle);
}

TEST(Files, ListingIsSortedWithTimesAndKinds) {
    TempDir dir;
    kst_test::WriteFile(dir / "b.log", "");
    kst_test::WriteFile(dir / "B.log", "");
    kst_test::WriteFile(dir / "a", "");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    kst_test::WriteFile(dir / "sub/inner", "");
    ASSERT_EQ(symlink("missing-target", (dir / "link").c_str()), 0);
    kst_test::SetModificationTime(dir / "a", 946684800);

    std::vector<platform::DirectoryEntry> entries;
    ASSERT_EQ(platform::ListDirectory(dir.Path(), &entries), 0u);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"B.log", "a", "b.log", "link", "sub"}));
    EXPECT_EQ(entries[1].lastWriteTime, 946684800ull * 10000000 + platform::kFileTimeUnixEpoch);
    EXPECT_FALSE(entries[1].isDirectory);
    EXPECT_TRUE(entries[4].isDirectory);

    EXPECT_EQ(platform::ListDirectory(dir / "none", &entries), platform::kWinFileNotFound);
    EXPECT_EQ(platform::ListDirectory(dir / "a", &entries), platform::kWinDirectory);
}

TEST(Files, DeleteFilesButNotFolders) {
    TempDir dir;
    kst_test::WriteFile(dir / "f", "");
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0700), 0);
    EXPECT_EQ(platform::DeleteFile(dir / "f"), 0u);
    EXPECT_NE(access((dir / "f").c_str(), F_OK), 0);
    EXPECT_EQ(platform::DeleteFile(dir / "f"), platform::kWinFileNotFound);
    EXPECT_EQ(platform::DeleteFile(dir / "x/f"), platform::kWinPathNotFound);
    EXPECT_EQ(platform::DeleteFile(dir / "d"), platform::kWinAccessDenied);
}

TEST(Files, AttributesOfFilesAndFolders) {
    TempDir dir;
    kst_test::WriteFile(dir / "data", "1234567");
    platform::FileAttributeData data;
    ASSERT_EQ(platform::GetFileAttributesEx(dir / "data", &data), 0u);
    EXPECT_EQ(data.attributes, platform::kFileAttributeNormal);
    EXPECT_EQ(data.size, 7u);
    ASSERT_EQ(platform::GetFileAttributesEx(dir.Path() + "\\", &data), 0u);
    EXPECT_EQ(data.attributes, platform::kFileAttributeDirectory);
    EXPECT_EQ(data.size, 0u);
}

TEST(Files, HookInjectsFailures) {
    TempDir dir;
    std::vector<platform::FileCall> calls;
    platform::FileHook hook = [&](platform::FileCall call, std::string_view) -> std::optional<uint32_t> {
        calls.push_back(call);
        if (call == platform::FileCall::Write) return platform::kWinDiskFull;
        return std::nullopt;
    };
    platform::SetFileHookForTesting(&hook);
    platform::WritableFile file;
    EXPECT_EQ(platform::OpenFileForWriting(dir / "f", false, &file), 0u);
    EXPECT_EQ(file.Write("x", 1), platform::kWinDiskFull);
    platform::SetFileHookForTesting(nullptr);
    EXPECT_EQ(calls, (std::vector<platform::FileCall>{platform::FileCall::OpenForWriting,
                                                      platform::FileCall::Write}));
    EXPECT_EQ(file.Write("y", 1), 0u);
    EXPECT_EQ(kst_test::ReadFile(dir / "f"), "y");
}

}  // namespace
