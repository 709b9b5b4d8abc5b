#pragma once

// The SDK's TLS filter interface. A filter turns plaintext into TLS records and back in memory; the
// network connection moves its ciphertext over the socket and drives its handshake step by step.
// Every status is an SDK status code (base/Status.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hyv::ssl {

// What HandshakeStep asks the caller to do next.
enum HandshakeStepResult : uint32_t {
    kHandshakeDone = 0,       // handshake complete: verify, then exchange data
    kHandshakeWantWrite = 4,  // ciphertext waits: take it with TakeEncryptedOutput and send it
    kHandshakeWantRead = 5,   // waiting for the peer: read a record and PutEncryptedInput it
    kHandshakeFailed = 6,     // the handshake failed; close the connection
};

// One certificate of the server's chain, the server's own first.
struct PeerCertificate {
    std::string subject;
    std::string issuer;
    std::string commonName;
    std::vector<std::string> dnsNames;  // the subject-alternative DNS names; empty without the extension
};

class Filter {
public:
    virtual ~Filter() = default;
    // Whether the filter holds an engine filter; a filter that is not valid is never used.
    virtual bool IsValid() const = 0;
    // Up to `size` plaintext bytes into `buffer`; *count receives how many. 0 with bytes,
    // ERROR_NETWORK_MODULE_NOT_READY_TO_READ (1022) with none yet, ERROR_INTERNAL (1) once the
    // filter failed or the server closed the session.
    virtual uint32_t ReadPlaintext(uint8_t* buffer, size_t size, size_t* count) = 0;
    // Encrypts up to `size` bytes; *consumed receives how many were taken (possibly fewer, 0 while
    // the outgoing buffer is full). 0, or ERROR_INTERNAL (1) once the filter failed.
    virtual uint32_t WritePlaintext(const uint8_t* data, size_t size, size_t* consumed) = 0;
    // Copies out and removes up to `size` ciphertext bytes; with a null buffer or a size of 0 only
    // reports how many wait. Always 0.
    virtual uint32_t TakeEncryptedOutput(uint8_t* buffer, size_t size, size_t* count) = 0;
    // Takes as much received ciphertext as the engine wants now (*consumed, possibly 0 while a
    // whole record or undelivered plaintext is held) and processes it. Always 0.
    virtual uint32_t PutEncryptedInput(const uint8_t* data, size_t size, size_t* consumed) = 0;
    virtual HandshakeStepResult HandshakeStep() = 0;
};

class SSLFilter : public Filter {
public:
    // Runs the chain verification (system trust) and the engine's host-name check again: 0, or
    // ERROR_NETWORK_MODULE_SSL_CERT_CHAIN_VALIDATION_FAILED (1023).
    virtual uint32_t VerifyCertificateChain() = 0;
    // The server's chain as it sent it, its own certificate first.
    virtual void GetPeerCertificates(std::vector<PeerCertificate>* out) = 0;
};

}  // namespace hyv::ssl
