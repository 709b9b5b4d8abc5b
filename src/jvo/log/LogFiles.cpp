/*
 * Names log files by time, registers the sink tree and keeps the log folder small. SetupLogSink
 * makes the folder, hands the tree to the registry and then prunes, so the removal entries can
 * reach the sinks just added. Pruning sorts the matching files into expired ones and per-stem
 * lists, cuts each list to its newest files and deletes the rest. LoggingScope shares one flag
 * across its instances to decide which destructor takes the registry down.
 */
#include "jvo/log/LogFiles.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "vn/vnFile.h"

namespace jvo::log {
namespace {

// Set by each LoggingScope constructor and cleared by the first destructor that finds it set.
std::atomic<bool> g_scopeOwnsRegistry{false};

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
    }
    return true;
}

// A file name's extension as paths define it: from its last point on, except
// that a name beginning with its only point (".log") and "." and ".." have none.
std::string_view Extension(std::string_view name) {
    if (name == "." || name == "..") return {};
    const size_t point = name.rfind('.');
    if (point == std::string_view::npos || point == 0) return {};
    return name.substr(point);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    const char last = folder.back();
    return (last == '/' || last == '\\') ? folder + name : folder + "/" + name;
}

}  // namespace

std::string MakeTimestampedFileName(const std::string& path, int64_t ticks) {
    const std::string stamp = FormatLogTimestamp(ticks, kTimestampFileName);
    const size_t lastSeparator = path.find_last_of("/\\");
    const size_t nameStart = lastSeparator == std::string::npos ? 0 : lastSeparator + 1;
    const size_t point = path.rfind('.');
    // A point before nameStart belongs to a folder: in "logs.d/kst" the point is at 4 and the name
    // starts at 7, so the stamp goes at the end.
    if (point == std::string::npos || point < nameStart) return path + "-" + stamp;
    return path.substr(0, point) + "-" + stamp + path.substr(point);
}

std::string MakeTimestampedFileName(const std::string& path) {
    return MakeTimestampedFileName(path, CurrentTicks());
}

void SetupLogSink(const LoggingConfiguration& configuration, std::unique_ptr<Sink>& tree) {
    if (configuration.disabled) return;
    // The result is kept rather than acted on at once, because the tree must be registered even
    // when the folder fails.
    const uint32_t folderError = vnCreateDirectories(configuration.directory.c_str());
    SinkRegistry::Instance()->AddSink(tree);
    if (folderError == 0) PruneOldLogs(configuration, configuration.directory);
}

void PruneOldLogs(const LoggingConfiguration& configuration, const std::string& folder,
                  std::optional<int64_t> nowTicks) {
    const int64_t now = nowTicks ? *nowTicks : CurrentTicks();
    const int64_t limit = now - kLogFileMaxAgeTicks;

    std::vector<platform::DirectoryEntry> entries;
    if (platform::ListDirectory(folder, &entries) != 0) return;

    using Dated = std::pair<int64_t, std::string>;
    std::vector<Dated> toRemove;
    std::vector<std::vector<Dated>> kept(configuration.filePrefixes.size());
    for (const platform::DirectoryEntry& entry : entries) {
        const std::string_view extension = Extension(entry.name);
        // Length 4 together with the prefix test means equality, so ".log1" is passed over.
        if (extension.size() != 4 || !StartsWithIgnoringCase(extension, ".log")) continue;
        size_t stem = 0;
        // Order matters: with the stems "kst", "kst-net", the file "kst-net.log" counts towards
        // "kst".
        while (stem < configuration.filePrefixes.size() &&
               !StartsWithIgnoringCase(entry.name, configuration.filePrefixes[stem])) {
            ++stem;
        }
        if (stem == configuration.filePrefixes.size()) continue;
        // Moves the file time to the 1970 base that `now` and `limit` use.
        const int64_t written = static_cast<int64_t>(entry.lastWriteTime) - platform::kFileTimeUnixEpoch;
        if (written < limit) {
            toRemove.emplace_back(written, entry.name);
        } else {
            kept[stem].emplace_back(written, entry.name);
        }
    }
    for (auto& files : kept) {
        // Also guards the iterator arithmetic below, which would step before begin() on a shorter
        // list.
        if (files.size() <= kLogFilesKeptPerStem) continue;
        std::sort(files.begin(), files.end());  // oldest first; equal times by name in byte order
        // With 18 files the first 3, the oldest, move to the removal list.
        toRemove.insert(toRemove.end(), std::make_move_iterator(files.begin()),
                        std::make_move_iterator(files.end() - kLogFilesKeptPerStem));
    }
    for (const Dated& file : toRemove) {
        JVO_LOG(MainChannel(), kDebug) << "Removing old/extra log file: " << file.second;
        (void)platform::DeleteFile(JoinPath(folder, file.second));
    }
}

LoggingScope::LoggingScope(const LoggingConfiguration& configuration)
    : configuration_(std::make_unique<LoggingConfiguration>(configuration)) {
    g_scopeOwnsRegistry.store(true);
}

LoggingScope::~LoggingScope() {
    // The exchange lets just one destructor destroy the registry, even if several scopes exist.
    if (g_scopeOwnsRegistry.exchange(false)) SinkRegistry::DestroyInstance();
    configuration_.reset();
}

}  // namespace jvo::log
