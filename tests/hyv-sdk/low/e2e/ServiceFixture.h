#pragma once

// A low-level API session against the RPC test service: the service runs a scenario on loopback,
// the SDK is initialised, one connection is created with a message handler that records its
// callbacks, and the test drives it with Process while reading the service's record.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Options.h"
#include "base/Status.h"
#include "hyv/low/pb/client/connection_service.pb.h"
#include "hyv/low/pb/client/rpc_config.pb.h"
#include "hyv/low/pb/client/rpc_types.pb.h"
#include "low/LowLevelAPI.h"
#include "low/MessageHandler.h"
#include "low/rpc/ConnectionManager.h"
#include "platform/sockets.h"
#include "platform/tls/TlsTestSupport.h"
#include "ssl/SSLModule.h"

namespace lowtest {

// One event the caller's global handler saw.
struct Seen {
    uint64_t methodKey;
    uint32_t token;
    uint32_t status;
    bool isResponse;
    bool hasHandle;
};

class ServiceFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tlstest::Pki::Get();
        ASSERT_EQ(hyv::ssl::Initialize(), hyv::ERROR_OK);
    }

    ServiceFixture() = default;

    // Starts the service with `scenario` and the SDK; creates the connection and its handler.
    void Start(const std::string& scenario, hyv::low::InitializeOptions options = {}) {
        service_ = std::make_unique<tlstest::PeerProcess>(
            std::vector<std::string>{KST_SYSTEM_PYTHON, std::string(KST_PEERS_DIR) + "/rpc_service.py",
                                     "--python-dir", std::string(KST_BINARY_DIR) + "/python", "--pki",
                                     tlstest::Pki::Get().dir, "--scenario", scenario, "--lifetime", "60"});
        port_ = std::atoi(service_->ReadLine(20000).c_str());
        ASSERT_GT(port_, 0);
        options.protobufOwnership = 0;  // the test process keeps using protobuf after Shutdown
        options.meteringLevel = 1;
        options.logFunction = [this](hyv::log::Level, const std::string& text) { logLines.push_back(text); };
        ASSERT_EQ(hyv::low::Initialize(options), 1);
        initialized_ = true;
        id = hyv::low::CreateConnection(1);
        ASSERT_NE(id, 0u);
        handler = std::make_unique<hyv::MessageHandler>(
            [this] { return nextToken_++; },
            [this](const hyv::protocol::connection::v1::ConnectResponse& r) {
                connectResponses.push_back(r);
            },
            [this](const hyv::RPCStatus& s) { disconnects.push_back(s); });
        hyv::low::SetMessageHandler(id, handler.get());
    }

    void Connect() {
        const uint32_t filter = hyv::ssl::NextFilterId();
        ASSERT_TRUE(hyv::ssl::RegisterFilter(filter, hyv::ssl::GetFilterFactory().Create("localhost")));
        hyv::low::Connect(id, 100, "localhost", static_cast<uint16_t>(port_), filter);
    }

    // Connects and waits for the connect response.
    void ConnectAndWait() {
        Connect();
        ASSERT_TRUE(DriveUntil([&] { return !connectResponses.empty() || !disconnects.empty(); }));
        ASSERT_EQ(connectResponses.size(), 1u);
        ASSERT_TRUE(disconnects.empty());
    }

    ~ServiceFixture() override {
        if (initialized_) hyv::low::Shutdown();
        platform::testing::ResetSockets();
    }

    // Runs Process (the caller's handler records what reaches it) until `done` or `ms` pass.
    bool DriveUntil(const std::function<bool()>& done, int ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            for (int i = 0; i < 100 && Step(); ++i) {
            }
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }
    bool Step() {
        return hyv::low::Process(id, [this](const hyv::rpc::GlobalHandlerParams& p) {
            seen.push_back({p.methodKey, p.header->token(), p.header->status(), p.header->is_response(),
                            p.messageHandle != nullptr});
            return true;
        });
    }

    // The next record line of the service that contains every one of `parts`, or "".
    std::string Record(const std::vector<std::string>& parts, int ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            std::string line = service_->ReadLine(50);
            if (line.empty()) {
                Step();  // keep the client going while waiting
                continue;
            }
            records.push_back(line);
            bool all = true;
            for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
            if (all) return line;
        }
        return "";
    }

    hyv::rpc::Connection* Connection() { return hyv::low::GetConnectionManagerImpl()->FindConnection(id); }

    size_t LogCount(const std::string& part) const {
        size_t n = 0;
        for (const std::string& l : logLines) n += l.find(part) != std::string::npos;
        return n;
    }

    hyv::low::ConnectionId id = 0;
    std::unique_ptr<hyv::MessageHandler> handler;
    std::vector<hyv::protocol::connection::v1::ConnectResponse> connectResponses;
    std::vector<hyv::RPCStatus> disconnects;
    std::vector<Seen> seen;
    std::vector<std::string> records;
    std::vector<std::string> logLines;

private:
    std::unique_ptr<tlstest::PeerProcess> service_;
    int port_ = 0;
    bool initialized_ = false;
    uint32_t nextToken_ = 0;
};

}  // namespace lowtest
