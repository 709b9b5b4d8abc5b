#pragma once

// Metering content for the handler tests: "ZpmC" containers of RPCMeterConfig messages and the
// content handles that name them.

#include <zlib.h>

#include <cstdint>
#include <string>

#include "content/Sha256.h"
#include "hyv/low/pb/client/content_handle_types.pb.h"
#include "hyv/low/pb/client/rpc_config.pb.h"

namespace hyvtest {

inline std::string Container(const std::string& payload) {
    uLongf size = compressBound(static_cast<uLong>(payload.size()));
    std::string stream(size, '\0');
    compress(reinterpret_cast<Bytef*>(stream.data()), &size, reinterpret_cast<const Bytef*>(payload.data()),
             static_cast<uLong>(payload.size()));
    stream.resize(size);
    std::string out = "ZpmC";
    out.append(4, '\0');
    const uint64_t n = payload.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return out + stream;
}

// A configuration told apart by its income per second.
inline std::string MeterContent(uint32_t marker) {
    hyv::protocol::config::RPCMeterConfig config;
    config.set_income_per_second(marker);
    auto* method = config.add_method();
    method->set_service_hash(0x5e171ea6);
    method->set_method_id(1);
    method->set_rate_limit_count(2);
    return Container(config.SerializeAsString());
}

inline std::string Sha256Of(const std::string& bytes) {
    uint8_t digest[hyv::kSha256DigestSize];
    hyv::Sha256(bytes.data(), bytes.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

// A handle naming `content` under usage "cfg" (0x00636667), fetched from urlTemplate.
inline hyv::protocol::ContentHandle HandleFor(const std::string& content, const std::string& urlTemplate) {
    hyv::protocol::ContentHandle handle;
    handle.set_region(0x00005553);  // "US"
    handle.set_usage(0x00636667);
    handle.set_hash(Sha256Of(content));
    handle.set_proto_url(urlTemplate);
    return handle;
}

}  // namespace hyvtest
