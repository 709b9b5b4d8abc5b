#pragma once

// The options record that configures the SDK, and the process-wide copy its parts read.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/Log.h"

namespace hyv::rpc {
struct ServiceStats;
struct MethodStats;
}  // namespace hyv::rpc

namespace hyv::low {

using LogFunction = hyv::log::LogFunction;
using StatisticsCallback = std::function<void(const hyv::rpc::ServiceStats&, const hyv::rpc::MethodStats&)>;

// Copyable; a copy is deep. There is deliberately no stream operator: the handshake password must
// never reach a log.
struct InitializeOptions {
    // When set, the SDK logger is registered with a sink that calls it; when empty there is no
    // SDK logger.
    LogFunction logFunction;
    // Level of the SDK logger: records below it are not built.
    uint32_t logLevel = 1;
    // When set, Initialize installs the protobuf log hook and Shutdown shuts protobuf down.
    uint8_t protobufOwnership = 1;
    // When set, the websocket handshake sends the headers below (and basic authorization when
    // the user or the password is not empty), and downloaded metering content is not cached.
    uint8_t customHandshake = 0;
    // When set, Initialize creates the RPC statistics collector and registers it.
    StatisticsCallback statisticsCallback;
    // MeteringLevel sent in every connect request (0 legacy, 1 categorized).
    uint32_t meteringLevel = 0;
    // Queue memory limit of the connection manager, in KiB.
    uint64_t meteringQueueLimitKiB = 0;
    std::string handshakeUser;
    std::string handshakePassword;  // kept in memory only, never logged
    std::map<std::string, std::string> handshakeHeaders;
};

// The process-wide record. When there is none, a debug record "low_option_not_initialized" is
// written on the "HYV" channel and a default record is installed.
InitializeOptions& GetOrCreateOptions();
// The same, but the record is "low_option_not_initialized_get_options" on the "Process" channel.
InitializeOptions& GetOptions();
// Replaces the process-wide record (destroying the previous one); passing the current record's
// own pointer does nothing. Null removes it.
void SetOptions(std::unique_ptr<InitializeOptions> options);
// Whether a process-wide record exists (without creating one).
bool HasOptions();

}  // namespace hyv::low
