/*
 * Plays both ends of a handshake in one thread by carrying ciphertext between a client filter and
 * an in-memory server. When the filter wants to write, its output is fed to the server; otherwise
 * the server's output is queued and offered to the filter.
 */
#pragma once

// Runs a filter's handshake against an OpenSSL server over memory BIOs.

#include <vector>

#include "platform/tls/TlsTestSupport.h"
#include "ssl/Filter.h"

namespace tlstest {

inline int RunFilterHandshake(hyv::ssl::Filter& filter, MemoryServer& server) {
    std::vector<uint8_t> pending;
    for (int i = 0; i < 10000; ++i) {
        hyv::ssl::HandshakeStepResult r = filter.HandshakeStep();
        if (r == hyv::ssl::kHandshakeDone || r == hyv::ssl::kHandshakeFailed) return r;
        if (r == hyv::ssl::kHandshakeWantWrite) {
            std::vector<uint8_t> out(65536);
            size_t n = 0;
            filter.TakeEncryptedOutput(out.data(), out.size(), &n);
            server.Feed(out.data(), n);
            server.Pump();
            continue;
        }
        std::vector<uint8_t> more = server.TakeOutput();
        pending.insert(pending.end(), more.begin(), more.end());
        // The filter wants input and the server has none to give, so neither side can move on.
        if (pending.empty()) return -1;
        size_t consumed = 0;
        filter.PutEncryptedInput(pending.data(), pending.size(), &consumed);
        // The filter may take only part of the offer; the rest stays queued in order for the next
        // round.
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(consumed));
    }
    return -1;
}

}  // namespace tlstest
