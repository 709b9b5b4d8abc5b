/*
 * Exercises a current-user registry that is kept as a text file under the user's home, along with
 * the parser and serializer for that text. Most tests create a UserHome, change the store through
 * RegSetValue, the delete calls or WriteStore, and check it through an opened key, RegLoadStore or
 * the file itself. Writes name the full key path in UTF-8 on each call, whereas queries go through
 * an opened key and use UTF-16 names. The calls report Windows status codes, with 0 for success.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/UserHome.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace {

using kst_test::ReadFile;
using kst_test::UserHome;

constexpr char kKey[] = "Software\\Orvelle\\Quenlar\\Launch Options\\ABCD";

// Copies exactly the characters of the view and adds no terminator; NUL bytes are kept when the
// view was made with an explicit length.
std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Uses lstat, so a link is judged by itself and not by its target. A missing path gives 0, which
// matches none of the modes the tests expect.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Opens a key and answers the open's status; the key is closed again.
std::uint32_t OpenStatus(std::u16string_view path) {
    // Starts as null so that the check below can tell whether the open handed out a key that must
    // be closed.
    platform::RegistryKey* key = nullptr;
    const std::uint32_t status = platform::RegOpenCurrentUserKey(path, &key);
    if (key != nullptr) {
        EXPECT_EQ(platform::RegCloseKey(key), 0u);
    }
    return status;
}

TEST(Registry, QueryAnswersAsTheWindowsCall) {
    UserHome home;
    // These six bytes are "en" and its terminator in little-endian UTF-16. The length is given
    // because a view made from the literal alone would end at the first NUL, after one byte.
    ASSERT_EQ(
        platform::RegSetValue(kKey, "LOCALE", platform::kRegSz, Bytes(std::string_view("e\0n\0\0\0", 6))),
        0u);
    ASSERT_EQ(platform::RegSetValue(kKey, "EMPTY", platform::kRegBinary, {}), 0u);
    platform::RegistryKey* key = nullptr;
    // The path differs from kKey in letter case only, so the open must ignore case.
    ASSERT_EQ(platform::RegOpenCurrentUserKey(u"software\\ORVELLE\\quenlar\\launch options\\abcd", &key), 0u);

    // The type starts at a value that no stored entry here has, so the checks below show that the
    // query wrote it.
    std::uint32_t type = 99, size = 0;
    EXPECT_EQ(platform::RegQueryValue(key, u"locale", &type, nullptr, &size), 0u);  // size only
    EXPECT_EQ(type, platform::kRegSz);
    EXPECT_EQ(size, 6u);
    std::uint8_t buffer[8] = {};
    // One byte short of the six needed. The call then copies nothing but stores the needed size,
    // so a caller can grow its buffer and ask again.
    size = 5;
    EXPECT_EQ(platform::RegQueryValue(key, u"LOCALE", &type, buffer, &size), platform::kWinMoreData);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(buffer[0], 0);  // nothing copied
    size = sizeof buffer;
    EXPECT_EQ(platform::RegQueryValue(key, u"LOCALE", nullptr, buffer, &size), 0u);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), std::string("e\0n\0\0\0", 6));
    size = 0;
    EXPECT_EQ(platform::RegQueryValue(key, u"EMPTY", &type, buffer, &size), 0u);  // zero bytes fit
    EXPECT_EQ(type, platform::kRegBinary);
    EXPECT_EQ(platform::RegQueryValue(key, u"MISSING", &type, buffer, &size), platform::kWinFileNotFound);
    // A buffer without a size is refused, as the call could not know how much fits.
    EXPECT_EQ(platform::RegQueryValue(key, u"LOCALE", &type, buffer, nullptr),
              platform::kWinInvalidParameter);
    EXPECT_EQ(platform::RegQueryValue(nullptr, u"LOCALE", &type, buffer, &size), platform::kWinInvalidHandle);
    EXPECT_EQ(platform::RegCloseKey(key), 0u);
    EXPECT_EQ(platform::RegCloseKey(nullptr), platform::kWinInvalidHandle);

    // Keys that hold a stored key exist, as does the root; a trailing '\' is ignored.
    EXPECT_EQ(OpenStatus(u"Software\\Orvelle"), 0u);
    EXPECT_EQ(OpenStatus(u""), 0u);
    EXPECT_EQ(OpenStatus(u"Software\\Orvelle\\Quenlar\\Launch Options\\ABCD\\"), 0u);
    // Begins like the stored path but stops inside the part "Orvelle", so parent keys have to be
    // matched by whole parts and not by characters.
    EXPECT_EQ(OpenStatus(u"Software\\Orv"), platform::kWinFileNotFound);
    // Only a trailing '\' is forgiven: an empty part in the middle or at the start names no key.
    EXPECT_EQ(OpenStatus(u"Software\\\\Orvelle"), platform::kWinFileNotFound);
    EXPECT_EQ(OpenStatus(u"\\Software"), platform::kWinFileNotFound);
    // A lone low surrogate has no UTF-8 form, so it cannot match a stored path. The answer is the
    // ordinary not-found status.
    EXPECT_EQ(OpenStatus(std::u16string(1, char16_t(0xDC00))), platform::kWinFileNotFound);
}

TEST(Registry, NoStoreIsAnEmptyRegistry) {
    UserHome home;
    EXPECT_EQ(OpenStatus(u"Software"), platform::kWinFileNotFound);
    platform::RegistryStore store;
    // A missing store file loads successfully with no keys, so callers need not treat a first run
    // as an error.
    EXPECT_EQ(platform::RegLoadStore(&store), 0u);
    EXPECT_TRUE(store.keys.empty());
}

TEST(Registry, TextFormRoundTripsEveryNameAndByte) {
    platform::RegistryStore store;
    std::vector<std::uint8_t> all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
    // The path holds a literal "%20" next to real blanks, brackets and a non-ASCII letter, so the
    // escape sign itself must be escaped or "%20" would come back as a blank. An empty value name
    // and one that really is "@" must also stay distinct, and the type is the largest 32-bit
    // number.
    store.keys.push_back({"Software\\A b [x] %20 \xC3\xA9",
                          {{"", platform::kRegSz, {0, 0}},
                           {"na me@#[%]\t\xE6\x97\xA5", 0xFFFFFFFFu, all},
                           {"@", platform::kRegBinary, {}}}});
    // A key without values must survive the round trip too.
    store.keys.push_back({"Other", {}});
    const std::string text = platform::SerializeRegistryStore(store);
    // rfind with position 0 can match only at the start, so this checks that the text begins with
    // the header.
    EXPECT_EQ(text.rfind("hyvreg 1\n", 0), 0u);
    for (char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c);  // plain ASCII lines

    platform::RegistryStore back;
    platform::RegistryParseError error;
    ASSERT_TRUE(platform::ParseRegistryStore(text, &back, &error)) << error.line << ": " << error.message;
    ASSERT_EQ(back.keys.size(), 2u);
    EXPECT_EQ(back.keys[0].path, store.keys[0].path);
    ASSERT_EQ(back.keys[0].values.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back.keys[0].values[i].name, store.keys[0].values[i].name);
        EXPECT_EQ(back.keys[0].values[i].type, store.keys[0].values[i].type);
        EXPECT_EQ(back.keys[0].values[i].data, store.keys[0].values[i].data);
    }
    // Writing the parsed store again gives the same text byte for byte, so loading and saving
    // without a change does not alter the file's content.
    EXPECT_EQ(platform::SerializeRegistryStore(back), text);
}

TEST(Registry, MalformedTextIsRefusedWithItsLine) {
    const struct {
        std::string text;
        std::size_t line;
    } cases[] = {
        {"", 1},
        {"hyvreg 2\n", 1},
        {"hyvreg 1\r\n", 1},
        {"hyvreg 1\nA 1 00\n", 2},                    // value before any key
        {"hyvreg 1\n[K]\nA 1 0\n", 3},                // odd hexadecimal digits
        {"hyvreg 1\n[K]\nA 1 zz\n", 3},               // not hexadecimal
        {"hyvreg 1\n[K]\nA 1\n", 3},                  // no bytes field
        {"hyvreg 1\n[K]\nA 1 \n", 3},                 // empty bytes field ("-" is none)
        {"hyvreg 1\n[K]\nA  1 00\n", 3},              // two blanks
        {"hyvreg 1\n[K]\nA 1 00 \n", 3},              // trailing blank
        {"hyvreg 1\n[K]\nA 1 00\r\n", 3},             // carriage return
        {"hyvreg 1\n[K]\nA 4294967296 00\n", 3},      // type beyond 32 bits
        {"hyvreg 1\n[K]\nA -1 00\n", 3},              // type not a number
        {"hyvreg 1\n[K]\nA 01 00\n", 3},              // leading zero
        {"hyvreg 1\n[K]\nA%2 1 00\n", 3},             // cut escape
        {"hyvreg 1\n[K]\nA%00 1 00\n", 3},            // NUL in a name
        {"hyvreg 1\n[K]\nA%FF 1 00\n", 3},            // not UTF-8
        {"hyvreg 1\n[K]\nA 1 00\na 1 00\n", 4},       // value twice (names ignore case)
        {"hyvreg 1\n[K]\n[k]\n", 3},                  // key twice
        {"hyvreg 1\n[]\n", 2},                        // empty key path
        {"hyvreg 1\n[A\\\\B]\n", 2},                  // empty part
        {"hyvreg 1\n[A\\]\n", 2},                     // trailing '\'
        {"hyvreg 1\n[A\n", 2},                        // unclosed
        {"hyvreg 1\n[A]]\n", 2},                      // stray bracket
        {"hyvreg 1\n[A\xC3\xA9]\n", 2},               // raw non-ASCII byte
        {"hyvreg 1\n[K]\nA 1 00\n# ok\n#\x01\n", 5},  // control character in a comment
        {std::string("hyvreg 1\n[K]\nA\0 1 00\n", 20), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        platform::RegistryStore store;
        // Something is in the store beforehand, so the check at the end of the loop proves that a
        // failed parse empties it and leaves no half-read result behind.
        store.keys.push_back({"left over", {}});
        platform::RegistryParseError error;
        EXPECT_FALSE(platform::ParseRegistryStore(c.text, &store, &error));
        EXPECT_EQ(error.line, c.line);
        EXPECT_FALSE(error.message.empty());
        EXPECT_TRUE(store.keys.empty());
    }
    platform::RegistryStore store;
    platform::RegistryParseError error;
    // Collects what is accepted: blank lines, comments, "-" for no bytes, hexadecimal digits in
    // either case and a last line without a newline. "0A0b" gives the two bytes 0x0A and 0x0B.
    EXPECT_TRUE(platform::ParseRegistryStore("hyvreg 1\n\n# note\n[A\\B]\n@ 0 -\nX 7 0A0b", &store, &error));
    ASSERT_EQ(store.keys.size(), 1u);
    ASSERT_EQ(store.keys[0].values.size(), 2u);
    EXPECT_EQ(store.keys[0].values[1].data, (std::vector<std::uint8_t>{0x0A, 0x0B}));
}

// A store near the largest size, with as many keys and values as fit, is read in one pass: names
// given twice are found without comparing every name with every other.
TEST(Registry, LargestStoreWithManyNamesParses) {
    constexpr int kNames = 400000;
    std::string text = "hyvreg 1\n[K]\n";
    text.reserve(2 * kNames * 12 + 64);
    // Counting from 1000000 keeps each number seven digits wide, so the lines have equal length
    // and the names are all different.
    for (int i = 0; i < kNames; ++i) text += "v" + std::to_string(1000000 + i) + " 0 -\n";
    for (int i = 0; i < kNames; ++i) text += "[k" + std::to_string(1000000 + i) + "]\n";
    ASSERT_LE(text.size(), platform::kMaxRegistryStoreSize);
    platform::RegistryStore store;
    platform::RegistryParseError error;
    ASSERT_TRUE(platform::ParseRegistryStore(text, &store, &error)) << error.line << ": " << error.message;
    // The extra key is [K], which holds all the values; the others are empty.
    ASSERT_EQ(store.keys.size(), 1u + kNames);
    EXPECT_EQ(store.keys[0].values.size(), static_cast<std::size_t>(kNames));

    // The last key again, in other letter case.
    EXPECT_FALSE(platform::ParseRegistryStore(text + "[K" + std::to_string(1000000 + kNames - 1) + "]\n",
                                              &store, &error));
    EXPECT_EQ(error.line, 3 + 2 * static_cast<std::size_t>(kNames));
    EXPECT_EQ(error.message, "key given twice");
    EXPECT_TRUE(store.keys.empty());
}

TEST(Registry, WritesChangeOnlyWhatTheyName) {
    UserHome home;
    ASSERT_EQ(platform::RegSetValue(kKey, "LOCALE", platform::kRegSz, Bytes("a")), 0u);
    ASSERT_EQ(platform::RegSetValue(kKey, "WEB_TOKEN", platform::kRegBinary, Bytes("t")), 0u);
    ASSERT_EQ(platform::RegSetValue("Software\\X", "V", platform::kRegDword, Bytes("1234")), 0u);
    // X\Sub lies below X, while XY merely begins with the same letter. The tree deletion further
    // down has to tell the two apart.
    ASSERT_EQ(platform::RegSetValue("Software\\X\\Sub", "V", platform::kRegDword, Bytes("5678")), 0u);
    ASSERT_EQ(platform::RegSetValue("Software\\XY", "V", platform::kRegDword, Bytes("9")), 0u);
    // The value takes the new type and data but keeps its first spelling, "LOCALE", as the loaded
    // store shows later.
    ASSERT_EQ(platform::RegSetValue(kKey, "locale", platform::kRegExpandSz, Bytes("bb")), 0u);  // replaces
    EXPECT_EQ(ModeOf(home.RegistryFolder()), 0700u);
    EXPECT_EQ(ModeOf(home.StoreFile()), 0600u);

    EXPECT_EQ(platform::RegDeleteValue(kKey, "web_token"), 0u);
    // Already deleted under its other spelling, so a second deletion reports not found and not
    // success.
    EXPECT_EQ(platform::RegDeleteValue(kKey, "WEB_TOKEN"), platform::kWinFileNotFound);
    EXPECT_EQ(platform::RegDeleteValue("Software\\None", "V"), platform::kWinFileNotFound);
    EXPECT_EQ(platform::RegDeleteTree("software\\x"), 0u);  // with its subkey, not Software\XY
    EXPECT_EQ(platform::RegDeleteTree("Software\\X"), platform::kWinFileNotFound);

    platform::RegistryStore store;
    ASSERT_EQ(platform::RegLoadStore(&store), 0u);
    // Deleting its last value would not be the same as deleting a key: kKey still has LOCALE, and
    // only X and X\Sub went with the tree. The keys left keep the order in which they were
    // created.
    ASSERT_EQ(store.keys.size(), 2u);
    EXPECT_EQ(store.keys[0].path, kKey);
    ASSERT_EQ(store.keys[0].values.size(), 1u);
    EXPECT_EQ(store.keys[0].values[0].name, "LOCALE");
    EXPECT_EQ(store.keys[0].values[0].type, platform::kRegExpandSz);
    EXPECT_EQ(store.keys[0].values[0].data, Bytes("bb"));
    EXPECT_EQ(store.keys[1].path, "Software\\XY");

    // Names the store cannot hold are refused before anything is touched.
    for (std::string_view bad : {"", "\\A", "A\\", "A\\\\B", "A\xFF"}) {
        EXPECT_EQ(platform::RegSetValue(bad, "V", platform::kRegSz, {}), platform::kWinInvalidParameter)
            << bad;
    }
    // The length 2 keeps the NUL inside the name; without it the view would be the valid name "V".
    EXPECT_EQ(platform::RegSetValue("A", std::string_view("V\0", 2), platform::kRegSz, {}),
              platform::kWinInvalidParameter);
    // For a key of one part, 255 bytes is the longest that is taken, so 256 is refused and the
    // next call succeeds.
    EXPECT_EQ(platform::RegSetValue(std::string(256, 'k'), "V", platform::kRegSz, {}),
              platform::kWinInvalidParameter);
    EXPECT_EQ(platform::RegSetValue(std::string(255, 'k'), "V", platform::kRegSz, {}), 0u);
}

TEST(Registry, NewFoldersAndFilesArePrivateWhateverTheUmask) {
    // Mask 0 would let through modes that are too wide. Mask 0277 also takes the owner's write
    // bit, so a plain mkdir with 0700 would give 0500 and a file created with 0600 would get 0400.
    // The modes therefore cannot be left to the creating calls alone.
    for (mode_t mask : {mode_t{0}, mode_t{077}, mode_t{0277}}) {
        // A new home in each round, so that the folders and files are created under this mask and
        // not reused from the last one.
        UserHome home;
        const mode_t previous = umask(mask);
        EXPECT_EQ(platform::RegSetValue(kKey, "LOCALE", platform::kRegSz, {}), 0u);
        // The mask belongs to the whole process, so it is put back right after the one write it is
        // meant for.
        umask(previous);
        // The owner keeps the use of every folder and file the store needs, so that a user who
        // is not the superuser can write it again later.
        for (const std::string& folder :
             {home.Path() + "/.config", home.Path() + "/.config/hyv", home.RegistryFolder()}) {
            EXPECT_EQ(ModeOf(folder), 0700u) << mask << " " << folder;
        }
        EXPECT_EQ(ModeOf(home.StoreFile()), 0600u) << mask;
        EXPECT_EQ(ModeOf(home.RegistryFolder() + "/HKCU.lock"), 0600u) << mask;
        EXPECT_EQ(OpenStatus(u"Software"), 0u);
    }
}

// A store that someone else could have placed or changed is refused, for reading and for writing,
// and a refused or malformed store is never overwritten.
TEST(Registry, UnsafeOrMalformedStoreIsRefusedAndKept) {
    // A store that loads without trouble, so each refusal below comes from what the case does to
    // it.
    const std::string good = "hyvreg 1\n[Software]\nV 1 -\n";
    const struct {
        const char* what;
        // Runs after the good store has been written. The cases that give a file or folder to
        // another user need superuser rights, as chown fails without them.
        std::function<void(const UserHome&)> spoil;
        std::uint32_t status;
    } cases[] = {
        {"group-writable file", [](const UserHome& h) { chmod(h.StoreFile().c_str(), 0620); },
         platform::kWinAccessDenied},
        {"world-writable file", [](const UserHome& h) { chmod(h.StoreFile().c_str(), 0602); },
         platform::kWinAccessDenied},
        {"file of another user",
         [](const UserHome& h) { ASSERT_EQ(chown(h.StoreFile().c_str(), 4242, 4242), 0); },
         platform::kWinAccessDenied},
        {"group-writable folder", [](const UserHome& h) { chmod(h.RegistryFolder().c_str(), 0770); },
         platform::kWinAccessDenied},
        {"folder of another user",
         [](const UserHome& h) { ASSERT_EQ(chown(h.RegistryFolder().c_str(), 4242, 4242), 0); },
         platform::kWinAccessDenied},
        {"file is a link",
         [](const UserHome& h) {
             // The file is moved, not copied, so its owner, mode and content stay good and only
             // the link can be the reason for the refusal.
             std::filesystem::rename(h.StoreFile(), h.Path() + "/elsewhere.reg");
             std::filesystem::create_symlink(h.Path() + "/elsewhere.reg", h.StoreFile());
         },
         platform::kWinAccessDenied},
        {"folder is a link",
         [](const UserHome& h) {
             // The same for the folder: everything behind the link is still good.
             std::filesystem::rename(h.RegistryFolder(), h.Path() + "/elsewhere");
             std::filesystem::create_symlink(h.Path() + "/elsewhere", h.RegistryFolder());
         },
         platform::kWinAccessDenied},
        {"file is a pipe",
         [](const UserHome& h) {
             unlink(h.StoreFile().c_str());
             // An ordinary open for reading would block on a pipe that has no writer, so the store
             // has to refuse it without waiting.
             ASSERT_EQ(mkfifo(h.StoreFile().c_str(), 0600), 0);
         },
         platform::kWinAccessDenied},
        {"malformed file", [](const UserHome& h) { kst_test::WriteFile(h.StoreFile(), "hyvreg 1\nV 1 -\n"); },
         platform::kWinRegistryCorrupt},
        {"cut file",
         [](const UserHome& h) { kst_test::WriteFile(h.StoreFile(), "hyvreg 1\n[Software]\nV 1 0"); },
         platform::kWinRegistryCorrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UserHome home;
        home.WriteStore(good);
        c.spoil(home);
        // Takes what lies behind the link in the two link cases, to be compared after the writes
        // below.
        const std::string before =
            ReadFile(home.Path() + "/elsewhere.reg") + ReadFile(home.Path() + "/elsewhere/HKCU.reg");
        EXPECT_EQ(OpenStatus(u"Software"), c.status);
        platform::RegistryStore store;
        EXPECT_EQ(platform::RegLoadStore(&store), c.status);
        // A write or deletion gives the same status as a read. If a store that cannot be read were
        // treated as empty, the write would replace it and lose its content.
        EXPECT_EQ(platform::RegSetValue("Software", "W", platform::kRegSz, {}), c.status);
        EXPECT_EQ(platform::RegDeleteTree("Software"), c.status);
        // Nothing written through a link either.
        EXPECT_EQ(ReadFile(home.Path() + "/elsewhere.reg") + ReadFile(home.Path() + "/elsewhere/HKCU.reg"),
                  before);
    }
    UserHome home;
    home.WriteStore("hyvreg 1\n[A]\n[a]\n");
    platform::RegistryStore store;
    platform::RegistryParseError error;
    EXPECT_EQ(platform::RegLoadStore(&store, &error), platform::kWinRegistryCorrupt);
    EXPECT_EQ(error.line, 3u);
    EXPECT_EQ(ReadFile(home.StoreFile()), "hyvreg 1\n[A]\n[a]\n");
}

// Two processes writing at once take turns under the lock: every value of both survives.
TEST(Registry, TwoWritersAtOnceLoseNothing) {
    UserHome home;
    // One value from before the fork, so the final count also shows that neither writer dropped
    // what was already there.
    ASSERT_EQ(platform::RegSetValue(kKey, "LOCALE", platform::kRegSz, Bytes("x")), 0u);
    constexpr int kValues = 60;
    pid_t children[2];
    for (int w = 0; w < 2; ++w) {
        children[w] = fork();
        ASSERT_GE(children[w], 0);
        if (children[w] == 0) {
            int failures = 0;
            for (int i = 0; i < kValues; ++i) {
                const std::string name = "W" + std::to_string(w) + "_" + std::to_string(i);
                // The comparison adds 1 for each write that failed, and the parent learns of
                // failures through the exit status.
                failures += platform::RegSetValue(kKey, name, platform::kRegBinary, Bytes(name)) != 0;
            }
            // Ends the child here, so it does not fork again in the loop or go on with the
            // parent's checks.
            _exit(failures == 0 ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        // Both children are waited for before the store is loaded, so the counts below are final.
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    platform::RegistryStore store;
    ASSERT_EQ(platform::RegLoadStore(&store), 0u);
    ASSERT_EQ(store.keys.size(), 1u);
    // One earlier value and 60 from each writer make 121. A writer that saved over the other's
    // change would leave fewer.
    EXPECT_EQ(store.keys[0].values.size(), 1u + 2 * kValues);
    platform::RegistryKey* key = nullptr;
    ASSERT_EQ(platform::RegOpenCurrentUserKey(u"Software\\Orvelle\\Quenlar\\Launch Options\\ABCD", &key), 0u);
    for (int w = 0; w < 2; ++w) {
        for (int i = 0; i < kValues; ++i) {
            const std::string name = "W" + std::to_string(w) + "_" + std::to_string(i);
            // The longest name, such as "W1_59", has five bytes, so 16 are enough.
            std::uint8_t buffer[16];
            std::uint32_t size = sizeof buffer;
            ASSERT_EQ(platform::RegQueryValue(key, platform::Utf8ToUtf16(name), nullptr, buffer, &size), 0u)
                << name;
            // Each value holds its own name as data, so bytes stored under the wrong name would
            // show.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), name);
        }
    }
    platform::RegCloseKey(key);
    // No temporary file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(home.RegistryFolder())) {
        const std::string name = entry.path().filename().string();
        // The lock file stays after the writes, so it counts as expected here alongside the store.
        EXPECT_TRUE(name == "HKCU.reg" || name == "HKCU.lock") << name;
    }
}

TEST(Registry, HookAnswersInPlaceOfTheStore) {
    UserHome home;
    ASSERT_EQ(platform::RegSetValue("K", "V", platform::kRegSz, {}), 0u);
    std::vector<platform::RegistryCall> calls;
    // A status returned from the hook is the call's answer, and nullopt lets the call go on to the
    // store. Only the write named "FAIL" gets a status here.
    const platform::RegistryHook hook = [&](platform::RegistryCall call,
                                            std::u16string_view name) -> std::optional<std::uint32_t> {
        calls.push_back(call);
        if (call == platform::RegistryCall::SetValue && name == u"FAIL") return platform::kWinDiskFull;
        return std::nullopt;
    };
    // The hook is handed over by address and captures local variables, so it is taken out again
    // before they go out of scope.
    platform::testing::SetRegistryHookForTesting(&hook);
    EXPECT_EQ(platform::RegSetValue("K", "FAIL", platform::kRegSz, {}), platform::kWinDiskFull);
    EXPECT_EQ(OpenStatus(u"K"), 0u);
    platform::testing::SetRegistryHookForTesting(nullptr);
    // OpenStatus makes two calls, an open and a close. The write before the hook was installed is
    // not recorded.
    EXPECT_EQ(calls, (std::vector<platform::RegistryCall>{platform::RegistryCall::SetValue,
                                                          platform::RegistryCall::OpenKey,
                                                          platform::RegistryCall::CloseKey}));
    platform::RegistryStore store;
    ASSERT_EQ(platform::RegLoadStore(&store), 0u);
    // Only "V" is there: the write that the hook answered never reached the store.
    EXPECT_EQ(store.keys[0].values.size(), 1u);
}

}  // namespace
