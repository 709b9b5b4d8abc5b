#pragma once

// Carries a TLS filter's bytes over a plain loopback socket, the way the network connection does:
// the handshake step by step, plaintext in and out.

#include <string>
#include <vector>

#include "base/Status.h"
#include "platform/tls/TlsTestSupport.h"
#include "ssl/Filter.h"

namespace tlstest {

class FilterDriver {
public:
    FilterDriver(hyv::ssl::Filter& filter, Socket& socket, bool oneBytePieces = false)
        : filter_(filter), socket_(socket), oneByte_(oneBytePieces) {}

    // Runs the handshake to its end: kHandshakeDone or kHandshakeFailed; -1 when the peer went
    // silent or closed.
    int Handshake() {
        for (int steps = 0; steps < 100000; ++steps) {
            hyv::ssl::HandshakeStepResult r = filter_.HandshakeStep();
            if (r == hyv::ssl::kHandshakeDone || r == hyv::ssl::kHandshakeFailed) return r;
            if (r == hyv::ssl::kHandshakeWantWrite) {
                if (!Flush()) return -1;
                continue;
            }
            if (!Feed()) return -1;
        }
        return -1;
    }

    bool Flush() {
        size_t waiting = 0;
        filter_.TakeEncryptedOutput(nullptr, 0, &waiting);
        std::vector<uint8_t> out(waiting);
        size_t n = 0;
        if (waiting) filter_.TakeEncryptedOutput(out.data(), out.size(), &n);
        return n == 0 || socket_.SendAll(out.data(), n);
    }

    // Encrypts and sends all of the text; false when the filter refuses.
    bool Send(const std::string& text) {
        size_t at = 0;
        while (at < text.size()) {
            size_t n = 0;
            uint32_t status = filter_.WritePlaintext(reinterpret_cast<const uint8_t*>(text.data()) + at,
                                                     text.size() - at, &n);
            if (status != hyv::ERROR_OK) return false;
            if (!Flush()) return false;
            if (n == 0 && !Flush()) return false;
            at += n;
            if (n == 0) {
                size_t waiting = 0;
                filter_.TakeEncryptedOutput(nullptr, 0, &waiting);
                if (waiting == 0) return false;  // nothing taken and nothing to send: stuck
            }
        }
        return Flush();
    }

    // Reads until `want` plaintext bytes arrived or the filter or the peer ends; lastStatus tells.
    std::string Receive(size_t want) {
        std::string text;
        uint8_t buffer[16384];
        int idle = 0;
        while (text.size() < want) {
            size_t n = 0;
            lastStatus = filter_.ReadPlaintext(buffer, sizeof buffer, &n);
            if (lastStatus == hyv::ERROR_OK) {
                text.append(reinterpret_cast<char*>(buffer), n);
                idle = 0;
                continue;
            }
            if (lastStatus != hyv::ERROR_NETWORK_MODULE_NOT_READY_TO_READ) break;
            if (++idle > 100000 || !Feed()) break;
        }
        return text;
    }

    uint32_t lastStatus = 0;
    bool peerClosed = false;

private:
    // Puts buffered ciphertext into the filter, reading more from the socket when it took none.
    bool Feed() {
        if (!pending_.empty()) {
            size_t offer = oneByte_ ? 1 : pending_.size();
            size_t consumed = 0;
            filter_.PutEncryptedInput(pending_.data(), offer, &consumed);
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(consumed));
            if (consumed > 0) return true;
        }
        uint8_t chunk[65536];
        ssize_t n = socket_.Recv(chunk, sizeof chunk, 5000);
        if (n <= 0) {
            peerClosed = true;
            return false;
        }
        pending_.insert(pending_.end(), chunk, chunk + n);
        return true;
    }

    hyv::ssl::Filter& filter_;
    Socket& socket_;
    bool oneByte_;
    std::vector<uint8_t> pending_;
};

}  // namespace tlstest
