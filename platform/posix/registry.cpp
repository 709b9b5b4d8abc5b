/*
 * Keeps a per-user registry in one text file and offers calls to open, query, change and delete
 * its keys and values. Reading parses the whole file into memory, and an opened key is a snapshot
 * of its values. Changes go through ModifyStore, which locks a separate file, reads the store
 * again, applies the change and renames a new file over the old one. Readers take no lock, since
 * the rename shows them either the old file or the new one, whole. Public calls that start with
 * Reg first ask a test hook, whose answer can stand in for the result.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/posix/owned_files.h"
#include "platform/text.h"

namespace platform {

// The values as they were when the key was opened; later writes to the store do not show here.
// RegCloseKey frees it.
class RegistryKey {
public:
    std::vector<RegistryValue> values;
};

namespace {

constexpr char kHeader[] = "hyvreg 1";
constexpr char kStoreFile[] = "HKCU.reg";
constexpr char kLockFile[] = "HKCU.lock";
constexpr char kTempPrefix[] = "HKCU.reg.new-";
// Counted in UTF-8 bytes for one part between backslashes, so a part with non-ASCII letters holds
// fewer characters.
constexpr std::size_t kMaxKeyPartSize = 255;

// Borrowed, not owned: the hook must stay alive until another one or null replaces it.
const RegistryHook* g_hook = nullptr;

// An empty result means that the call goes on as usual, either without a hook or because the hook
// declined. A value is the answer of the call, even when it means success.
std::optional<std::uint32_t> AskHook(RegistryCall call, std::u16string_view name) {
    if (g_hook == nullptr) return std::nullopt;
    return (*g_hook)(call, name);
}

std::optional<std::uint32_t> AskHook(RegistryCall call, std::string_view utf8_name) {
    if (g_hook == nullptr) return std::nullopt;
    return (*g_hook)(call, Utf8ToUtf16(utf8_name));
}

// Folds ASCII letters only and ignores the locale, so a store compares the same everywhere;
// accented letters of different case remain different.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A name as RegistryNamesEqual compares it.
std::string FoldedName(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) c = AsciiLower(c);
    return folded;
}

// ---- text form ----

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Value bytes are written in lower case and escapes in upper case; HexDigit reads both.
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// Bytes written as themselves in a key line and in a value name.
bool PlainInKey(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '%' && c != '[' && c != ']'; }
// Stricter than a key line because a name opens its line: a blank would end the name, '#' would
// start a comment, '[' a key, and a lone '@' stands for the unnamed value. A value really named
// "@" is written "%40".
bool PlainInName(unsigned char c) {
    return c > 0x20 && c < 0x7F && c != '%' && c != '[' && c != ']' && c != '#' && c != '@';
}

// Works byte by byte, so an e with an acute accent (C3 A9) becomes "%C3%A9". The unsigned cast
// keeps bytes from 0x80 up from giving a negative table index.
void AppendEscaped(std::string& out, std::string_view text, bool (*plain)(unsigned char)) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (plain(c)) {
            out += ch;
        } else {
            out += '%';
            out += kUpperHexDigits[c >> 4];
            out += kUpperHexDigits[c & 15];
        }
    }
}

// A byte that AppendEscaped would have escaped is refused when it stands raw, whereas an escaped
// plain byte such as "%41" is accepted. On failure out may hold the part decoded so far.
bool Unescape(std::string_view text, bool (*plain)(unsigned char), std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // The '%' and two digits need three bytes; subtracting from the size avoids reading
            // past the end for a final "%4".
            if (text.size() - i < 3) return false;
            const int hi = HexDigit(text[i + 1]);
            const int lo = HexDigit(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out->push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (plain(c)) {
            out->push_back(static_cast<char>(c));
        } else {
            return false;
        }
    }
    return true;
}

// The empty name passes: it is the key's unnamed value.
bool IsValidValueName(std::string_view name) {
    return name.find('\0') == std::string_view::npos && IsWellFormedUtf8(name);
}

// The pointer goes into store.keys and is void once an entry is added or removed. The first match
// wins, which is why the parser refuses duplicates.
RegistryKeyEntry* FindKey(RegistryStore& store, std::string_view path) {
    for (auto& key : store.keys) {
        if (RegistryNamesEqual(key.path, path)) return &key;
    }
    return nullptr;
}

RegistryValue* FindValue(std::vector<RegistryValue>& values, std::string_view name) {
    for (auto& value : values) {
        if (RegistryNamesEqual(value.name, name)) return &value;
    }
    return nullptr;
}

// Empties the store, so no caller sees half a file, and returns false so that the parser can end
// with one statement.
bool Fail(RegistryParseError* error, std::size_t line, std::string message, RegistryStore* out) {
    out->keys.clear();
    if (error != nullptr) {
        error->line = line;
        error->message = std::move(message);
    }
    return false;
}

// Reads one line such as "Size 4 0a000000": the name Size, type 4 and four bytes. On failure why
// says what was wrong, and value may be partly filled.
bool ParseValueLine(std::string_view line, RegistryValue* value, std::string* why) {
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    // Exactly two blanks are accepted. With no first blank, second is npos as well, so one test
    // covers both.
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
        *why = "a value line is a name, a type and the bytes, separated by single blanks";
        return false;
    }
    const std::string_view name = line.substr(0, first);
    const std::string_view type = line.substr(first + 1, second - first - 1);
    const std::string_view hex = line.substr(second + 1);
    // Compared before unescaping, so the escaped "%40" still names a value called "@".
    if (name == "@") {
        value->name.clear();
    } else if (name.empty() || !Unescape(name, PlainInName, &value->name) || !IsValidValueName(value->name)) {
        *why = "bad value name";
        return false;
    }
    if (!ParseRegistryType(type, &value->type)) {
        *why = "bad value type";
        return false;
    }
    if (!ParseRegistryBytes(hex, &value->data)) {
        *why = "bad value bytes";
        return false;
    }
    return true;
}

// ---- the store on disk ----

std::uint32_t ReadStore(int dir_fd, RegistryStore* store, RegistryParseError* error) {
    store->keys.clear();
    std::vector<std::uint8_t> bytes;
    const std::uint32_t status =
        owned::ReadFile(dir_fd, kStoreFile, S_IWGRP | S_IWOTH, kMaxRegistryStoreSize, &bytes);
    if (status == kWinFileNotFound) return kWinSuccess;  // no store yet: an empty registry
    if (status != kWinSuccess) return status;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    RegistryParseError ignored;
    if (!ParseRegistryStore(text, store, error != nullptr ? error : &ignored)) return kWinRegistryCorrupt;
    return kWinSuccess;
}

// The whole store as a reader sees it: no folder or no file is an empty store.
std::uint32_t LoadForReading(RegistryStore* store, RegistryParseError* error) {
    store->keys.clear();
    const std::string folder = RegistryStoreFolder();
    // Without a known base folder there is no place to look, which is an error; a folder that does
    // not exist yet is just an empty store.
    if (folder.empty()) return kWinFileNotFound;
    owned::Fd dir;
    const std::uint32_t status = owned::OpenFolder(folder, &dir);
    if (status == kWinFileNotFound) return kWinSuccess;
    if (status != kWinSuccess) return status;
    return ReadStore(dir.Get(), store, error);
}

// Runs `change` on the store under its lock and puts the result in place atomically. Nothing is
// written when the store cannot be read or `change` answers a failure.
template <typename Change>
std::uint32_t ModifyStore(Change change) {
    const std::string folder = RegistryStoreFolder();
    if (folder.empty()) return kWinPathNotFound;
    owned::Fd dir;
    std::uint32_t status = owned::MakeFolder(folder, &dir);
    if (status != kWinSuccess) return status;
    // The lock needs a file of its own: the store file is replaced by each rename, and a lock on
    // it would stay with the replaced file. O_NOFOLLOW refuses a symbolic link with ELOOP,
    // reported as access denied.
    owned::Fd lock(openat(dir.Get(), kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.IsOpen()) return errno == ELOOP ? kWinAccessDenied : WinErrorFromErrno(errno);
    struct stat st {};
    // Only a regular file of the effective user will do as the lock.
    if (fstat(lock.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return kWinAccessDenied;
    // As for the store itself: the umask must not leave the owner unable to open it next time.
    if ((st.st_mode & 07777) != 0600) fchmod(lock.Get(), 0600);
    // Waits as long as another writer holds the lock; a signal merely restarts the wait.
    while (flock(lock.Get(), LOCK_EX) != 0) {
        if (errno != EINTR) return WinErrorFromErrno(errno);
    }
    RegistryStore store;
    // Read after the lock is held. Read earlier, the store could miss another writer's change, and
    // the rename would then undo that change.
    status = ReadStore(dir.Get(), &store, nullptr);
    if (status != kWinSuccess) return status;
    status = change(store);
    // A change that failed may have touched the store, but just this copy in memory, which is
    // dropped.
    if (status != kWinSuccess) return status;
    const std::string text = SerializeRegistryStore(store);
    // Tested before anything is written, with the same limit that ReadStore passes when it reads
    // the file.
    if (text.size() > kMaxRegistryStoreSize) return kWinInvalidParameter;
    std::string temp;
    // The new file is made in the store's own folder, since a rename is atomic only within one
    // file system.
    status = owned::WriteNewFile(dir.Get(), kTempPrefix, text.data(), text.size(), &temp);
    if (status != kWinSuccess) return status;
    if (renameat(dir.Get(), temp.c_str(), dir.Get(), kStoreFile) != 0) {
        // Saved first, because unlinkat may overwrite errno.
        const int err = errno;
        unlinkat(dir.Get(), temp.c_str(), 0);
        return WinErrorFromErrno(err);
    }
    // The rename itself reaches the disk with the folder's entry.
    fsync(dir.Get());
    return kWinSuccess;
}

}  // namespace

// ---- text form ----

bool RegistryNamesEqual(std::string_view a, std::string_view b) {
    // The sizes are compared first, so std::equal cannot run past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// The character after the ancestor must be a backslash: "Software\Foo" is below "Software", but
// "SoftwareX" is not. Case is ignored as in RegistryNamesEqual.
bool RegistryKeyIsAtOrBelow(std::string_view path, std::string_view ancestor) {
    if (path.size() < ancestor.size() || !RegistryNamesEqual(path.substr(0, ancestor.size()), ancestor)) {
        return false;
    }
    return path.size() == ancestor.size() || path[ancestor.size()] == '\\';
}

// Accepts one spelling per number: "0" and "4294967295" pass, "007", "+1" and "4294967296" do not.
// Ten digits at most cannot overflow the 64-bit sum. The output is written only on success.
bool ParseRegistryType(std::string_view text, std::uint32_t* type) {
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
    std::uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (number > 0xFFFFFFFFu) return false;
    *type = static_cast<std::uint32_t>(number);
    return true;
}

// A single "-" stands for no bytes, and empty text is an error. "0aFF" gives 0x0A and 0xFF; an odd
// digit count or a foreign character fails and leaves bytes empty.
bool ParseRegistryBytes(std::string_view text, std::vector<std::uint8_t>* bytes) {
    bytes->clear();
    if (text == "-") return true;
    if (text.empty() || text.size() % 2 != 0) return false;
    bytes->reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = HexDigit(text[i]);
        const int lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) {
            bytes->clear();
            return false;
        }
        bytes->push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

// Each part between backslashes must hold 1 to 255 bytes: "A\B" passes, while "\A", "A\" and
// "A\\B" have an empty part and fail.
bool IsValidRegistryKeyPath(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos || !IsWellFormedUtf8(path)) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('\\', start);
        const std::size_t size = (end == std::string_view::npos ? path.size() : end) - start;
        if (size == 0 || size > kMaxKeyPartSize) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// Reads the header, then key lines, each followed by its values. It is all or nothing: the first
// bad line empties out and is reported by its number, counted from 1.
bool ParseRegistryStore(std::string_view text, RegistryStore* out, RegistryParseError* error) {
    out->keys.clear();
    std::size_t line_number = 0;
    std::size_t pos = 0;
    // Points into out->keys. Adding a key may move the entries, so it is set again right after
    // each one is added.
    RegistryKeyEntry* current = nullptr;
    // Names seen so far, folded, so that a name given twice is found in one pass over any file.
    std::unordered_set<std::string> key_paths;
    std::unordered_set<std::string> value_names;  // of the current key
    while (pos < text.size()) {
        // The last line may lack its newline, and a final newline does not count as one more empty
        // line.
        const std::size_t end = text.find('\n', pos);
        const std::string_view line =
            text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        ++line_number;
        if (line_number == 1) {
            if (line != kHeader)
                return Fail(error, 1, "not a registry store (the first line must be \"hyvreg 1\")", out);
            continue;
        }
        // Comments and empty lines are skipped and not stored, so the next change, which writes
        // the file anew from memory, drops them.
        if (line.empty() || line.front() == '#') {
            // A comment may say anything a person writes, but no control character hides in it.
            if (std::any_of(line.begin(), line.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; })) {
                return Fail(error, line_number, "control character in a comment", out);
            }
            continue;
        }
        if (line.front() == '[') {
            std::string path;
            if (line.size() < 2 || line.back() != ']' ||
                !Unescape(line.substr(1, line.size() - 2), PlainInKey, &path) ||
                !IsValidRegistryKeyPath(path)) {
                return Fail(error, line_number, "bad key line", out);
            }
            // Folded names make "Foo" and "foo" the same key; otherwise the second would be stored
            // but out of FindKey's reach.
            if (!key_paths.insert(FoldedName(path)).second) {
                return Fail(error, line_number, "key given twice", out);
            }
            // A fresh set: clearing would sweep every bucket of a large one at each key.
            std::unordered_set<std::string>().swap(value_names);
            out->keys.push_back({std::move(path), {}});
            current = &out->keys.back();
            continue;
        }
        // Every value belongs to the latest key line, so one before the first key has no owner.
        if (current == nullptr) return Fail(error, line_number, "value line before any key", out);
        RegistryValue value;
        std::string why;
        if (!ParseValueLine(line, &value, &why)) return Fail(error, line_number, why, out);
        if (!value_names.insert(FoldedName(value.name)).second) {
            return Fail(error, line_number, "value given twice in one key", out);
        }
        current->values.push_back(std::move(value));
    }
    // A text of no bytes has no first line to fail the header test, so it is refused here.
    if (line_number == 0) return Fail(error, 1, "empty file", out);
    return true;
}

// Writes what ParseRegistryStore reads, with keys and values in stored order. A key A whose
// unnamed value has type 1 and no bytes becomes the lines "[A]" and "@ 1 -".
std::string SerializeRegistryStore(const RegistryStore& store) {
    std::string out = kHeader;
    out += '\n';
    for (const auto& key : store.keys) {
        out += '[';
        AppendEscaped(out, key.path, PlainInKey);
        out += "]\n";
        for (const auto& value : key.values) {
            if (value.name.empty()) {
                out += '@';
            } else {
                AppendEscaped(out, value.name, PlainInName);
            }
            out += ' ';
            out += std::to_string(value.type);
            out += ' ';
            // Keeps the third field from being empty, which the parser would refuse.
            if (value.data.empty()) out += '-';
            for (std::uint8_t b : value.data) {
                out += kHexDigits[b >> 4];
                out += kHexDigits[b & 15];
            }
            out += '\n';
        }
    }
    return out;
}

// Returns an empty string when the base folder is unknown, and callers must test for it. The slash
// is added only where the base lacks one.
std::string RegistryStoreFolder() {
    const std::string base = GetKnownFolderPathUtf8(KnownFolder::kRoamingAppData);
    if (base.empty()) return std::string();
    return base + (base.back() == '/' ? "" : "/") + "hyv/registry";
}

std::string RegistryStorePath() {
    const std::string folder = RegistryStoreFolder();
    return folder.empty() ? folder : folder + "/" + kStoreFile;
}

// ---- reading ----

std::uint32_t RegOpenCurrentUserKey(std::u16string_view sub_key, RegistryKey** key) {
    // The hook comes before the argument checks, and when it answers, key is not written, even if
    // the answer is success.
    if (auto answer = AskHook(RegistryCall::OpenKey, sub_key)) return *answer;
    if (key == nullptr) return kWinInvalidParameter;
    *key = nullptr;
    std::string path;
    // A name this store cannot hold (an unpaired surrogate) names no stored key.
    if (!TryUtf16ToUtf8(sub_key, path)) return kWinFileNotFound;
    // One trailing backslash is tolerated; a second leaves an empty part and fails the path check
    // below.
    if (!path.empty() && path.back() == '\\') path.pop_back();
    RegistryStore store;
    const std::uint32_t status = LoadForReading(&store, nullptr);
    if (status != kWinSuccess) return status;
    auto opened = std::make_unique<RegistryKey>();
    // An empty path opens the root, which exists even in an empty store and has no values.
    if (!path.empty()) {
        if (!IsValidRegistryKeyPath(path)) return kWinFileNotFound;
        bool exists = false;
        for (auto& entry : store.keys) {
            if (RegistryNamesEqual(entry.path, path)) {
                // The store is a local copy about to be dropped, so its values can be moved out.
                opened->values = std::move(entry.values);
                exists = true;
                break;
            }
            // A key also exists when just something below it is stored: with "A\B" alone, "A"
            // opens without values. The search goes on, since an entry for "A" itself may follow.
            exists = exists || RegistryKeyIsAtOrBelow(entry.path, path);
        }
        if (!exists) return kWinFileNotFound;
    }
    *key = opened.release();
    return kWinSuccess;
}

std::uint32_t RegQueryValue(RegistryKey* key, std::u16string_view value_name, std::uint32_t* type,
                            std::uint8_t* data, std::uint32_t* size) {
    if (auto answer = AskHook(RegistryCall::QueryValue, value_name)) return *answer;
    if (key == nullptr) return kWinInvalidHandle;
    // A buffer without its size could not be filled within bounds.
    if (data != nullptr && size == nullptr) return kWinInvalidParameter;
    std::string name;
    if (!TryUtf16ToUtf8(value_name, name)) return kWinFileNotFound;
    const RegistryValue* value = FindValue(key->values, name);
    if (value == nullptr) return kWinFileNotFound;
    const auto needed = static_cast<std::uint32_t>(value->data.size());
    if (type != nullptr) *type = value->type;
    // Without a buffer the call reports type and size, so a caller can allocate and ask again.
    if (data == nullptr) {
        if (size != nullptr) *size = needed;
        return kWinSuccess;
    }
    // Nothing is copied, but type and size are set: 12 bytes for a buffer of 8 give size 12 and
    // kWinMoreData.
    if (*size < needed) {
        *size = needed;
        return kWinMoreData;
    }
    // With no bytes, the vector's pointer may be null, which memcpy does not allow even for length
    // zero.
    if (needed != 0) std::memcpy(data, value->data.data(), needed);
    *size = needed;
    return kWinSuccess;
}

// The key is freed whatever the hook answers, so a simulated failure does not leak it. The hook's
// answer also replaces the result for a null key.
std::uint32_t RegCloseKey(RegistryKey* key) {
    const std::optional<std::uint32_t> answer = AskHook(RegistryCall::CloseKey, std::u16string_view());
    if (key == nullptr) return answer.value_or(kWinInvalidHandle);
    delete key;
    return answer.value_or(kWinSuccess);
}

// ---- writing ----

std::uint32_t RegSetValue(std::string_view key_path, std::string_view value_name, std::uint32_t type,
                          std::span<const std::uint8_t> data) {
    if (auto answer = AskHook(RegistryCall::SetValue, value_name)) return *answer;
    // The path check refuses an empty path, so the root itself cannot be given values.
    if (!IsValidRegistryKeyPath(key_path) || !IsValidValueName(value_name)) return kWinInvalidParameter;
    // A cheap test before the lock is taken. The bytes double in size as text, so ModifyStore
    // checks the finished file again.
    if (data.size() > kMaxRegistryStoreSize) return kWinInvalidParameter;
    return ModifyStore([&](RegistryStore& store) {
        // A match in other case is reused and keeps its stored spelling. A missing key is added
        // alone, without entries for the keys above it, which RegOpenCurrentUserKey finds anyway.
        RegistryKeyEntry* key = FindKey(store, key_path);
        if (key == nullptr) {
            store.keys.push_back({std::string(key_path), {}});
            key = &store.keys.back();
        }
        RegistryValue* value = FindValue(key->values, value_name);
        if (value == nullptr) {
            key->values.push_back({std::string(value_name), type, {}});
            value = &key->values.back();
        }
        // Set for new and existing values alike, so overwriting may change the type too.
        value->type = type;
        value->data.assign(data.begin(), data.end());
        return kWinSuccess;
    });
}

std::uint32_t RegDeleteValue(std::string_view key_path, std::string_view value_name) {
    if (auto answer = AskHook(RegistryCall::DeleteValue, value_name)) return *answer;
    if (!IsValidRegistryKeyPath(key_path) || !IsValidValueName(value_name)) return kWinInvalidParameter;
    return ModifyStore([&](RegistryStore& store) {
        RegistryKeyEntry* key = FindKey(store, key_path);
        // Any status but success makes ModifyStore stop before writing, so deleting something
        // absent leaves the file untouched.
        if (key == nullptr) return kWinFileNotFound;
        const RegistryValue* value = FindValue(key->values, value_name);
        if (value == nullptr) return kWinFileNotFound;
        // The pointer's distance from the first element is the index to erase. The key stays, even
        // without values.
        key->values.erase(key->values.begin() + (value - key->values.data()));
        return kWinSuccess;
    });
}

std::uint32_t RegDeleteTree(std::string_view key_path) {
    if (auto answer = AskHook(RegistryCall::DeleteTree, key_path)) return *answer;
    if (!IsValidRegistryKeyPath(key_path)) return kWinInvalidParameter;
    return ModifyStore([&](RegistryStore& store) {
        // Removes the key and what lies below it in one change. A key with no entry of its own
        // still counts when something below it is stored.
        const auto removed = std::erase_if(store.keys, [&](const RegistryKeyEntry& key) {
            return RegistryKeyIsAtOrBelow(key.path, key_path);
        });
        return removed == 0 ? kWinFileNotFound : kWinSuccess;
    });
}

// A broken store gives kWinRegistryCorrupt, with line and message in error when the caller passes
// one.
std::uint32_t RegLoadStore(RegistryStore* out, RegistryParseError* error) {
    if (auto answer = AskHook(RegistryCall::LoadStore, std::u16string_view())) return *answer;
    if (out == nullptr) return kWinInvalidParameter;
    return LoadForReading(out, error);
}

namespace testing {
void SetRegistryHookForTesting(const RegistryHook* hook) { g_hook = hook; }
}  // namespace testing

}  // namespace platform
