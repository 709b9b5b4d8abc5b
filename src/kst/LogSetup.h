// The application's logging: where its log file lives, the sink tree that
// writes the application's channels to it on the log writer thread and keeps
// the SDK's records out of it, the bridge for the SDK's log records, and the
// text form of a status result used in log lines.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/Log.h"
#include "base/Status.h"
#include "jvo/log/LogFiles.h"
#include "jvo/log/Sinks.h"

namespace kst {

// The log folder: the user's local application data folder, then "Quenlar",
// then "Logs", with '/' separators. Empty when the data folder cannot be found
// or its path is longer than 779 bytes; the run then goes on without a file.
std::string GetLogDirectory();

// The fixed configuration: the folder above, the stems "kst-hyv" then "kst"
// (pruning counts a file under the first stem its name begins with), enabled,
// SDK verbosity 0.
jvo::log::LoggingConfiguration MakeLoggingConfiguration();

// The sink tree: a writer thread in front of a tree that drops SDK entries (or
// hands them to the SDK sink) and writes every other entry to a new
// time-stamped "kst" file in the folder. Opens the file. Null when the
// configuration is disabled. With an empty folder no file is written at all
// (never one in the working folder).
std::unique_ptr<jvo::log::Sink> CreateKSTLogSink(jvo::log::LoggingConfiguration configuration);

// The SDK's sink by verbosity: 0 drops; 1 a time-stamped "kst-hyv" file; 2 or
// more also the debugger output.
std::unique_ptr<jvo::log::Sink> MakeHyvSink(const jvo::log::LoggingConfiguration& configuration);

// True for entries of a channel whose name begins with "HYV".
bool IsHyvEntry(const jvo::log::Entry& entry);

// The SDK log bridge: writes one SDK record, already formatted, to the "HYV"
// channel as a raw line without a line break. Level 0 is dropped; 2 to 5 keep
// their value; 1 and anything outside 0 to 5 become 1. The service facade's
// SDK log callback forwards here.
void LogHyvRecord(hyv::log::Level level, std::string_view text);

// The text as it was given, except that control characters are written as
// \xNN: a text from outside (an argument, a text the service sent) must not be
// able to end the log line and forge the next one.
std::string Loggable(std::string_view text);

// "ErrorInfo code: NAME (code)", then " message: " and the message when there
// is one (its control characters escaped as above).
std::ostream& operator<<(std::ostream& out, const hyv::StatusResult& status);

}  // namespace kst
