// Log files on disk: the logging configuration, time-stamped file names, the
// registration of the application's sink tree, the pruning of old log files
// and the logging scope whose end tears the sink registry down.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jvo/log/Sinks.h"

namespace jvo::log {

struct LoggingConfiguration {
    std::string directory;                  // the log folder
    std::vector<std::string> filePrefixes;  // file stems, in the order pruning tries them
    bool disabled = false;                  // no tree is registered and nothing is pruned
    uint16_t hyvLogVerbosity = 0;           // 0 none, 1 an SDK log file, 2+ also the debugger output
};

// Files older than this are pruned (14 days in 100-ns ticks), and at most this
// many of the rest are kept per stem.
inline constexpr int64_t kLogFileMaxAgeTicks = 14LL * 24 * 3600 * 10000000;
inline constexpr size_t kLogFilesKeptPerStem = 15;

// `path` with "-" and the current UTC time (20261217T115154.012345) inserted
// before the extension of its last component ("kst.log" ->
// "kst-20261217T115154.012345.log"); appended when the last component has no
// point. Points in folder names are left alone.
std::string MakeTimestampedFileName(const std::string& path);
// The same for a given time in 100-ns ticks since 1970.
std::string MakeTimestampedFileName(const std::string& path, int64_t ticks);

// Creates the configured folder with any missing parent, registers `tree` with
// the sink registry and starts it (unless that object is registered already),
// then prunes old log files of the folder. Does nothing when the configuration
// is disabled; the caller then keeps the tree. A folder that cannot be made
// does not stop the registration; pruning is skipped then.
void SetupLogSink(const LoggingConfiguration& configuration, std::unique_ptr<Sink>& tree);

// Deletes, in `folder`, files with the extension ".log" (any case) whose names
// begin with one of the stems (any case; the first matching stem counts) when
// last written more than 14 days before `nowTicks` (default: now), and beyond
// the 15 newest per stem. Each deletion is logged first on the channel "Main".
// Errors skip the file concerned.
void PruneOldLogs(const LoggingConfiguration& configuration, const std::string& folder,
                  std::optional<int64_t> nowTicks = std::nullopt);
// The same for the configured folder.
inline void PruneOldLogs(const LoggingConfiguration& configuration) {
    PruneOldLogs(configuration, configuration.directory);
}

// Holds a copy of the configuration for the application's lifetime. Creating
// one marks it the owner of the sink registry; its end then stops and deletes
// every registered sink (draining and joining the writer thread).
class LoggingScope {
public:
    explicit LoggingScope(const LoggingConfiguration& configuration);
    ~LoggingScope();
    LoggingScope(const LoggingScope&) = delete;
    LoggingScope& operator=(const LoggingScope&) = delete;

    const LoggingConfiguration& Configuration() const { return *configuration_; }

private:
    std::unique_ptr<LoggingConfiguration> configuration_;
};

}  // namespace jvo::log
