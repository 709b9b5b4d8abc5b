/*
 * Forwards socket calls to the free functions of the network module and TLS filter lookups to a
 * registry, both through abstract classes. A connection is known here by its 64-bit id alone:
 * CreateConnection hands it out, later calls pass it back and DestroyConnection ends it. The
 * default socket class keeps no state, so its instances all work on one table, and Initialize has
 * to run before CreateConnection for the id to be found. Connect only starts the work; repeated
 * Update calls carry it on while GetStatus tells how far it is.
 */
#pragma once

// The socket layer behind an interface (so that a connection can be given a fake), and the lookup
// of TLS filters by id.

#include <cstddef>
#include <cstdint>

#include "network/NetworkModule.h"

namespace hyv::ssl {
class Filter;
}

namespace hyv::network {

class INetworkInterface {
public:
    // A connection owns its layer through a pointer to this base, so deleting it needs the virtual
    // destructor.
    virtual ~INetworkInterface() = default;
    virtual void Initialize() = 0;
    virtual void Shutdown() = 0;
    virtual uint64_t CreateConnection() = 0;
    virtual void DestroyConnection(uint64_t id) = 0;
    virtual ConnectionStatus GetStatus(uint64_t id) = 0;
    virtual uint32_t GetError(uint64_t id) = 0;
    virtual void SetError(uint64_t id, uint32_t status) = 0;
    virtual uint32_t Connect(uint64_t id, const char* host, uint16_t port) = 0;
    virtual uint32_t Close(uint64_t id) = 0;
    // In the default layer a partial write returns an error and still sets *sent, so advance by
    // the count before acting on the result.
    virtual uint32_t Send(uint64_t id, const uint8_t* data, size_t length, size_t* sent) = 0;
    virtual uint32_t Recv(uint64_t id, uint8_t* buffer, size_t length, size_t* received) = 0;
    virtual void Update(uint64_t id) = 0;
    virtual bool GetPeerAddress(uint64_t id, char* buffer, int size) = 0;
    virtual bool IsReadable(uint64_t id) = 0;
    virtual int32_t GetSocketError(uint64_t id) = 0;
};

// The process-wide socket layer of NetworkModule.h.
class DefaultNetworkInterface : public INetworkInterface {
public:
    // The network:: prefix is needed: the bare name would find this member and call itself without
    // end.
    void Initialize() override { network::Initialize(); }
    void Shutdown() override { network::Shutdown(); }
    uint64_t CreateConnection() override { return network::CreateConnection(); }
    void DestroyConnection(uint64_t id) override { network::DestroyConnection(id); }
    ConnectionStatus GetStatus(uint64_t id) override { return network::GetStatus(id); }
    uint32_t GetError(uint64_t id) override { return network::GetError(id); }
    void SetError(uint64_t id, uint32_t status) override { network::SetError(id, status); }
    uint32_t Connect(uint64_t id, const char* host, uint16_t port) override {
        return network::Connect(id, host, port);
    }
    uint32_t Close(uint64_t id) override { return network::Close(id); }
    uint32_t Send(uint64_t id, const uint8_t* data, size_t length, size_t* sent) override {
        return network::Send(id, data, length, sent);
    }
    uint32_t Recv(uint64_t id, uint8_t* buffer, size_t length, size_t* received) override {
        return network::Recv(id, buffer, length, received);
    }
    // Also drops the cached readability answer, so a pass calls this before it reads.
    void Update(uint64_t id) override { network::UpdateConnectionState(id); }
    bool GetPeerAddress(uint64_t id, char* buffer, int size) override {
        return network::GetPeerAddress(id, buffer, size);
    }
    bool IsReadable(uint64_t id) override { return network::IsReadable(id); }
    int32_t GetSocketError(uint64_t id) override { return network::GetSocketError(id); }
};

class ISSLInterface {
public:
    virtual ~ISSLInterface() = default;
    // The filter registered under the id (not owned), or null.
    virtual ssl::Filter* FindFilter(uint32_t filterId) = 0;
    // 0 when the TLS requirements are met.
    virtual uint32_t CheckSSLRequirements() = 0;
};

// The TLS module's registry (ssl/SSLModule.h).
class DefaultSSLInterface : public ISSLInterface {
public:
    ssl::Filter* FindFilter(uint32_t filterId) override;
    // The default never holds up a TLS connect on this check.
    uint32_t CheckSSLRequirements() override { return 0; }
};

}  // namespace hyv::network
