/*
 * Carries bytes over one socket of the network interface, either as they are or through a TLS
 * filter chosen at connect. Send only queues; Update, which has to be called repeatedly, hands the
 * queue to the socket, moves the handshake on by one step and then settles the status. Received
 * bytes gather in receive_, where start_ and buffered_ mark the part still held: raw record bytes
 * while a handshake runs, the application's bytes otherwise. Failures that Send, Read, ReadExact
 * or the handshake cannot continue from end in CloseWithError, which drops the held bytes.
 */
#include "network/NetworkConnection.h"

#include <algorithm>
#include <cstring>

#include "base/Log.h"
#include "base/Status.h"
#include "ssl/Filter.h"
#include "ssl/SSLModule.h"

namespace hyv::network {

namespace {

// Must not be 0: MakeRoom grows the buffer by doubling its size, which would never get anywhere
// from an empty one.
constexpr size_t kInitialReceiveBuffer = 1024;
constexpr size_t kPumpSize = 8192;
constexpr size_t kHandshakePiece = 4096;
// A fill decrypts what the filter holds or moves one socket read into it; a few rounds let one
// call deliver the plaintext of what has just arrived.
constexpr int kFillRounds = 8;

// Folds ASCII letters only and ignores the locale, so host names compare the same on every
// machine.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

}  // namespace

// A pattern starting with "*." is compared from the end backwards, and the first difference
// decides: it is a match only if the pattern has reached its star. "*.example.com" accepts
// "api.example.com", where the star meets "i", but refuses "apixexample.com", where the dot meets
// "x". Other patterns must equal the host apart from case.
bool HostNameMatches(const std::string& pattern, const std::string& host) {
    if (pattern.size() >= 2 && pattern[0] == '*' && pattern[1] == '.') {
        // Besides refusing "example.com" for "*.example.com" (11 characters against 13), this
        // keeps h from running below 0 in the loop, since h and p go down together.
        if (host.size() < pattern.size()) return false;
        size_t p = pattern.size();
        size_t h = host.size();
        while (p > 0) {
            if (Lower(pattern[p - 1]) != Lower(host[h - 1])) return pattern[p - 1] == '*';
            --p;
            --h;
        }
        return true;
    }
    return EqualsIgnoreCase(pattern, host);
}

ssl::Filter* DefaultSSLInterface::FindFilter(uint32_t filterId) { return ssl::FindFilter(filterId); }

NetworkConnection::NetworkConnection(std::unique_ptr<INetworkInterface> network,
                                     std::unique_ptr<ISSLInterface> ssl)
    : network_(std::move(network)), ssl_(std::move(ssl)), receive_(kInitialReceiveBuffer) {
    id_ = network_->CreateConnection();
}

NetworkConnection::~NetworkConnection() {
    // A socket the peer closed (status 2) is still open too: close it, or it would outlive us.
    ConnectionStatus socketStatus = network_->GetStatus(id_);
    // Either view is enough to require a close. During a TLS handshake, for example, status_ is
    // still connecting while the socket already counts as connected.
    if (status_ == kStatusConnecting || status_ == kStatusConnected || socketStatus == kStatusConnecting ||
        socketStatus == kStatusConnected || socketStatus == kStatusFailed)
        Close();
    network_->DestroyConnection(id_);
}

uint32_t NetworkConnection::GetLastError() { return network_->GetError(id_); }

// Starts a connection and returns before it is established; Update later moves the status on from
// connecting. Filter id 0 means no TLS. The filter checks come before the network call, so a
// refused filter returns its error with no connect attempted and with status_, host_ and port_ as
// they were.
uint32_t NetworkConnection::Connect(const char* host, uint16_t port, uint32_t filterId) {
    // Bytes received or queued for an earlier peer must not reach the new one or be read as its
    // data.
    start_ = 0;
    buffered_ = 0;
    pending_.clear();
    pendingBytes_ = 0;
    if (filterId == 0) {
        filter_ = nullptr;
        handshake_.reset();
    } else {
        ssl::Filter* filter = ssl_->FindFilter(filterId);
        if (!filter) {
            HYV_LOG(log::GetDefaultChannel(), log::Level::kError)
                .Field("event", "cannot_find_SSLFilter")
                .Field("method", "Connect")
                .Field("filterId", filterId);
            return ERROR_INVALID_ARGS;
        }
        // The certificate checks need the TLS filter's face: a filter of another kind is refused
        // here rather than used as one.
        if (dynamic_cast<ssl::SSLFilter*>(filter) == nullptr) {
            HYV_LOG(log::GetDefaultChannel(), log::Level::kError)
                .Field("event", "filter_is_not_an_SSLFilter")
                .Field("method", "Connect")
                .Field("filterId", filterId);
            return ERROR_INVALID_ARGS;
        }
        uint32_t requirements = ssl_->CheckSSLRequirements();
        if (requirements != 0) {
            HYV_LOG(log::GetDefaultChannel(), log::Level::kError)
                .Field("event", "check_ssl_requirements_failed")
                .Field("method", "Connect")
                .Field("error", requirements);
            return requirements;
        }
        filter_ = filter;
        // A new record for each connect, so that no state or half-read header of an earlier
        // handshake carries over.
        handshake_ = std::make_shared<ssl::SSLHandshakeData>();
    }
    uint32_t result = network_->Connect(id_, host, port);
    // CheckCertificate compares the certificate's names with this host, so it has to stay set
    // until the handshake is done.
    host_ = host ? host : "";
    port_ = port;
    status_ = kStatusConnecting;
    return result;
}

uint32_t NetworkConnection::Close() { return CloseWithError(ERROR_OK); }

// Closes the socket, stores the status where GetLastError reads it and returns that same status,
// so callers can close and report in one statement. Received bytes not yet read are lost. status_
// is taken from the network interface after the close instead of being assumed.
uint32_t NetworkConnection::CloseWithError(uint32_t status) {
    network_->Close(id_);
    network_->SetError(id_, status);
    host_.clear();
    port_ = 0;
    start_ = 0;
    buffered_ = 0;
    status_ = network_->GetStatus(id_);
    return status;
}

void NetworkConnection::Queue(std::vector<uint8_t> bytes) {
    pendingBytes_ += bytes.size();
    pending_.push_back(SendBuffer{std::move(bytes), 0});
}

// Accepts all of the bytes or closes the connection; only a socket that is not connected gives an
// error without a close. ERROR_OK means queued, not sent: the bytes leave in a later Update. In
// the limit check the first comparison guards the subtraction in the second, because record
// overhead can push pendingBytes_ past the limit and the unsigned difference would then wrap.
uint32_t NetworkConnection::Send(const uint8_t* data, size_t length) {
    if (network_->GetStatus(id_) != kStatusConnected) return ERROR_INTERNAL;
    // Checked before the filter sees the bytes: refused plaintext must not advance the TLS
    // session. (The records then add a few bytes per 16 KiB to what waits.)
    if (pendingBytes_ > kMaxPendingSendBytes || length > kMaxPendingSendBytes - pendingBytes_) {
        HYV_LOG(log::GetDefaultChannel(), log::Level::kError)
            .Field("event", "send_queue_full")
            .Field("method", "Send")
            .Field("remote_host", host_)
            .Field("pending", pendingBytes_)
            .Field("length", length)
            .Field("limit", kMaxPendingSendBytes)
            .Field("error", ERROR_RPC_NO_BUFFER_SPACE);
        return CloseWithError(ERROR_RPC_NO_BUFFER_SPACE);
    }
    if (!filter_) {
        Queue(std::vector<uint8_t>(data, data + length));
        return ERROR_OK;
    }
    // The records of one call gather here and are queued together after the whole input has gone
    // through the filter. For 20000 bytes the reservation is 20000 + 2 * 64 = 20128.
    SendBuffer out;
    // Room for the records' headers and trailers, so that the collection grows once.
    out.data.reserve(length + (length / 16384 + 1) * 64);
    uint32_t result = ERROR_OK;
    size_t done = 0;
    while (done < length) {
        size_t consumed = 0;
        result = filter_->WritePlaintext(data + done, length - done, &consumed);
        if (result != ERROR_OK) break;
        size_t waiting = 0;
        // The call with a null buffer only asks how much is waiting; the second call then takes
        // exactly that amount. Draining in every round gives the filter room for the next piece of
        // plaintext.
        result = filter_->TakeEncryptedOutput(nullptr, 0, &waiting);
        if (result != ERROR_OK) break;
        if (waiting > 0) {
            size_t at = out.data.size();
            out.data.resize(at + waiting);
            size_t taken = 0;
            result = filter_->TakeEncryptedOutput(out.data.data() + at, waiting, &taken);
            if (result != ERROR_OK) break;
            if (taken != waiting) {
                result = ERROR_INTERNAL;
                break;
            }
        }
        // A filter that takes nothing while its output is drained would never take anything.
        if (consumed == 0) {
            result = ERROR_INTERNAL;
            break;
        }
        done += consumed;
    }
    // Some plaintext may already have advanced the TLS session, and its records are now dropped.
    // The peer could not decrypt what follows such a gap, so the connection cannot go on.
    if (result != ERROR_OK) return CloseWithError(result);
    if (!out.data.empty()) Queue(std::move(out.data));
    return ERROR_OK;
}

// Makes sure that a request for n bytes, counting those already held, fits behind start_. Held
// bytes move to the front when the space behind them is less than n or less than half the buffer:
// with size 1024, start_ 600 and 100 bytes held, 324 are free, so they move. The size doubles
// until it covers n, so 3000 turns 1024 into 4096. Pointers into receive_ do not survive this
// call.
[[gnu::hot]] void NetworkConnection::MakeRoom(size_t n) {
    if (buffered_ == 0) start_ = 0;
    size_t free = receive_.size() - start_ - buffered_;
    // Keep the free space behind the held bytes worth reading into.
    if (start_ > 0 && (free < n || free < receive_.size() / 2)) {
        std::memmove(receive_.data(), receive_.data() + start_, buffered_);
        start_ = 0;
    }
    size_t size = receive_.size();
    while (size < n) size *= 2;
    if (size < start_ + n) {
        std::memmove(receive_.data(), receive_.data() + start_, buffered_);
        start_ = 0;
    }
    if (size != receive_.size()) receive_.resize(size);
}

// Needs n to be at most buffered_; the callers check that first. Going back to offset 0 once the
// buffer is empty saves MakeRoom a move.
void NetworkConnection::TakeOut(uint8_t* out, size_t n) {
    std::memcpy(out, receive_.data() + start_, n);
    start_ += n;
    buffered_ -= n;
    if (buffered_ == 0) start_ = 0;
}

// Moves at most one socket read of kPumpSize bytes into the filter, which must be set. Nothing
// received is not an error here; Fill decides whether to try again.
[[gnu::hot]] uint32_t NetworkConnection::PumpCiphertext() {
    uint8_t chunk[kPumpSize];
    size_t got = 0;
    uint32_t r = network_->Recv(id_, chunk, sizeof chunk, &got);
    if (r != ERROR_OK) return r;
    if (got == 0) return ERROR_OK;
    size_t consumed = 0;
    r = filter_->PutEncryptedInput(chunk, got, &consumed);
    if (r != ERROR_OK) return r;
    // Ciphertext the filter left over has no place to be kept, and losing it would break the
    // record stream, so a partial take counts as a failure.
    return consumed < got ? ERROR_INTERNAL : ERROR_OK;
}

// Tries to bring the held bytes up to n, but ERROR_OK does not promise that many: callers must
// look at buffered_. With a filter it takes as much plaintext as the buffer has room for, possibly
// more than n. Without one it asks the socket only for the n - buffered_ bytes still missing.
[[gnu::hot]] uint32_t NetworkConnection::Fill(size_t n) {
    MakeRoom(n);
    if (filter_) {
        for (int round = 0; round < kFillRounds; ++round) {
            size_t end = start_ + buffered_;
            size_t count = 0;
            uint32_t r = filter_->ReadPlaintext(receive_.data() + end, receive_.size() - end, &count);
            if (r == ERROR_OK) {
                buffered_ += count;
                return ERROR_OK;
            }
            // Only "nothing decrypted yet" means more ciphertext is needed; a failed filter or a
            // session the server closed ends the connection instead of waiting for ever.
            if (r != ERROR_NETWORK_MODULE_NOT_READY_TO_READ) return r;
            // What is held already covers the request: the socket can wait for the next call.
            if (buffered_ >= n) return r;
            r = PumpCiphertext();
            if (r != ERROR_OK) return r;
        }
        // Ciphertext pumped in the last round has not been decrypted yet; it stays in the filter
        // and the next call starts by reading it.
        return ERROR_NETWORK_MODULE_NOT_READY_TO_READ;
    }
    if (buffered_ < n) {
        size_t end = start_ + buffered_;
        size_t got = 0;
        uint32_t r = network_->Recv(id_, receive_.data() + end, n - buffered_, &got);
        if (r != ERROR_OK) return r;
        buffered_ += got;
    }
    return ERROR_OK;
}

// Returns what is there, up to length, and reports the number in count. Held bytes are delivered
// even when Fill has just failed; the connection is closed for a failure only when nothing is
// held, so data that arrived before it is not lost.
[[gnu::hot]] uint32_t NetworkConnection::Read(uint8_t* buffer, size_t length, size_t* count) {
    if (count) *count = 0;
    uint32_t r = Fill(length);
    if (buffered_ > 0) {
        size_t n = std::min(length, buffered_);
        TakeOut(buffer, n);
        if (count) *count = n;
        return ERROR_OK;
    }
    if (r == ERROR_OK || r == ERROR_NETWORK_MODULE_NOT_READY_TO_READ) return r;
    return CloseWithError(r);
}

// All or nothing: buffer is written only when length bytes are held. With 6 bytes held and 10
// wanted, an arrival of 3 leaves 9 held and returns not ready, and the caller repeats the call
// later. A real failure with too few bytes held closes the connection and drops them.
uint32_t NetworkConnection::ReadExact(uint8_t* buffer, size_t length) {
    uint32_t r = ERROR_OK;
    if (buffered_ < length) r = Fill(length);
    if (buffered_ >= length) {
        TakeOut(buffer, length);
        return ERROR_OK;
    }
    if (r == ERROR_OK || r == ERROR_NETWORK_MODULE_NOT_READY_TO_READ)
        return ERROR_NETWORK_MODULE_NOT_READY_TO_READ;
    return CloseWithError(r);
}

// Reads exactly n bytes from the socket past the filter, for the handshake records. It never asks
// for more than is missing, so bytes of the following record stay in the socket. A partial read
// stays in receive_, and the caller must repeat the call with the same n.
uint32_t NetworkConnection::RawRead(uint8_t* out, size_t n) {
    if (buffered_ < n) {
        MakeRoom(n);
        size_t end = start_ + buffered_;
        size_t got = 0;
        uint32_t r = network_->Recv(id_, receive_.data() + end, n - buffered_, &got);
        if (r != ERROR_OK) return r;
        buffered_ += got;
        if (buffered_ < n) return ERROR_NETWORK_MODULE_NOT_READY_TO_READ;
    }
    TakeOut(out, n);
    return ERROR_OK;
}

// The order matters: the queue goes out first, then the handshake moves, then the status is
// settled, so a handshake that finishes here makes the connection connected in the same call.
// Records the handshake queues wait for the next call.
[[gnu::hot]] void NetworkConnection::Update() {
    network_->Update(id_);
    while (!pending_.empty()) {
        SendBuffer& b = pending_.front();
        size_t sent = 0;
        uint32_t r = network_->Send(id_, b.data.data() + b.offset, b.data.size() - b.offset, &sent);
        if (r != ERROR_OK) {
            // The rest of the buffer stays at the head of the queue, which keeps the byte order.
            // If 300 of 1000 bytes went out, the next Update offers the remaining 700 from offset
            // 300.
            b.offset += sent;
            pendingBytes_ -= sent;
            break;
        }
        pendingBytes_ -= b.data.size() - b.offset;
        pending_.pop_front();
    }
    AdvanceHandshake();
    if (status_ == kStatusConnecting) {
        ConnectionStatus s = network_->GetStatus(id_);
        if (s == kStatusConnected) {
            // An established socket is not enough with a filter: status_ stays connecting until
            // the handshake, certificate check included, is done.
            if (!filter_ || (handshake_ && handshake_->state == ssl::SSLHandshakeData::kDone))
                status_ = kStatusConnected;
        } else {
            status_ = s;
        }
    }
}

// Performs at most one state's work per call and never waits. The filter's step result selects
// what happens: 4 queues its output, 5 goes on to read one record from the peer, 0 checks the
// certificate and finishes, and 1 to 3, 6 and 7 close the connection. After a record has been fed
// in, the state returns to kStep.
[[gnu::hot]] void NetworkConnection::AdvanceHandshake() {
    if (!filter_ || !handshake_ || handshake_->state == ssl::SSLHandshakeData::kDone) return;
    if (network_->GetStatus(id_) != kStatusConnected) return;
    ssl::SSLHandshakeData& h = *handshake_;
    switch (h.state) {
        case ssl::SSLHandshakeData::kStep: {
            uint32_t step = static_cast<uint32_t>(filter_->HandshakeStep());
            if (step == 4) {
                size_t waiting = 0;
                uint32_t r = filter_->TakeEncryptedOutput(nullptr, 0, &waiting);
                if (r != ERROR_OK) {
                    CloseWithError(r);
                    return;
                }
                // Queues at most kHandshakePiece bytes per call: with 10000 waiting, 4096 are
                // taken and 5904 stay in the filter.
                size_t want = std::min(waiting, kHandshakePiece);
                std::vector<uint8_t> piece(want);
                size_t taken = 0;
                r = filter_->TakeEncryptedOutput(piece.data(), want, &taken);
                if (r != ERROR_OK) {
                    CloseWithError(r);
                    return;
                }
                if (taken != want) {
                    CloseWithError(ERROR_INTERNAL);
                    return;
                }
                if (!piece.empty()) Queue(std::move(piece));
            } else if (step == 5) {
                h.state = ssl::SSLHandshakeData::kReadHeader;
            } else if (step == 0) {
                uint32_t r = CheckCertificate();
                if (r == ERROR_OK) {
                    h.state = ssl::SSLHandshakeData::kDone;
                } else {
                    CloseWithError(r);
                }
            } else if (step >= 1 && step <= 3) {
                CloseWithError(ERROR_INTERNAL);
            } else if (step == 6 || step == 7) {
                CloseWithError(ERROR_DENIED);
            }
            return;
        }
        case ssl::SSLHandshakeData::kReadHeader:
            // Until all five bytes are there the state does not change, and the next Update
            // continues with what RawRead has kept.
            if (RawRead(h.header, sizeof h.header) == ERROR_OK) {
                // The last two header bytes are the body length, high byte first: 0x02 and 0x10
                // give 528, so the whole record is 533 bytes. The type limits a body to 65535
                // bytes.
                h.bodyLength = static_cast<uint16_t>((h.header[3] << 8) | h.header[4]);
                h.state = ssl::SSLHandshakeData::kReadBody;
            }
            return;
        case ssl::SSLHandshakeData::kReadBody: {
            // This state can be entered several times for one record; resizing to the same length
            // again is harmless. The header goes in front only once the body is complete, because
            // the filter needs the record in one piece. An empty body skips the read.
            record_.resize(5 + size_t{h.bodyLength});
            if (h.bodyLength > 0 && RawRead(record_.data() + 5, h.bodyLength) != ERROR_OK) return;
            std::memcpy(record_.data(), h.header, 5);
            size_t consumed = 0;
            uint32_t r = filter_->PutEncryptedInput(record_.data(), record_.size(), &consumed);
            if (r != ERROR_OK) {
                CloseWithError(r);
            } else if (consumed < record_.size()) {
                CloseWithError(ERROR_INTERNAL);
            } else {
                h.state = ssl::SSLHandshakeData::kStep;
            }
            return;
        }
        default:
            return;
    }
}

// Decides whether the peer is the host given to Connect. The chain is verified first, as the names
// mean nothing without it. Then one match is enough, tried in this order: a DNS name against the
// host, the common name against the peer's address, the common name against the host. Any result
// but ERROR_OK makes the handshake close the connection.
uint32_t NetworkConnection::CheckCertificate() {
    auto* filter = dynamic_cast<ssl::SSLFilter*>(filter_);
    if (filter == nullptr) return ERROR_NETWORK_MODULE_SSL_CERT_CHAIN_VALIDATION_FAILED;
    uint32_t r = filter->VerifyCertificateChain();
    if (r != ERROR_OK) return r;
    std::vector<ssl::PeerCertificate> certificates;
    filter->GetPeerCertificates(&certificates);
    if (certificates.empty()) {
        HYV_LOG(log::GetDefaultChannel(), log::Level::kDebug)
            .Field("event", "no_peer_certificate_for_ssl_connection")
            .Field("remote_host", host_);
        return ERROR_NETWORK_MODULE_NO_SSL_CERTIFICATE_FOR_PEER;
    }
    // The names are taken from the first certificate alone; the others matter only to the chain
    // check.
    const ssl::PeerCertificate& leaf = certificates.front();
    if (leaf.commonName.empty()) {
        HYV_LOG(log::GetDefaultChannel(), log::Level::kDebug)
            .Field("event", "no_ssl_common_name_for_certificate")
            .Field("remote_host", host_);
        return ERROR_NETWORK_MODULE_NO_SSL_COMMON_NAME_FOR_CERTIFICATE;
    }
    for (const std::string& name : leaf.dnsNames)
        if (HostNameMatches(name, host_)) return ERROR_OK;
    char peer[256] = {};
    if (!network_->GetPeerAddress(id_, peer, sizeof peer)) {
        HYV_LOG(log::GetDefaultChannel(), log::Level::kDebug)
            .Field("event", "failed_to_get_remote_endpoint_addres")
            .Field("common_name", leaf.commonName)
            .Field("remote_host", host_);
        return ERROR_INTERNAL;
    }
    // The address must match the common name exactly, with no wildcard or case folding, unlike the
    // host comparison that follows.
    if (leaf.commonName == peer) return ERROR_OK;
    if (HostNameMatches(leaf.commonName, host_)) return ERROR_OK;
    HYV_LOG(log::GetDefaultChannel(), log::Level::kDebug)
        .Field("event", "ssl_common_name_check_mismatch")
        .Field("common_name", leaf.commonName)
        .Field("remote_host", host_)
        .Field("remote_ip", peer);
    return ERROR_NETWORK_MODULE_SSL_COMMON_NAME_DOES_NOT_MATCH_REMOTE_ENDPOINT;
}

}  // namespace hyv::network
