#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/Status.h"
#include "hyv-sdk/low/RecordCapture.h"
#include "hyv/low/pb/client/connection_service.pb.h"
#include "hyv/low/pb/client/rpc_config.pb.h"
#include "hyv/low/pb/client/rpc_types.pb.h"
#include "low/rpc/ConnectionMetering.h"
#include "low/rpc/RPCMetering.h"

namespace {

using hyv::protocol::config::RPCMeterConfig;
using hyv::protocol::config::RPCMethodConfig;
using hyv::rpc::ConnectionMetering;
using hyv::rpc::Metering;
using hyv::rpc::MeteringServices;

constexpr uint32_t kHash = 0x1234;
constexpr int64_t kSecond = 1000000;  // microseconds

// One outbound service kHash with methods 1 to 9.
MeteringServices Services() {
    MeteringServices services;
    services.has_service = [](uint32_t hash) { return hash == kHash; };
    services.method_key = [](uint32_t hash, uint32_t id) -> uint64_t {
        return hash == kHash && id >= 1 && id <= 9 ? (uint64_t{hash} << 32) | id : 0;
    };
    return services;
}

RPCMethodConfig* AddEntry(RPCMeterConfig* config) { return config->add_method(); }

// A configuration whose default entry allows `count` calls per `seconds`.
RPCMeterConfig RateConfig(uint32_t count, uint32_t seconds) {
    RPCMeterConfig config;
    RPCMethodConfig* entry = AddEntry(&config);
    entry->set_rate_limit_count(count);
    entry->set_rate_limit_seconds(seconds);
    return config;
}

// One call of a time table: at `at` microseconds a call of `size` bytes to method 1 gets `result`.
struct Call {
    int64_t at;
    uint64_t size;
    uint32_t result;
};

void RunCalls(Metering& meter, const std::vector<Call>& calls) {
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(meter.CheckCall(kHash, 1, calls[i].size, calls[i].size, calls[i].at), calls[i].result)
            << "call " << i << " at " << calls[i].at;
    }
}

TEST(Metering, CostIsFixedPlusPacketPlusVariable) {
    RPCMeterConfig config;
    config.set_initial_balance(100);
    RPCMethodConfig* entry = AddEntry(&config);
    entry->set_fixed_call_cost(2);
    entry->set_fixed_packet_size(100);
    entry->set_multiplier(0.5f);
    entry->set_variable_multiplier(0.1f);
    Metering meter(config, 0, Services(), 0);
    EXPECT_FLOAT_EQ(meter.global_balance(), 100.0f);
    EXPECT_EQ(meter.CheckCall(kHash, 1, 300, 300, 0), hyv::rpc::kMeteringAllowed);
    EXPECT_FLOAT_EQ(meter.global_balance(), 28.0f);  // 100 - (2 + 50 + 20)
    hyv::testing::RecordCapture capture;
    EXPECT_EQ(meter.CheckCall(kHash, 1, 300, 300, 0), hyv::rpc::kMeteringGlobalBalance);
    EXPECT_FLOAT_EQ(meter.global_balance(), 28.0f);  // a refused call costs nothing
    ASSERT_EQ(capture.Count("metering_global_balance_exceeded"), 1u);
    EXPECT_NE(capture.Matching("metering_global_balance_exceeded")[0].find("|call_cost=72"),
              std::string::npos);
}

