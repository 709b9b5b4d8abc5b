#pragma once

// The TLS engine's factory: initialised once with the options, it makes one filter per connection.

#include <cstdint>
#include <memory>
#include <string>

#include "cssl/Log.h"
#include "cssl/SSLFilter.h"
#include "cssl/SSLOptions.h"

namespace cssl {

// A settings block of the implementations; the SChannel implementation never reads it.
struct FactorySettings {
    uint64_t flags = 0;
    std::string texts[4];
};

class SSLFactory {
public:
    virtual ~SSLFactory() = default;
    // Once only: a second call returns false and changes nothing.
    virtual bool Initialize(const SSLOptions& options, int32_t logLevel) = 0;
    // Mode 1 (client) only; null when no filter can be made.
    virtual std::unique_ptr<SSLFilter> CreateFilter(int32_t mode) = 0;
    virtual bool IsOpenSSL() const = 0;
    virtual const FactorySettings* GetOptions() const = 0;
    virtual std::string GetName() const = 0;
    virtual void SetName(const std::string& name) = 0;
};

// Base of the implementations behind the factory.
class SSLFactoryBase {
public:
    explicit SSLFactoryBase(int32_t logLevel) : log_(std::make_shared<LogHandler>(logLevel)) {}
    virtual ~SSLFactoryBase() = default;
    virtual std::unique_ptr<SSLFilterInternal> CreateInternalFilter(int32_t mode) = 0;
    virtual bool IsOpenSSL() const { return false; }
    const FactorySettings* GetSettings() const { return &settings_; }
    std::string GetName() const { return name_; }
    void SetName(const std::string& name) { name_ = name; }
    const std::shared_ptr<LogHandler>& Log() const { return log_; }

protected:
    FactorySettings settings_;
    std::string name_;
    std::shared_ptr<LogHandler> log_;
};

struct SChannelOptions;

class SChannelFactoryImpl final : public SSLFactoryBase {
public:
    explicit SChannelFactoryImpl(int32_t logLevel);
    ~SChannelFactoryImpl() override;
    bool Init(const SSLOptions& options);
    std::unique_ptr<SSLFilterInternal> CreateInternalFilter(int32_t mode) override;
    const std::shared_ptr<SChannelOptions>& Options() const { return options_; }

private:
    std::shared_ptr<SChannelOptions> options_;
};

// The process's factory (an empty one, ready for Initialize).
std::unique_ptr<SSLFactory> CreateSSLFactory();

// The next filter id (the first is 1). Only the factory's thread touches it.
uint64_t NextFilterId();

}  // namespace cssl
