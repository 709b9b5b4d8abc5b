/*
 * Drives a client filter against an in-process OpenSSL server with no sockets, so a test decides
 * when bytes move and in what portions. Ciphertext leaves the filter's outgoing buffer for the
 * server, while server output first joins a queue and enters the filter only as far as it has
 * room. The handshake loop alternates these two directions until the filter's callback records a
 * result, and reading plaintext keeps draining the same queue. The factory has to be initialized
 * before a client is built from it.
 */
#pragma once

// Moves bytes between an engine filter and an OpenSSL server over memory BIOs.

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "cssl/SSLFactory.h"
#include "platform/tls/TlsTestSupport.h"

namespace tlstest {

struct EngineClient {
    // If the factory gives no filter, the constructor leaves `filter` null and the other methods
    // must not be called. The callback captures `this` and can run inside Init, so the object has
    // to stay at its address while the filter lives.
    explicit EngineClient(cssl::SSLFactory& factory, const std::string& host, uint64_t buffers = 40960) {
        filter = factory.CreateFilter(cssl::kModeClient);
        if (!filter) return;
        cssl::FilterConfig config;
        config.hostName = host;
        config.outgoingBufferSize = buffers;
        config.incomingBufferSize = buffers;
        config.callback = [this](const cssl::HandshakeResult& r, std::vector<uint8_t>& bytes) {
            results.push_back(r);
            callbackBytes = bytes.size();
        };
        filter->Init(config);
    }
    // Client ciphertext to the server.
    size_t ToServer(MemoryServer& server) {
        size_t total = 0;
        while (uint64_t n = filter->GetOutgoingSize()) {
            server.Feed(filter->GetOutgoingData(), n);
            filter->ConsumeOutgoing(n);
            total += n;
        }
        return total;
    }
    // Server ciphertext into the client, `piece` bytes at a time; what the filter does not take
    // yet waits in `pending`.
    size_t ToClient(MemoryServer& server, size_t piece = SIZE_MAX) {
        std::vector<uint8_t> more = server.TakeOutput();
        pending.insert(pending.end(), more.begin(), more.end());
        return Deliver(piece);
    }
    size_t Deliver(size_t piece = SIZE_MAX) {
        size_t total = 0;
        while (!pending.empty()) {
            // The smallest of free room, piece and queued bytes wins: with 40960 wanted, piece 1
            // and 3 queued, three commits of one byte follow. Zero room leaves the rest queued for
            // a later call.
            size_t n = std::min<size_t>({static_cast<size_t>(filter->BytesWanted()), piece, pending.size()});
            if (n == 0) break;
            std::memcpy(filter->GetIncomingBuffer(), pending.data(), n);
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(n));
            filter->CommitIncoming(n);
            total += n;
        }
        return total;
    }
    // Runs the handshake with the server until the callback reports or nothing moves.
    bool Handshake(MemoryServer& server, size_t piece = SIZE_MAX) {
        for (int i = 0; i < 100000 && results.empty(); ++i) {
            size_t moved = ToServer(server);
            server.Pump();
            moved += ToClient(server, piece);
            // Only bytes the filter accepted count as moved, so a round with nothing accepted
            // either way is a stall and ends the loop without a result.
            if (moved == 0 && results.empty()) return false;
        }
        // The callback can report while the client's last flight is still in its outgoing buffer;
        // the server needs those bytes to finish its own side.
        ToServer(server);
        server.Pump();
        return !results.empty();
    }
    std::string ReadAll(size_t room = 65536) {
        std::string text;
        std::vector<uint8_t> buffer(room);
        while (true) {
            Deliver();
            uint64_t n = room;
            if (!filter->Read(buffer.data(), n) || n == 0) {
                // An empty read ends the loop unless bytes are still queued and the filter has
                // room for them; then another delivery may complete a record.
                if (pending.empty() || filter->BytesWanted() == 0) break;
                continue;
            }
            text.append(reinterpret_cast<char*>(buffer.data()), n);
        }
        return text;
    }

    std::unique_ptr<cssl::SSLFilter> filter;
    std::vector<cssl::HandshakeResult> results;
    // Starts at a value other than zero, so a later 0 shows that the callback ran with an empty
    // byte vector.
    size_t callbackBytes = 99;
    std::vector<uint8_t> pending;
};

inline std::unique_ptr<cssl::SSLFactory> MakeFactory(int32_t logLevel = 0, const char* pem = nullptr,
                                                     bool useSystemStore = true) {
    Pki::Get();
    auto factory = cssl::CreateSSLFactory();
    cssl::SSLOptions options;
    options.trustPem = pem;
    options.useSystemStore = useSystemStore;
    if (!factory->Initialize(options, logLevel)) return nullptr;
    return factory;
}

}  // namespace tlstest