TEST(Metering, RateLimits) {
    struct Case {
        const char* name;
        uint32_t count;
        uint32_t seconds;
        uint32_t headroom;
        std::vector<Call> calls;
    };
    const std::vector<Case> cases = {
        // Without refill the third call fails at once (2) whatever the time.
        {"2 per 0 s", 2, 0, 10, {{0, 10, 0}, {0, 10, 0}, {0, 10, 2}, {100 * kSecond, 10, 2}}},
        // 1 per 10 s at 90 %: 0.09 tokens a second, so the next call passes after about 11.1 s.
        {"1 per 10 s",
         1,
         10,
         10,
         {{0, 10, 0},
          {0, 10, 3},
          {11 * kSecond, 10, 3},
          {11 * kSecond + 200000, 10, 0},
          {12 * kSecond, 10, 3}}},
        {"2 per 1 s, no headroom", 2, 1, 0, {{0, 10, 0}, {0, 10, 0}, {0, 10, 3}, {kSecond / 2, 10, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Metering meter(RateConfig(c.count, c.seconds), c.headroom, Services(), 0);
        RunCalls(meter, c.calls);
    }
}

// The first check after `start` (every `interval` microseconds, up to `horizon`) that lets a call of
// memory size `size` to method 1 through, or -1.
int64_t FirstPass(Metering& meter, uint64_t size, int64_t start, int64_t interval, int64_t horizon) {
    for (int64_t t = start + interval; t <= horizon; t += interval) {
        if (meter.CheckCall(kHash, 1, 0, size, t) == hyv::rpc::kMeteringAllowed) return t;
    }
    return -1;
}

// However often a held-back call is checked, it passes at the first check at or after the time its
// balance has grown enough.
TEST(Metering, FirstPassDoesNotDependOnTheCheckInterval) {
    struct Row {
        const char* name;
        RPCMeterConfig config;
        uint32_t headroom;
        uint64_t first_size;  // the call at 0 that passes
        uint64_t size;        // the call checked again and again
        double exact_seconds;
        std::vector<int64_t> intervals;
    };
    auto rate = [](uint32_t seconds) { return RateConfig(1, seconds); };
    // Cost 1 + size: one variable unit per byte.
    auto balance = [](uint32_t initial, uint32_t income) {
        RPCMeterConfig config;
        config.set_initial_balance(initial);
        config.set_income_per_second(income);
        AddEntry(&config)->set_variable_multiplier(1.0f);
        return config;
    };
    auto method_balance = [&](uint32_t cap, float income) {
        RPCMeterConfig config = balance(1000000, 0);
        config.mutable_method(0)->set_cap_balance(cap);
        if (income > 0) config.mutable_method(0)->set_income_per_second(income);
        return config;
    };
    // Costs of 1e9 and 2000000256 (the nearest float to 1 + 2000000255): 3e9 leaves 2e9, 256
    // short, made up at 1000 a second in small steps next to a balance of 2e9.
    RPCMeterConfig large = balance(3000000000u, 1000);
    large.mutable_method(0)->set_max_packet_size(4000000000u);
    RPCMeterConfig fallback = balance(1000, 2);  // the method balance refills at the global income
    fallback.mutable_method(0)->set_cap_balance(10);
    RPCMeterConfig rate_and_balance = method_balance(10, 1.0f);
    rate_and_balance.mutable_method(0)->set_rate_limit_count(1);
    rate_and_balance.mutable_method(0)->set_rate_limit_seconds(1);
    const int64_t ms = 1000;
    // Millions of refusals: keep their debug records from being built at all.
    hyv::testing::RecordCapture quiet(static_cast<int32_t>(hyv::log::Level::kWarning));
    const std::vector<Row> rows = {
        // 1 per 3600 s at 90 %: 0.00025 tokens a second, 0.99999 of a token after 3999.96 s.
        {"1 per 3600 s", rate(3600), 10, 0, 0, 0.99999 / 0.00025, {kSecond, 100 * ms}},
        // The worked example: 0.09 tokens a second.
        {"1 per 10 s", rate(10), 10, 0, 0, 0.99999 / 0.09, {kSecond, 10 * ms, 100}},
        {"1 per 1 s", rate(1), 10, 0, 0, 0.99999 / 0.9, {kSecond, 10}},
        // 900 - 600 leaves 300; another 300 at 1 a second.
        {"global 900, cost 600", balance(900, 1), 0, 599, 599, 300.0, {kSecond, 10 * ms}},
        // 100000 - 50000 leaves 50000, one short of the next call's cost, made up at 4 a second.
        {"global 50000 short of 1", balance(100000, 4), 0, 49999, 50000, 0.25, {kSecond, 1}},
        {"global 2e9 short of 256", large, 0, 999999999, 2000000255, 0.256, {kSecond, 1000, 1}},
        {"method 25000 short of 1", method_balance(50000, 1.0f), 0, 24999, 25000, 1.0, {kSecond, 10}},
        {"method at the global income", fallback, 0, 9, 9, 5.0, {kSecond, ms}},
        // The rate refills after 1 s, the method balance after 10 s: refusals by the rate do not
        // hold up the balance.
        {"rate and method balance", rate_and_balance, 0, 9, 9, 10.0, {kSecond, ms}},
    };
    for (const Row& row : rows) {
        for (int64_t interval : row.intervals) {
            SCOPED_TRACE(std::string(row.name) + ", every " + std::to_string(interval) + " us");
            Metering meter(row.config, row.headroom, Services(), 0);
            ASSERT_EQ(meter.CheckCall(kHash, 1, 0, row.first_size, 0), hyv::rpc::kMeteringAllowed);
            const double exact_us = row.exact_seconds * kSecond;
            const double tolerance_us = 1.0 + exact_us * 1e-7;
            const int64_t horizon = static_cast<int64_t>(2 * exact_us) + 2 * interval;
            const int64_t passed = FirstPass(meter, row.size, 0, interval, horizon);
            EXPECT_NE(passed, -1) << "never passed";
            if (passed == -1) continue;
            EXPECT_GE(static_cast<double>(passed), exact_us - tolerance_us);
            EXPECT_LT(static_cast<double>(passed), exact_us + static_cast<double>(interval) + tolerance_us);
        }
    }
}

TEST(Metering, ConfiguredSizeLimits) {
    RPCMeterConfig config;
    RPCMethodConfig* entry = AddEntry(&config);
    entry->set_max_encoded_size(100);
    entry->set_max_packet_size(200);
    Metering meter(config, 10, Services(), 0);
    hyv::testing::RecordCapture capture;
    EXPECT_EQ(meter.CheckCall(kHash, 1, 100, 200, 0), hyv::rpc::kMeteringAllowed);
    EXPECT_EQ(meter.CheckCall(kHash, 1, 101, 10, 0), hyv::rpc::kMeteringSizeLimit);
    EXPECT_EQ(meter.CheckCall(kHash, 1, 10, 201, 0), hyv::rpc::kMeteringSizeLimit);
    EXPECT_EQ(capture.Count("|event=metering_queue_method_size|encoded_size=101|max_encoded_size=100|"
                            "decodedSize=10|max_decoded_size=200"),
              1u);
}

// A start-up period at or below 0 starts the global balance at the cap; a positive one, or none,
// at the initial balance.
TEST(Metering, StartupPeriodAtOrBelowZeroStartsAtTheCap) {
    struct Case {
        const char* name;
        float startup;  // NaN: none
        bool cap;
        float balance;
        bool started;  // at construction
    };
    const float kNone = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        {"none", kNone, true, 100.0f, true},   {"0", 0.0f, true, 50.0f, false},
        {"-2", -2.0f, true, 50.0f, false},     {"1", 1.0f, true, 100.0f, false},
        {"0 without a cap", 0.0f, false, 100.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RPCMeterConfig config = RateConfig(1, 0);
        config.set_initial_balance(100);
        if (c.cap) config.set_cap_balance(50);
        if (!std::isnan(c.startup)) config.set_startup_period(c.startup);
        Metering meter(config, 0, Services(), 0);
        EXPECT_FLOAT_EQ(meter.global_balance(), c.balance);
        EXPECT_EQ(meter.started(), c.started);
    }
    // A negative period is over at the first check: the rate limit applies at once.
    RPCMeterConfig config = RateConfig(1, 0);
    config.set_startup_period(-2.0f);
    Metering meter(config, 0, Services(), 0);
    RunCalls(meter, {{0, 0, 0}, {0, 0, 2}});
    EXPECT_TRUE(meter.started());
}

// Before the start-up period is over, a method balance without an income of its own is not
// enforced; with one it is. Only once started is it held to its cap.
TEST(Metering, MethodBalanceDuringStartup) {
    struct Case {
        const char* name;
        float income;  // 0: none
        std::vector<Call> calls;
    };
    const std::vector<Case> cases = {
        {"no method income", 0.0f, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
        {"method income", 0.5f, {{0, 0, 0}, {0, 0, 0}, {0, 0, 4}}},
        // 10 -> 0, then 20 s of income make 20, above the cap of 10: four calls until 0. Once
        // started the balance is cut to the cap: two calls.
        {"method income beyond the cap",
         1.0f,
         {{0, 0, 0},
          {0, 0, 0},
          {20 * kSecond, 0, 0},
          {20 * kSecond, 0, 0},
          {20 * kSecond, 0, 0},
          {20 * kSecond, 0, 0},
          {20 * kSecond, 0, 4},
          {200 * kSecond, 0, 0},
          {200 * kSecond, 0, 0},
          {200 * kSecond, 0, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RPCMeterConfig config;
        config.set_initial_balance(1000);
        config.set_startup_period(100.0f);
        RPCMethodConfig* entry = AddEntry(&config);
        entry->set_cap_balance(10);
        entry->set_fixed_call_cost(5);
        if (c.income > 0) entry->set_income_per_second(c.income);
        Metering meter(config, 0, Services(), 0);
        RunCalls(meter, c.calls);
    }
}

// The global balance is cut to its cap when its income takes it to the cap or beyond, however
// little beyond, and never raised to it from below.
TEST(Metering, GlobalBalanceIsHeldToItsCapExactly) {
    RPCMeterConfig config;
    config.set_initial_balance(100);
    config.set_cap_balance(100);
    config.set_income_per_second(1);
    RPCMethodConfig* entry = AddEntry(&config);
    entry->set_fixed_call_cost(0);
    entry->set_variable_multiplier(0.25f);  // cost: a quarter per byte
    Metering meter(config, 0, Services(), 0);
    // 100 - 1 = 99; 1.5 s later 100.5 is cut to 100, so 100.25 is too much.
    RunCalls(meter, {{0, 4, 0}, {kSecond + kSecond / 2, 401, 5}});
    EXPECT_DOUBLE_EQ(meter.global_balance(), 100.0);
    // 100 - 1 = 99 again; half a second later 99.5 stays as it is, short of 99.75.
    RunCalls(meter, {{kSecond + kSecond / 2, 4, 0}, {2 * kSecond, 399, 5}});
    EXPECT_DOUBLE_EQ(meter.global_balance(), 99.0);
    RunCalls(meter, {{2 * kSecond, 398, 0}});  // 99.5
    EXPECT_DOUBLE_EQ(meter.global_balance(), 0.0);
}

// A meter made later than at time 0 counts its start-up period, its global income and a method's
// first use from then on, not from time 0.
TEST(Metering, MeterMadeLaterCountsFromThen) {
    const int64_t t = 1000 * kSecond;
    {
        SCOPED_TRACE("global income");
        RPCMeterConfig config;
        config.set_initial_balance(10);
        config.set_cap_balance(100);
        config.set_income_per_second(1);
        AddEntry(&config)->set_fixed_call_cost(11);
        Metering meter(config, 0, Services(), t);
        RunCalls(meter, {{t, 0, 5}, {t + kSecond, 0, 0}});
    }
    {
        SCOPED_TRACE("start-up period");
        RPCMeterConfig config = RateConfig(1, 0);
        config.set_startup_period(100.0f);
        Metering meter(config, 0, Services(), t);
        RunCalls(meter, {{t + 50 * kSecond, 0, 0}, {t + 50 * kSecond, 0, 0}});
        EXPECT_FALSE(meter.started());
        RunCalls(meter, {{t + 101 * kSecond, 0, 0}, {t + 101 * kSecond, 0, 2}});
    }
    {
        SCOPED_TRACE("method balance, first used during start-up");
        RPCMeterConfig config;
        config.set_initial_balance(1000);
        config.set_startup_period(100.0f);
        RPCMethodConfig* entry = AddEntry(&config);
        entry->set_cap_balance(10);
        entry->set_income_per_second(1.0f);
        entry->set_fixed_call_cost(5);
        Metering meter(config, 0, Services(), t);
        RunCalls(meter, {{t + 50 * kSecond, 0, 0}, {t + 50 * kSecond, 0, 0}, {t + 50 * kSecond, 0, 4}});
    }
}

// Balances, rates and costs are written in plain decimal notation, small and large alike.
TEST(Metering, RecordsWritePlainDecimals) {
    hyv::testing::RecordCapture capture;
    Metering rate(RateConfig(1, 1), 0, Services(), 0);
    RunCalls(rate, {{0, 0, 0}, {9, 0, 3}, {500009, 0, 3}});  // at 1 a second
    EXPECT_EQ(capture.Count("|method_rate_balance=0.000009"), 1u);
    EXPECT_EQ(capture.Count("|method_rate_balance=0.0000090"), 0u);
    EXPECT_EQ(capture.Count("|method_rate_balance=0.500009"), 1u);

    RPCMeterConfig config;
    config.set_initial_balance(10);
    AddEntry(&config)->set_variable_multiplier(1e11f);
    Metering global(config, 0, Services(), 0);
    EXPECT_EQ(global.CheckCall(kHash, 1, 0, 1000000, 0), hyv::rpc::kMeteringGlobalBalance);  // costs 1e17
    EXPECT_EQ(capture.Count("|global_balance=10|global_income_rate=0|call_cost=100000000000000000"), 1u)
        << (capture.records.empty() ? "" : capture.records.back().message);

    // A method balance goes below 0 during the start-up period, where it is not enforced; its
    // record keeps the sign.
    RPCMeterConfig negative;
    negative.set_initial_balance(1000);
    negative.set_startup_period(1.0f);
    RPCMethodConfig* entry = AddEntry(&negative);
    entry->set_cap_balance(10);
    entry->set_fixed_call_cost(0);
    entry->set_variable_multiplier(0.25f);
    Metering method(negative, 0, Services(), 0);
    RunCalls(method, {{0, 18, 0}, {0, 18, 0}, {0, 18, 0}, {2 * kSecond, 18, 4}});  // 10 -> -3.5
    EXPECT_EQ(capture.Count("|method_balance=-3.5|method_income_rate=0|call_cost=4.5"), 1u)
        << (capture.records.empty() ? "" : capture.records.back().message);
}

TEST(Metering, SizeLimitsAndTheirDefaults) {
    RPCMeterConfig config;  // no balance at all: only the size limits apply
    config.set_initial_balance(0);
    Metering meter(config, 10, Services(), 0);
    hyv::testing::RecordCapture capture;
    EXPECT_EQ(meter.CheckCall(kHash, 1, 65536, 1048576, 0), hyv::rpc::kMeteringAllowed);
    EXPECT_EQ(meter.CheckCall(kHash, 1, 65537, 10, 0), hyv::rpc::kMeteringSizeLimit);
    EXPECT_EQ(meter.CheckCall(kHash, 1, 10, 1048577, 0), hyv::rpc::kMeteringSizeLimit);
    EXPECT_EQ(capture.Count("|event=metering_queue_method_size|encoded_size=10|max_encoded_size=65536|"
                            "decodedSize=1048577|max_decoded_size=1048576"),
              1u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(meter.CheckCall(kHash, 1, 10, 10, 0), hyv::rpc::kMeteringAllowed);
}

TEST(Metering, StartupPeriodDelaysRateLimitsAndCap) {
    RPCMeterConfig config = RateConfig(1, 0);
    config.set_initial_balance(100);
    config.set_cap_balance(50);
    config.set_startup_period(1.0f);
    config.set_income_per_second(0);
    Metering meter(config, 0, Services(), 0);
    EXPECT_FALSE(meter.started());
    EXPECT_FLOAT_EQ(meter.global_balance(), 100.0f);  // a start-up period lifts the cap
    RunCalls(meter, {{0, 0, 0}, {0, 0, 0}, {kSecond, 0, 0}});
    EXPECT_FLOAT_EQ(meter.global_balance(), 97.0f);
    // Past the start-up period: the rate limit applies and the balance is brought down to the cap.
    RunCalls(meter, {{kSecond + 1, 0, 0}, {kSecond + 2, 0, 2}});
    EXPECT_TRUE(meter.started());
    EXPECT_FLOAT_EQ(meter.global_balance(), 49.0f);
}

TEST(Metering, MethodBalanceRefillsFromItsIncome) {
    RPCMeterConfig config;
    config.set_initial_balance(1000);
    RPCMethodConfig* entry = AddEntry(&config);
    entry->set_service_hash(kHash);
    entry->set_method_id(1);
    entry->set_cap_balance(10);
    entry->set_income_per_second(2.0f);
    entry->set_fixed_call_cost(5);
    Metering meter(config, 0, Services(), 0);
    // 10 -> 5 -> 0, refused at 4; 2.5 s later 5 have come in.
    RunCalls(meter,
             {{0, 0, 0}, {0, 0, 0}, {0, 0, 4}, {2 * kSecond + kSecond / 2, 0, 0}, {3 * kSecond, 0, 4}});
    // Another method of the service has no entry of its own and no method balance.
    EXPECT_EQ(meter.CheckCall(kHash, 2, 0, 0, 3 * kSecond), hyv::rpc::kMeteringAllowed);
}

TEST(Metering, UnsoundFloatsCountAsAbsent) {
    const float kNan = std::numeric_limits<float>::quiet_NaN();
    const float kInf = std::numeric_limits<float>::infinity();
    for (float bad : {kNan, kInf, -kInf, -1.0f}) {
        SCOPED_TRACE(bad);
        RPCMeterConfig config;
        config.set_initial_balance(10);
        // A finite negative start-up period is a period already over (see below).
        if (!(bad < 0.0f) || std::isinf(bad)) config.set_startup_period(bad);
        RPCMethodConfig* entry = AddEntry(&config);
        entry->set_multiplier(bad);
        entry->set_variable_multiplier(bad);
        entry->set_fixed_packet_size(4);
        entry->set_fixed_call_cost(1);
        entry->set_cap_balance(100);
        entry->set_income_per_second(bad);
        Metering meter(config, 0, Services(), 0);
        EXPECT_TRUE(meter.started());  // no start-up period
        EXPECT_FALSE(meter.index().config().method(0).has_multiplier());
        // Cost 1 + 4 * 1 + 0 = 5: two calls pass, the third finds 0 and is refused.
        RunCalls(meter, {{0, 8, 0}, {0, 8, 0}, {0, 8, 5}});
        EXPECT_FLOAT_EQ(meter.global_balance(), 0.0f);
    }
}

TEST(Metering, StartupPeriodIsBounded) {
    RPCMeterConfig config = RateConfig(1, 0);
    config.set_startup_period(1e30f);
    Metering meter(config, 0, Services(), 0);
    EXPECT_FLOAT_EQ(meter.index().config().startup_period(), hyv::rpc::kMaxStartupPeriodSeconds);
    const int64_t day = int64_t{86400} * kSecond;
    // Exactly one day in, the period still runs; a second later the rate limit applies.
    RunCalls(meter, {{day, 0, 0}, {day, 0, 0}, {day + kSecond, 0, 0}, {day + kSecond, 0, 2}});
}

TEST(Metering, IndexPicksMethodThenServiceThenDefault) {
    RPCMeterConfig config;
    AddEntry(&config)->set_fixed_call_cost(10);  // default
    RPCMethodConfig* service = AddEntry(&config);
    service->set_service_hash(kHash);
    service->set_fixed_call_cost(20);
    RPCMethodConfig* service_again = AddEntry(&config);  // merged into the service's entry
    service_again->set_service_hash(kHash);
    service_again->set_fixed_packet_size(7);
    RPCMethodConfig* method = AddEntry(&config);
    method->set_service_hash(kHash);
    method->set_method_id(3);
    method->set_fixed_call_cost(30);
    RPCMethodConfig* invalid = AddEntry(&config);
    invalid->set_method_id(4);
    RPCMethodConfig* unknown_service = AddEntry(&config);
    unknown_service->set_service_hash(0x999);
    RPCMethodConfig* unknown_method = AddEntry(&config);
    unknown_method->set_service_hash(kHash);
    unknown_method->set_method_id(77);

    hyv::testing::RecordCapture capture;
    MeteringServices services = Services();
    services.write_connection = [](hyv::log::LogLine& line) { line.Field("connection", "c"); };
    hyv::rpc::RPCMetering index(config, services);
    EXPECT_EQ(index.Find(kHash, 3).fixed_call_cost(), 30u);
    EXPECT_FALSE(index.Find(kHash, 3).has_fixed_packet_size());  // levels are not combined
    EXPECT_EQ(index.Find(kHash, 1).fixed_call_cost(), 20u);
    EXPECT_EQ(index.Find(kHash, 1).fixed_packet_size(), 7u);
    EXPECT_EQ(index.Find(0x999, 1).fixed_call_cost(), 10u);
    EXPECT_EQ(capture.Count("|event=rpc_metering_config_invalid|class=rpc::RPCMetering|method=RPCMetering|"
                            "config=method_id: 4|connection=c"),
              1u);
    EXPECT_EQ(capture.Count("|event=rpc_metering_unknown_service|"), 1u);
    EXPECT_EQ(capture.Count("|event=rpc_metering_unknown_method|"), 1u);
}

// The connection manager's account of queued bytes, as it keeps it.
struct MemoryAccount {
    uint64_t limit;
    uint64_t used = 0;
    hyv::rpc::QueueMemory Bind() {
        return {[this](uint64_t bytes) {
                    if (used + bytes > limit) return false;
                    used += bytes;
                    return true;
                },
                [this](uint64_t bytes) { used -= std::min(used, bytes); }};
    }
};

struct Failure {
    uint64_t key;
    uint32_t token;
    uint32_t status;
};

class ConnectionMeteringTest : public ::testing::Test {
protected:
    static constexpr int64_t kNs = 1000;  // nanoseconds per microsecond

    ConnectionMeteringTest() : metering_(7, account_.Bind()) {}

    // Rate 1 per 10 s on method 1 (headroom 10).
    void ConfigureRate() {
        RPCMeterConfig config = RateConfig(1, 10);
        metering_.SetMeteringConfig(config, 10, Services(), 0);
    }

    ConnectionMetering::Admission Admit(uint32_t method, uint32_t token,
                                        const google::protobuf::Message& body, int64_t now_us,
                                        int64_t deadline_us = 45 * kSecond) {
        hyv::protocol::Header header;
        header.set_token(token);
        return metering_.Admit((uint64_t{kHash} << 32) | method, kHash, method, header, body,
                               deadline_us * kNs, Caller(), now_us * kNs, Fail());
    }
    ConnectionMetering::FailRequest Fail() {
        return [this](uint64_t key, const hyv::protocol::Header& header, uint32_t status) {
            failures_.push_back({key, header.token(), status});
        };
    }
    std::vector<uint32_t> SendQueued(int64_t now_us) {
        std::vector<uint32_t> sent;
        metering_.SendQueuedRequests(Caller(), now_us * kNs, [&](hyv::rpc::QueuedRequest& request) {
            sent.push_back(request.header.token());
        });
        return sent;
    }
    hyv::rpc::MeteringCaller Caller() { return {client_id_, 0}; }

    std::string client_id_;
    MemoryAccount account_{1 << 20};
    ConnectionMetering metering_;
    std::vector<Failure> failures_;
    hyv::protocol::NoData body_;
};

TEST_F(ConnectionMeteringTest, WithoutConfigurationEverythingIsSent) {
    EXPECT_FALSE(metering_.active());
    for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(Admit(1, i, body_, 0), ConnectionMetering::Admission::kSend);
}

TEST_F(ConnectionMeteringTest, QueuedRequestGoesOutWhenItsTurnComes) {
    ConfigureRate();
    using A = ConnectionMetering::Admission;
    EXPECT_EQ(Admit(1, 10, body_, 0), A::kSend);
    EXPECT_EQ(Admit(1, 11, body_, 0), A::kQueued);
    EXPECT_EQ(Admit(1, 12, body_, 0), A::kQueued);
    // Another method has its own rate and its own queue.
    EXPECT_EQ(Admit(2, 20, body_, 0), A::kSend);
    const uint64_t reserved = body_.SpaceUsedLong() + hyv::rpc::kQueuedRequestOverhead;
    EXPECT_EQ(account_.used, 2 * reserved);
    EXPECT_TRUE(SendQueued(11 * kSecond).empty());
    EXPECT_EQ(SendQueued(11 * kSecond + 200000), std::vector<uint32_t>{11});
    EXPECT_EQ(account_.used, reserved);
    EXPECT_EQ(metering_.queued_count(), 1u);
    EXPECT_TRUE(failures_.empty());
}

TEST_F(ConnectionMeteringTest, RequestBehindAQueueWaitsEvenWhenItWouldPass) {
    RPCMeterConfig config;
    config.set_initial_balance(10);
    config.set_income_per_second(1);
    AddEntry(&config)->set_fixed_call_cost(6);
    metering_.SetMeteringConfig(config, 0, Services(), 0);
    using A = ConnectionMetering::Admission;
    hyv::protocol::connection::v1::EchoRequest big;
    EXPECT_EQ(Admit(1, 1, body_, 0), A::kSend);    // 10 -> 4
    EXPECT_EQ(Admit(1, 2, body_, 0), A::kQueued);  // 4 < 6
    // At 3 s the balance (7) would let a call pass, but method 1 keeps its order.
    EXPECT_EQ(Admit(1, 3, body_, 3 * kSecond), A::kQueued);
    EXPECT_EQ(SendQueued(3 * kSecond), std::vector<uint32_t>{2});
    EXPECT_TRUE(SendQueued(3 * kSecond).empty());
    EXPECT_EQ(SendQueued(9 * kSecond), std::vector<uint32_t>{3});
}

TEST_F(ConnectionMeteringTest, RefusalsFailWithQuotaExceeded) {
    RPCMeterConfig config = RateConfig(2, 0);
    metering_.SetMeteringConfig(config, 10, Services(), 0);
    using A = ConnectionMetering::Admission;
    EXPECT_EQ(Admit(1, 1, body_, 0), A::kSend);
    EXPECT_EQ(Admit(1, 2, body_, 0), A::kSend);
    EXPECT_EQ(Admit(1, 3, body_, 0), A::kFailed);
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0].token, 3u);
    EXPECT_EQ(failures_[0].status, hyv::ERROR_RPC_QUOTA_EXCEEDED);
    EXPECT_EQ(metering_.queued_count(), 0u);
}

// A body above the default memory limit fails at once, though its method could queue and the
// queue has room for it.
TEST_F(ConnectionMeteringTest, OversizedBodyFailsAtOnce) {
    RPCMeterConfig config = RateConfig(1, 10);
    config.mutable_method(0)->set_max_encoded_size(4u << 20);
    metering_.SetMeteringConfig(config, 10, Services(), 0);
    account_.limit = 8u << 20;
    hyv::protocol::connection::v1::EchoRequest big;
    big.set_payload(std::string(hyv::rpc::kDefaultMaxPacketSize, 'x'));
    ASSERT_GT(big.SpaceUsedLong(), hyv::rpc::kDefaultMaxPacketSize);
    hyv::testing::RecordCapture capture;
    EXPECT_EQ(Admit(1, 1, big, 0), ConnectionMetering::Admission::kFailed);
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0].token, 1u);
    EXPECT_EQ(failures_[0].status, hyv::ERROR_RPC_QUOTA_EXCEEDED);
    EXPECT_EQ(capture.Count("|event=metering_queue_method_size|"), 1u);
    EXPECT_EQ(metering_.queued_count(), 0u);
    EXPECT_EQ(account_.used, 0u);
    EXPECT_EQ(Admit(1, 2, body_, 0), ConnectionMetering::Admission::kSend);  // the rate is untouched
}

TEST_F(ConnectionMeteringTest, QueueMemoryIsBodySizePlusOverhead) {
    ConfigureRate();
    using A = ConnectionMetering::Admission;
    hyv::protocol::connection::v1::EchoRequest body;
    body.set_payload(std::string(900, 'x'));
    const uint64_t size = body.SpaceUsedLong();
    ASSERT_GE(size, 900u);
    EXPECT_EQ(Admit(1, 1, body, 0), A::kSend);
    account_.limit = size + hyv::rpc::kQueuedRequestOverhead - 1;
    hyv::testing::RecordCapture capture;
    EXPECT_EQ(Admit(1, 2, body, 0), A::kFailed);
    EXPECT_EQ(capture.Count("|event=Metering queue memory limit exeeded|method=SendRequest|type=" +
                            std::to_string((uint64_t{kHash} << 32) | 1) + "|connectionId=7"),
              1u);
    account_.limit += 1;
    EXPECT_EQ(Admit(1, 3, body, 0), A::kQueued);
    EXPECT_EQ(account_.used, account_.limit);
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0].token, 2u);
    EXPECT_EQ(failures_[0].status, hyv::ERROR_RPC_QUOTA_EXCEEDED);
}

TEST_F(ConnectionMeteringTest, EachMethodQueueIsCapped) {
    ConfigureRate();
    using A = ConnectionMetering::Admission;
    EXPECT_EQ(Admit(1, 0, body_, 0), A::kSend);
    for (uint32_t i = 1; i <= hyv::rpc::kMaxQueuedRequestsPerMethod; ++i)
        ASSERT_EQ(Admit(1, i, body_, 0), A::kQueued);
    EXPECT_EQ(Admit(1, 1000, body_, 0), A::kFailed);
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0].status, hyv::ERROR_RPC_QUOTA_EXCEEDED);
    EXPECT_EQ(Admit(2, 2000, body_, 0), A::kSend);  // other methods are not held up
}

