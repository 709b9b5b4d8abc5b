#pragma once

// Client-side metering of outgoing requests. The service publishes how much a client may call
// (per-method costs, size limits, call rates, balances that refill over time); checking every
// request against the same rules before it is sent lets the SDK hold a request back, or fail it at
// once, instead of having the service reject it.
//
// RPCMetering is the configuration index of one merged configuration; Metering is one meter, the
// balances that change with every call. Times are microseconds of the steady clock, handed in by
// the caller, so a wall-clock step neither refills nor drains a balance.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "hyv/low/pb/client/rpc_config.pb.h"

namespace hyv::log {
class LogLine;
}

namespace hyv::rpc {

// Results of a metering check.
inline constexpr uint32_t kMeteringAllowed = 0;
inline constexpr uint32_t kMeteringSizeLimit = 1;
inline constexpr uint32_t kMeteringRateLimitNoRefill = 2;  // rate_limit_seconds is 0
inline constexpr uint32_t kMeteringRateLimit = 3;
inline constexpr uint32_t kMeteringMethodBalance = 4;
inline constexpr uint32_t kMeteringGlobalBalance = 5;

// Limits of a method entry that leaves them out.
inline constexpr uint32_t kDefaultMaxPacketSize = 1048576;
inline constexpr uint32_t kDefaultMaxEncodedSize = 65536;

// The longest start-up period a configuration may ask for, in seconds. Longer ones are cut to it,
// so that a configuration from the network cannot switch the rate limits off for good.
inline constexpr float kMaxStartupPeriodSeconds = 86400.0f;

// What the index needs of the connection it meters: which outbound services and methods are
// registered on it, and how to write the connection into a log record.
struct MeteringServices {
    // True when the service hash is registered as an outbound service.
    std::function<bool(uint32_t service_hash)> has_service;
    // The method's key when the service registers the method, else 0.
    std::function<uint64_t(uint32_t service_hash, uint32_t method_id)> method_key;
    // Appends the connection's nested field to a record (may be empty).
    std::function<void(hyv::log::LogLine& line)> write_connection;
};

// Clears every float of the configuration that is not a finite number of at least 0, and cuts the
// start-up period to kMaxStartupPeriodSeconds. The configuration comes from the network: a NaN or
// infinite multiplier or income would make a NaN cost that passes every balance test. A finite
// negative start-up period is kept: like 0, it is a period that is over at the first check.
void SanitizeMeterConfig(hyv::protocol::config::RPCMeterConfig* config);

// The configuration index: which method entry applies to a call, and the global settings.
class RPCMetering {
public:
    // Indexes a copy of the configuration (sanitized first).
    RPCMetering(const hyv::protocol::config::RPCMeterConfig& config, const MeteringServices& services);

    // The call's entry: the method's, else the service's, else the default one.
    const hyv::protocol::config::RPCMethodConfig& Find(uint32_t service_hash, uint32_t method_id) const;

    bool has_global_cap() const { return has_global_cap_; }
    uint32_t global_cap() const { return global_cap_; }
    bool has_startup_period() const { return has_startup_period_; }
    float startup_period_us() const { return startup_period_us_; }
    bool has_global_income() const { return has_global_income_; }
    uint32_t global_income() const { return global_income_; }
    bool has_global_balance() const { return has_global_balance_; }
    const hyv::protocol::config::RPCMeterConfig& config() const { return config_; }

private:
    using MethodConfig = hyv::protocol::config::RPCMethodConfig;

    MethodConfig default_config_;
    std::unordered_map<uint32_t, MethodConfig> service_configs_;
    std::unordered_map<uint32_t, std::unordered_map<uint32_t, MethodConfig>> method_configs_;
    uint32_t global_cap_ = 0;
    bool has_global_cap_ = false;
    float startup_period_us_ = 0;
    bool has_startup_period_ = false;
    uint32_t global_income_ = 0;
    bool has_global_income_ = false;
    bool has_global_balance_ = false;
    hyv::protocol::config::RPCMeterConfig config_;
};

// One meter: the balances of one configuration as the calls use them up.
class Metering {
public:
    // headroom_percent (limited to 100) is kept free of every configured rate and balance.
    Metering(const hyv::protocol::config::RPCMeterConfig& config, uint32_t headroom_percent,
             const MeteringServices& services, int64_t now_us);

    // Checks one call of `serialized_size` bytes on the wire and `memory_size` bytes in memory and
    // returns one of the kMetering... results. An allowed call is charged; a refused one changes
    // only the refills. A held-back call is checked again and again, as often as the connection
    // is driven: each balance is kept in double precision as its value at one time, moved on only
    // when a call is charged or the balance reaches its cap, and worked out afresh from it at each
    // check, so a call passes at the same time however often it is checked.
    uint32_t CheckCall(uint32_t service_hash, uint32_t method_id, uint64_t serialized_size,
                       uint64_t memory_size, int64_t now_us);

    bool started() const { return started_; }
    double factor() const { return factor_; }
    // The global balance as of the last charge or cap (later income not added).
    double global_balance() const { return global_balance_; }
    const RPCMetering& index() const { return index_; }

private:
    struct MethodState {
        // The times at which the rate tokens and the method balance had these values. They are
        // kept apart: a call refused by its rate must not hold up the balance's income.
        int64_t rate_refill_us = 0;
        int64_t balance_refill_us = 0;
        double rate_tokens = 0;
        double balance = 0;
    };

    int64_t created_us_;
    int64_t last_global_refill_us_;
    bool started_;
    double factor_;
    double global_income_;
    RPCMetering index_;
    std::unordered_map<uint32_t, std::unordered_map<uint32_t, MethodState>> states_;
    double global_balance_ = 0;
};

}  // namespace hyv::rpc
