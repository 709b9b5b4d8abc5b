#pragma once

// The fault-injecting proxy (fault_proxy.py) as a child process in front of a loopback server:
// its port, and its event lines ("connection 1", "reset down at 100", "closed 1 up=... down=...").

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/tls/TlsTestSupport.h"

namespace peers {

struct FaultProxy {
    FaultProxy(int targetPort, std::vector<std::string> faults)
        : process([&] {
              std::vector<std::string> argv{KST_SYSTEM_PYTHON, std::string(KST_PEERS_DIR) + "/fault_proxy.py",
                                            "--target", std::to_string(targetPort)};
              argv.insert(argv.end(), faults.begin(), faults.end());
              return argv;
          }()) {
        port = std::atoi(process.ReadLine().c_str());
    }
    // The value of `key=` in the "closed" line of connection `number` (read up to it), or -1.
    long ClosedField(const std::string& key, int number = 1) {
        if (closedLine.empty()) closedLine = process.ReadLineStartingWith("closed " + std::to_string(number) + " ");
        size_t at = closedLine.find(" " + key + "=");
        return at == std::string::npos ? -1 : std::atol(closedLine.c_str() + at + key.size() + 2);
    }
    tlstest::PeerProcess process;
    int port = 0;
    std::string closedLine;
};

}  // namespace peers