TEST_F(ConnectionMeteringTest, QueuedRequestsTimeOutAndFailOnClose) {
    ConfigureRate();
    using A = ConnectionMetering::Admission;
    EXPECT_EQ(Admit(1, 1, body_, 0), A::kSend);
    EXPECT_EQ(Admit(1, 2, body_, 0, 5 * kSecond), A::kQueued);
    EXPECT_EQ(Admit(1, 3, body_, 0, 45 * kSecond), A::kQueued);
    metering_.ExpireQueuedRequests(5 * kSecond * kNs - 1, Fail());
    EXPECT_TRUE(failures_.empty());
    metering_.ExpireQueuedRequests(5 * kSecond * kNs, Fail());
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0].token, 2u);
    EXPECT_EQ(failures_[0].status, hyv::ERROR_RPC_REQUEST_TIMED_OUT);
    EXPECT_EQ(failures_[0].key, (uint64_t{kHash} << 32) | 1);
    metering_.FailQueuedRequests(hyv::ERROR_NETWORK_MODULE_SOCKET_CLOSED, Fail());
    ASSERT_EQ(failures_.size(), 2u);
    EXPECT_EQ(failures_[1].token, 3u);
    EXPECT_EQ(failures_[1].status, hyv::ERROR_NETWORK_MODULE_SOCKET_CLOSED);
    EXPECT_EQ(metering_.queued_count(), 0u);
    EXPECT_EQ(account_.used, 0u);
}

