/*
 * Builds the logging configuration and the sink tree made from it, and brings outside records and
 * texts into the log. CreateKSTLogSink puts an SDK branch and the application's file branch behind
 * one writer thread, using the folder and verbosity of the configuration. LogHyvRecord writes on a
 * channel whose name IsHyvEntry recognises, which is how SDK records are told apart from the rest.
 */
#include "kst/LogSetup.h"

#include <cstdio>
#include <utility>

#include "kst/LogChannels.h"
#include "platform/folders.h"
#include "vn/vnPath.h"

namespace kst {

const jvo::log::Channel& HyvChannel() {
    static const jvo::log::Channel channel{"HYV", 0, 1};
    return channel;
}

std::string GetLogDirectory() {
    const std::string base = platform::GetKnownFolderPathUtf8(platform::KnownFolder::kLocalAppData);
    // Longer paths would be cut by the normalisation, and a cut path names
    // some other folder.
    if (base.empty() || base.size() >= vnNormalisedPathSize) return {};
    char buffer[vnNormalisedPathSize];
    vnNormalisePath(buffer, base.c_str());
    std::string folder(buffer);
    if (folder.empty()) return {};
    // The separator is added only when the normalised path lacks one, so a base that already ends
    // in '/' does not get a double slash.
    if (folder.back() != '/') folder += '/';
    folder += "Quenlar/Logs";
    return folder;
}

jvo::log::LoggingConfiguration MakeLoggingConfiguration() {
    jvo::log::LoggingConfiguration configuration;
    configuration.directory = GetLogDirectory();
    // The longer stem has to come first: "kst-hyv" also begins with "kst", so in the other order
    // the SDK's files would be counted as the application's.
    configuration.filePrefixes = {"kst-hyv", "kst"};
    configuration.disabled = false;
    configuration.hyvLogVerbosity = 0;
    return configuration;
}

namespace {

jvo::log::SinkPtr MakeFileSink(const std::string& folder, const char* fileName) {
    // Without this check the name would become "/kst.log", a path at the root. The null sink keeps
    // the tree's shape the same with and without a file.
    if (folder.empty()) return std::make_unique<jvo::log::NullSink>();
    return std::make_unique<jvo::log::FileSink>(jvo::log::MakeTimestampedFileName(folder + "/" + fileName),
                                                false, false);
}

}  // namespace

std::unique_ptr<jvo::log::Sink> MakeHyvSink(const jvo::log::LoggingConfiguration& configuration) {
    using namespace jvo::log;
    if (configuration.hyvLogVerbosity == 0) return std::make_unique<NullSink>();
    std::vector<SinkPtr> children;
    children.push_back(MakeFileSink(configuration.directory, "kst-hyv.log"));
    if (configuration.hyvLogVerbosity >= 2) children.push_back(std::make_unique<DebugSink>());
    return std::make_unique<MultiSink<1>>(std::move(children));
}

std::unique_ptr<jvo::log::Sink> CreateKSTLogSink(jvo::log::LoggingConfiguration configuration) {
    using namespace jvo::log;
    if (configuration.disabled) return nullptr;
    // The inner tree is complete, with its file sinks made, before the threaded sink takes
    // ownership of it.
    auto inner = std::make_unique<MultiSink<0>>(
        std::make_unique<FilteredSink>(MakeHyvSink(configuration), IsHyvEntry),
        std::make_unique<SnoopSink>(MakeFileSink(configuration.directory, "kst.log")));
    return std::make_unique<MultiSink<0>>(std::make_unique<ThreadedSink>(std::move(inner)),
                                          std::make_unique<SnoopSink>(std::make_unique<NullSink>()));
}

bool IsHyvEntry(const jvo::log::Entry& entry) {
    return entry.channel.size() >= 3 && entry.channel.substr(0, 3) == "HYV";
}

void LogHyvRecord(hyv::log::Level level, std::string_view text) {
    const uint32_t value = static_cast<uint32_t>(level);
    if (value == 0) return;
    const jvo::log::Level entryLevel = (value >= 2 && value <= 5) ? value : jvo::log::kDebug;
    JVO_LOG_FLAGS(HyvChannel(), entryLevel, jvo::log::kEntryRaw | jvo::log::kEntryNoNewline) << text;
}

std::string Loggable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Bytes from 0x80 up would be negative in a signed char and pass the test below 0x20, so
        // UTF-8 text would be escaped by mistake.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            // Five bytes hold a backslash, the x, two hex digits and the terminator; a line feed
            // becomes \x0A.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += ch;
        }
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const hyv::StatusResult& status) {
    out << "ErrorInfo"
        << " code: " << hyv::GetStatusName(status.code) << " (" << status.code << ")";
    if (!status.message.empty()) out << " message: " << Loggable(status.message);
    return out;
}

}  // namespace kst
