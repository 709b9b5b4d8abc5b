// The scripted RPC test service (tests/peers/rpc_service.py) for the
// companion's tests: started on loopback with the test PKI and a scenario,
// its record written to a file, and the frames it received read back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/tls/TlsTestSupport.h"

namespace kst_test {

// Starts the service; `port` is 0 when it did not start. It serves
// `connections` connections, for `lifetime` seconds at the most.
inline std::unique_ptr<tlstest::PeerProcess> StartRpcService(const std::string& scenario,
                                                             const std::string& record, int& port,
                                                             int connections = 1, int lifetime = 60) {
    auto service = std::make_unique<tlstest::PeerProcess>(std::vector<std::string>{
        KST_SYSTEM_PYTHON, std::string(KST_PEERS_DIR) + "/rpc_service.py", "--python-dir",
        std::string(KST_BINARY_DIR) + "/python", "--pki", tlstest::Pki::Get().dir, "--scenario",
        scenario.empty() ? "{}" : scenario, "--record", record, "--connections", std::to_string(connections),
        "--lifetime", std::to_string(lifetime)});
    port = std::atoi(service->ReadLine(20000).c_str());
    return service;
}

// The record lines of the frames the service received for a method
// ("Service.Method").
inline std::vector<std::string> ReceivedFrames(const std::string& record, const std::string& method) {
    std::vector<std::string> frames;
    for (const std::string& line : SplitLines(ReadFile(record))) {
        if (line.find("\"event\": \"frame\"") != std::string::npos &&
            line.find("\"dir\": \"in\"") != std::string::npos &&
            line.find("\"name\": \"" + method + "\"") != std::string::npos) {
            frames.push_back(line);
        }
    }
    return frames;
}

}  // namespace kst_test