TEST_F(ConnectionMeteringTest, DestructionReturnsQueuedBytes) {
    {
        ConnectionMetering metering(8, account_.Bind());
        RPCMeterConfig config = RateConfig(1, 10);
        metering.SetMeteringConfig(config, 10, Services(), 0);
        hyv::protocol::Header header;
        header.set_token(1);
        for (int i = 0; i < 3; ++i)
            metering.Admit(uint64_t{kHash} << 32 | 1, kHash, 1, header, body_, 0, Caller(), 0, Fail());
        EXPECT_EQ(metering.queued_count(), 2u);
        EXPECT_GT(account_.used, 0u);
    }
    EXPECT_EQ(account_.used, 0u);
}

TEST_F(ConnectionMeteringTest, ConfigurationsMergeInOrder) {
    RPCMeterConfig first;
    first.set_initial_balance(50);
    first.set_income_per_second(5);
    first.add_method()->set_fixed_call_cost(3);
    metering_.SetMeteringConfig(first, 10, Services(), 0);
    EXPECT_FLOAT_EQ(metering_.default_meter()->global_balance(), 45.0f);
    EXPECT_EQ(Admit(1, 1, body_, 0), ConnectionMetering::Admission::kSend);
    EXPECT_FLOAT_EQ(metering_.default_meter()->global_balance(), 42.0f);

    RPCMeterConfig second;
    second.set_initial_balance(20);
    second.set_startup_period(std::numeric_limits<float>::quiet_NaN());  // dropped, not merged
    RPCMethodConfig* entry = second.add_method();
    entry->set_fixed_packet_size(9);
    metering_.SetMeteringConfig(second, 0, Services(), 0);
    const RPCMeterConfig& merged = metering_.merged_config();
    EXPECT_EQ(merged.initial_balance(), 20u);
    EXPECT_EQ(merged.income_per_second(), 5u);
    EXPECT_FALSE(merged.has_startup_period());
    ASSERT_EQ(merged.method_size(), 2);  // the lists are concatenated
    // The default entry merges both: cost 3 and packet size 9. The meter restarts with fresh
    // balances and the new headroom.
    EXPECT_EQ(metering_.default_meter()->index().Find(kHash, 1).fixed_call_cost(), 3u);
    EXPECT_EQ(metering_.default_meter()->index().Find(kHash, 1).fixed_packet_size(), 9u);
    EXPECT_FLOAT_EQ(metering_.default_meter()->global_balance(), 20.0f);
}

