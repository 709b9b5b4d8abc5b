/*
 * Decides whether an outgoing call may be sent now, and charges it if so. Building a Metering
 * sanitizes and indexes a copy of the configuration once; after that the index is only read, while
 * tokens and balances change from call to call. CheckCall picks the one entry that applies, tests
 * size, then rate, then the global and the method balance, and returns at the first test that
 * fails. Charges are written only after every test has passed, so a refused call costs nothing.
 * Nothing here takes a lock, so two checks on one meter must not overlap.
 */
#include "low/rpc/RPCMetering.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/Log.h"

namespace hyv::rpc {

using hyv::protocol::config::RPCMeterConfig;
using hyv::protocol::config::RPCMethodConfig;

namespace {

// NaN and both infinities fail isfinite; zero passes, so a cost or rate of 0 stays a valid
// setting.
bool IsSoundFloat(float value) { return std::isfinite(value) && value >= 0.0f; }

// Bad fields are cleared rather than set to 0: MergeFrom copies only fields that are set, so a
// cleared one lets the value of an earlier entry for the same target stand, and a cleared
// income_per_second makes CheckCall use the global income.
void SanitizeMethodConfig(RPCMethodConfig* method) {
    if (method->has_variable_multiplier() && !IsSoundFloat(method->variable_multiplier())) {
        method->clear_variable_multiplier();
    }
    if (method->has_multiplier() && !IsSoundFloat(method->multiplier())) method->clear_multiplier();
    if (method->has_income_per_second() && !IsSoundFloat(method->income_per_second())) {
        method->clear_income_per_second();
    }
    if (method->has_timeout() && !IsSoundFloat(method->timeout())) method->clear_timeout();
}

// A balance, rate or cost in a log record: plain decimal notation, never an exponent, from the
// shortest digits that read back to the same value (so 9e-06 is written 0.000009, 1e+17 as 1
// followed by 17 zeros).
template <typename T>
std::string Decimal(T value) {
    char scientific[64];
    // Without a precision argument to_chars gives the shortest digits that read back exactly, for
    // float and double alike; 64 characters are ample for either.
    const auto [end, error] =
        std::to_chars(scientific, scientific + sizeof(scientific), value, std::chars_format::scientific);
    const std::string_view text(scientific, static_cast<size_t>(end - scientific));
    const size_t e = text.find('e');
    if (error != std::errc() || !std::isfinite(value) || e == std::string_view::npos) {
        return fmt::format("{}", value);
    }
    std::string out;
    std::string digits;
    // Drops the decimal point and sends a minus sign straight to the output, so 1.25e-03 leaves
    // the digits 125.
    for (char c : text.substr(0, e)) {
        if (c == '-') {
            out += c;
        } else if (c != '.') {
            digits += c;
        }
    }
    // The exponent reads "e+dd" or "e-dd".
    int exponent = 0;
    for (char c : text.substr(e + 2)) exponent = exponent * 10 + (c - '0');
    if (text[e + 1] == '-') exponent = -exponent;
    // Digits before the decimal point.
    const int point = exponent + 1;
    const int count = static_cast<int>(digits.size());
    // 1.25e-03 has exponent -3 and point -2, so two zeros go between "0." and 125, giving 0.00125.
    if (point <= 0) {
        out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (point >= count) {
        // 1.5e+03 has the digits 15 and point 4, so two zeros are appended, giving 1500.
        out += digits + std::string(static_cast<size_t>(point - count), '0');
    } else {
        // 1.2345e+02 has point 3, which splits the digits into 123.45.
        out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    return out;
}

constexpr double kMicrosecondsPerSecond = 1000000.0;

// What an amount kept as `amount` at `since` has grown to at `now_us`, at `per_second`. A balance
// is kept as its value at one time and worked out afresh from it at every check, so that however
// many checks come in between, their small shares of the income are neither lost nor rounded.
double Grown(double amount, int64_t since, int64_t now_us, double per_second) {
    // A time at or before `since` adds nothing, so an amount never shrinks through a late or
    // repeated timestamp.
    if (now_us <= since) return amount;
    // The difference is turned into a double before dividing, so fractions of a second count:
    // 500000 microseconds at 4 per second add 2.
    return amount + static_cast<double>(now_us - since) / kMicrosecondsPerSecond * per_second;
}

// Keeps `value` as the amount at `now_us`: when a call is charged, or the amount reached its cap
// (income beyond the cap is not kept).
void Keep(double* amount, int64_t* since, double value, int64_t now_us) {
    *amount = value;
    *since = std::max(*since, now_us);
}

void LogConfigEntry(const char* event, hyv::log::Level level, const RPCMethodConfig& entry,
                    const MeteringServices& services) {
    if (!hyv::log::IsEnabled(hyv::log::GetRpcChannel(), level)) return;
    hyv::log::LogLine line(hyv::log::GetRpcChannel(), level);
    line.Field("event", event)
        .Field("class", "rpc::RPCMetering")
        .Field("method", "RPCMetering")
        .MessageField("config", entry);
    // Calling an empty std::function throws, hence the test.
    if (services.write_connection) services.write_connection(line);
}

}  // namespace

void SanitizeMeterConfig(RPCMeterConfig* config) {
    for (RPCMethodConfig& method : *config->mutable_method()) SanitizeMethodConfig(&method);
    if (config->has_startup_period()) {
        // With the field cleared the meter has no start-up period at all, so its rate limits apply
        // from the first call.
        if (!std::isfinite(config->startup_period())) {
            config->clear_startup_period();
        } else if (config->startup_period() > kMaxStartupPeriodSeconds) {
            config->set_startup_period(kMaxStartupPeriodSeconds);
        }
    }
}

// Sorts the entries into default, per-service and per-method ones. The copy is sanitized before
// anything reads it. Entries for the same target are merged in order, a later one overriding only
// the scalar fields it sets.
RPCMetering::RPCMetering(const RPCMeterConfig& config, const MeteringServices& services) : config_(config) {
    SanitizeMeterConfig(&config_);
    for (const RPCMethodConfig& entry : config_.method()) {
        if (!entry.has_service_hash()) {
            // A method id means nothing without its service, so such an entry is logged and
            // dropped instead of being merged into the defaults.
            if (entry.has_method_id()) {
                LogConfigEntry("rpc_metering_config_invalid", hyv::log::Level::kWarning, entry, services);
            } else {
                default_config_.MergeFrom(entry);
            }
            continue;
        }
        const uint32_t hash = entry.service_hash();
        // With no has_service callback every entry that names a service is dropped, and only the
        // default entry can apply.
        if (!services.has_service || !services.has_service(hash)) {
            LogConfigEntry("rpc_metering_unknown_service", hyv::log::Level::kDebug, entry, services);
            continue;
        }
        if (!entry.has_method_id()) {
            auto [it, inserted] = service_configs_.try_emplace(hash, entry);
            if (!inserted) it->second.MergeFrom(entry);
            continue;
        }
        if (!services.method_key || services.method_key(hash, entry.method_id()) == 0) {
            LogConfigEntry("rpc_metering_unknown_method", hyv::log::Level::kDebug, entry, services);
            continue;
        }
        auto [it, inserted] = method_configs_[hash].try_emplace(entry.method_id(), entry);
        if (!inserted) it->second.MergeFrom(entry);
    }
    // A cap of 0 counts as not set. With cap 0 and an initial balance of 500, the cap becomes 500.
    if (config_.has_cap_balance() && config_.cap_balance() != 0) {
        global_cap_ = config_.cap_balance();
        has_global_cap_ = true;
    } else if (config_.has_initial_balance() && config_.initial_balance() > 0) {
        global_cap_ = config_.initial_balance();
        has_global_cap_ = true;
    }
    if (config_.has_startup_period()) {
        startup_period_us_ = config_.startup_period() * 1000000.0f;
        has_startup_period_ = true;
    }
    if (config_.has_income_per_second()) {
        global_income_ = config_.income_per_second();
        has_global_income_ = true;
    }
    // Only a positive initial balance turns balance checks on. Without one, CheckCall tests
    // neither the global nor the method balances, even if caps or incomes are configured.
    has_global_balance_ = config_.has_initial_balance() && config_.initial_balance() > 0;
}

// Entries are not layered: fields missing from a method's entry are not filled in from its
// service's or the default one. The reference points into the index and stays valid as long as the
// index lives.
const RPCMethodConfig& RPCMetering::Find(uint32_t service_hash, uint32_t method_id) const {
    if (auto service = method_configs_.find(service_hash); service != method_configs_.end()) {
        if (auto method = service->second.find(method_id); method != service->second.end()) {
            return method->second;
        }
    }
    if (auto service = service_configs_.find(service_hash); service != service_configs_.end()) {
        return service->second;
    }
    return default_config_;
}

// A headroom of 20 gives a factor of 0.8. The limit of 100 keeps the factor from going negative,
// which would turn income into a drain.
Metering::Metering(const RPCMeterConfig& config, uint32_t headroom_percent, const MeteringServices& services,
                   int64_t now_us)
    : created_us_(now_us),
      last_global_refill_us_(now_us),
      factor_(1.0 - static_cast<double>(std::min<uint32_t>(headroom_percent, 100)) / 100.0),
      index_(config, services) {
    started_ = !index_.has_startup_period();
    global_income_ = index_.has_global_income() ? static_cast<double>(index_.global_income()) * factor_ : 0.0;
    // Read from the index, not from the `config` parameter, whose floats have not been sanitized.
    const RPCMeterConfig& sound = index_.config();
    if (sound.has_initial_balance()) {
        uint32_t balance = sound.initial_balance();
        // A period of 0 or less leaves no start-up phase in which to spend more than the cap, so
        // the balance is cut right away: initial 1000 and cap 400 give 400, or 360 with 10 percent
        // headroom.
        if (sound.has_startup_period() && !(sound.startup_period() > 0.0f) && sound.has_cap_balance()) {
            balance = std::min(balance, sound.cap_balance());
        }
        global_balance_ = static_cast<double>(balance) * factor_;
    }
}

uint32_t Metering::CheckCall(uint32_t service_hash, uint32_t method_id, uint64_t serialized_size,
                             uint64_t memory_size, int64_t now_us) {
    // One-way switch: once the period has passed, the meter stays started and the clock is not
    // compared again.
    if (!started_ && index_.has_startup_period() &&
        static_cast<float>(now_us - created_us_) > index_.startup_period_us()) {
        started_ = true;
    }

    const RPCMethodConfig& config = index_.Find(service_hash, method_id);
    const uint32_t max_encoded =
        config.has_max_encoded_size() ? config.max_encoded_size() : kDefaultMaxEncodedSize;
    const uint32_t max_packet =
        config.has_max_packet_size() ? config.max_packet_size() : kDefaultMaxPacketSize;
    // Sizes equal to the limit pass. This test also applies during start-up, and a refusal here
    // creates no method state.
    if (serialized_size > max_encoded || memory_size > max_packet) {
        HYV_LOG(hyv::log::GetRpcChannel(), hyv::log::Level::kWarning)
            .Field("event", "metering_queue_method_size")
            .Field("encoded_size", serialized_size)
            .Field("max_encoded_size", max_encoded)
            .Field("decodedSize", memory_size)
            .Field("max_decoded_size", max_packet);
        return kMeteringSizeLimit;
    }

    const bool rate_limited = started_ && config.has_rate_limit_count() && config.has_rate_limit_seconds();
    const bool global = index_.has_global_balance();
    if (!rate_limited && !global) return kMeteringAllowed;

    // State is kept per method even when several methods share a service or default entry, so a
    // rate count of 10 there allows each method its own 10.
    auto [it, first_use] = states_[service_hash].try_emplace(method_id);
    MethodState& state = it->second;
    if (first_use) {
        state.rate_refill_us = now_us;
        state.balance_refill_us = now_us;
        state.rate_tokens = static_cast<double>(config.rate_limit_count());
        state.balance = static_cast<double>(config.cap_balance());
    }

    double tokens = state.rate_tokens;
    if (rate_limited) {
        const uint32_t count = config.rate_limit_count();
        const uint32_t seconds = config.rate_limit_seconds();
        // With 0 seconds there is no refill (and no division by zero): the first `count` calls use
        // up the tokens for good.
        if (seconds > 0) {
            // A count of 10 in 5 seconds with factor 0.8 refills 1.6 tokens per second.
            tokens = Grown(state.rate_tokens, state.rate_refill_us, now_us,
                           static_cast<double>(count) / static_cast<double>(seconds) * factor_);
            if (tokens >= static_cast<double>(count)) {
                tokens = static_cast<double>(count);
                Keep(&state.rate_tokens, &state.rate_refill_us, tokens, now_us);
            }
        }
        // Slightly under 1, so that rounding in the refill sum does not hold back a call whose
        // token is due. A charge may therefore leave the tokens a hair below zero.
        if (tokens < 0.99999) {
            HYV_LOG(hyv::log::GetRpcChannel(), hyv::log::Level::kDebug)
                .Field("event", "metering_method_rate_exceeded")
                .MessageField("method_config", config)
                .Field("method_rate_balance", Decimal(tokens));
            return seconds == 0 ? kMeteringRateLimitNoRefill : kMeteringRateLimit;
        }
    }

    const float size = static_cast<float>(memory_size);
    // The first fixed_packet_size bytes cost `multiplier` each and the rest `variable_multiplier`.
    // The min keeps the rest from going negative for small messages. With call cost 1, fixed size
    // 100 and multipliers 0.01 and 0.02, 300 bytes cost 1 + 1 + 4 = 6.
    const float fixed = std::min(static_cast<float>(config.fixed_packet_size()), size);
    const float cost = static_cast<float>(config.fixed_call_cost()) + fixed * config.multiplier() +
                       (size - fixed) * config.variable_multiplier();

    double global_balance = 0;
    double method_balance = 0;
    if (global) {
        global_balance = Grown(global_balance_, last_global_refill_us_, now_us, global_income_);
        // During start-up income piles up past the cap; the first check after it cuts the balance
        // down.
        if (started_ && index_.has_global_cap()) {
            const double cap = static_cast<double>(index_.global_cap());
            if (global_balance >= cap) {
                global_balance = cap;
                Keep(&global_balance_, &last_global_refill_us_, global_balance, now_us);
            }
        }
        double method_income = 0;
        if (config.has_cap_balance()) {
            // The global income already includes the headroom factor, so only the entry's own
            // income is scaled here.
            method_income = config.has_income_per_second()
                                ? static_cast<double>(config.income_per_second()) * factor_
                                : global_income_;
            method_balance = Grown(state.balance, state.balance_refill_us, now_us, method_income);
            const double cap = static_cast<double>(config.cap_balance());
            if (started_ && method_balance >= cap) {
                method_balance = cap;
                Keep(&state.balance, &state.balance_refill_us, method_balance, now_us);
            }
        }
        if (cost > global_balance) {
            HYV_LOG(hyv::log::GetRpcChannel(), hyv::log::Level::kDebug)
                .Field("event", "metering_global_balance_exceeded")
                .MessageField("method_config", config)
                .Field("global_balance", Decimal(global_balance))
                .Field("global_income_rate", Decimal(global_income_))
                .Field("call_cost", Decimal(cost));
            return kMeteringGlobalBalance;
        }
        // During start-up an entry without its own income is not refused here but is still charged
        // below, so its balance can go negative and later income has to make that up first.
        if (config.has_cap_balance() && (started_ || config.has_income_per_second()) &&
            method_balance < cost) {
            HYV_LOG(hyv::log::GetRpcChannel(), hyv::log::Level::kDebug)
                .Field("event", "metering_method_balance_exceeded")
                .MessageField("method_config", config)
                .Field("method_balance", Decimal(method_balance))
                .Field("method_income_rate", Decimal(method_income))
                .Field("call_cost", Decimal(cost));
            return kMeteringMethodBalance;
        }
    }

    // Stores the amounts worked out above, less this call, as of now. Storing the old amounts less
    // the charge would lose the income since the last one.
    if (rate_limited) Keep(&state.rate_tokens, &state.rate_refill_us, tokens - 1.0, now_us);
    if (global) {
        Keep(&global_balance_, &last_global_refill_us_, global_balance - cost, now_us);
        if (config.has_cap_balance()) {
            Keep(&state.balance, &state.balance_refill_us, method_balance - cost, now_us);
        }
    }
    return kMeteringAllowed;
}

}  // namespace hyv::rpc