// The default meter and a client's meter start when they are made, not at time 0: a global
// balance that an income would fill from 0 to its cap is still at its initial 10.
TEST_F(ConnectionMeteringTest, MetersStartWhenTheyAreMade) {
    RPCMeterConfig config;
    config.set_initial_balance(10);
    config.set_cap_balance(100);
    config.set_income_per_second(1);
    AddEntry(&config)->set_fixed_call_cost(11);
    const int64_t t = 1000 * kSecond;
    metering_.SetMeteringConfig(config, 0, Services(), t * kNs);
    metering_.AddMeteringEntry("other", Services(), 2 * t * kNs);
    hyv::rpc::MeteringCaller level1{client_id_, 1};
    EXPECT_EQ(metering_.CheckMetering(kHash, 1, 0, 0, "", level1, t * kNs), hyv::rpc::kMeteringGlobalBalance);
    EXPECT_EQ(metering_.CheckMetering(kHash, 1, 0, 0, "other", level1, 2 * t * kNs),
              hyv::rpc::kMeteringGlobalBalance);
}

TEST_F(ConnectionMeteringTest, PerClientMetersApplyOnlyAtLevelOne) {
    RPCMeterConfig config = RateConfig(1, 0);
    metering_.SetMeteringConfig(config, 0, Services(), 0);
    metering_.AddMeteringEntry("other", Services(), 0);
    client_id_ = "mine";
    hyv::rpc::MeteringCaller level1{client_id_, 1};
    EXPECT_EQ(metering_.CheckMetering(kHash, 1, 0, 0, "other", level1, 0), hyv::rpc::kMeteringAllowed);
    EXPECT_EQ(metering_.CheckMetering(kHash, 1, 0, 0, "other", level1, 0),
              hyv::rpc::kMeteringRateLimitNoRefill);
    // The default meter is untouched by the client's calls.
    hyv::testing::RecordCapture capture;
    EXPECT_EQ(metering_.CheckMetering(kHash, 1, 0, 0, "", level1, 0), hyv::rpc::kMeteringAllowed);
    // At level 0 the client's calls use the default meter, with a record for the stranger.
    hyv::rpc::MeteringCaller level0{client_id_, 0};
    EXPECT_EQ(metering_.CheckMetering(kHash, 1, 0, 0, "other", level0, 0),
              hyv::rpc::kMeteringRateLimitNoRefill);
    EXPECT_EQ(capture.Count("|event=client_not_registered|class=rpc::Connection|method=1|serviceHash=4660"),
              1u);
    metering_.EraseMeteringEntry("other");
    EXPECT_EQ(metering_.CheckMetering(kHash, 1, 0, 0, "other", level1, 0),
              hyv::rpc::kMeteringRateLimitNoRefill);
}

}  // namespace
