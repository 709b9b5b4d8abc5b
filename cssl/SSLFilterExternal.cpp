/*
 * Lends the two byte buffers to the inner filter and keeps the books on them. Calls that move data
 * or the handshake work alike: a view is made over the unread and free parts, one or more inner
 * calls advance its counters, and ApplyView adds these to the offsets once. The handshake moves on
 * from Init, from committed ciphertext, from Renegotiate, and inside Read when the server asks for
 * it.
 */
#include <algorithm>
#include <cstring>

#include "cssl/SSLFilter.h"

namespace cssl {

SSLFilterExternal::SSLFilterExternal(std::unique_ptr<SSLFilterInternal> inner, ClockFunction clock)
    : inner_(std::move(inner)), clock_(clock) {}

SSLFilterExternal::~SSLFilterExternal() = default;

bool SSLFilterExternal::Init(const FilterConfig& config) {
    host_ = config.hostName;
    callback_ = config.callback;
    // Both buffers are allocated once, at their final size.
    outgoing_.assign(config.outgoingBufferSize, 0);
    incoming_.assign(config.incomingBufferSize, 0);
    used_ = sent_ = filled_ = consumed_ = 0;
    RunHandshake();
    return true;
}

// With 300 of 1000 outgoing bytes used, the view starts at offset 300 and has 700 free. Its
// pointers go stale once a buffer is compacted, so no view may be used after its ApplyView.
BufferView SSLFilterExternal::MakeView() {
    BufferView v;
    v.incoming = incoming_.data() + consumed_;
    v.incomingAvailable = filled_ - consumed_;
    v.outgoing = outgoing_.data() + used_;
    v.outgoingFree = outgoing_.size() - used_;
    return v;
}

// Call once per view, because the counters are added to the offsets. With 100 bytes filled, 60
// consumed and no plaintext pending, the last 40 move to the front and filled_ becomes 40.
void SSLFilterExternal::ApplyView(const BufferView& view) {
    consumed_ += view.consumed;
    used_ += view.produced;
    if (!inner_->HasPendingPlaintext() && consumed_ > 0) {
        // Decrypted bytes live in the incoming buffer until read, so only then may it move.
        uint64_t rest = filled_ - consumed_;
        if (rest) std::memmove(incoming_.data(), incoming_.data() + consumed_, rest);
        filled_ = rest;
        consumed_ = 0;
    }
}

SSLFilterExternal::StepResult SSLFilterExternal::StepHandshake(BufferView& view) {
    // Runs until the engine waits for bytes, has produced all it can, has finished or has failed;
    // a handshake that completes here is verified here.
    while (true) {
        uint32_t state = inner_->GetState();
        if (state == kInnerConnected) {
            LogFilterMessage(inner_->Log(), inner_->GetId(), 1, "Finished SSL Handshake");
            return {true, VerifyCertificateWithSharedStore()};
        }
        if (state == kInnerFailed) return {true, kStatusHandshakeFailed};
        uint64_t consumed = view.consumed;
        uint64_t produced = view.produced;
        int32_t result = inner_->Handshake(view);
        bool moved = view.consumed != consumed || view.produced != produced;
        // A step that moved bytes may have made another one possible, so the loop goes on. A
        // connected result loops too, which leaves the verification to the state check above.
        if (moved || result == kHandshakeConnected) continue;
        if (result == kHandshakeFailed) return {true, kStatusHandshakeFailed};
        return {false, kStatusOk};
    }
}

void SSLFilterExternal::RunHandshake() {
    BufferView view = MakeView();
    StepResult step = StepHandshake(view);
    // The offsets are settled before the callback runs, so a callback that uses this filter finds
    // consistent buffers.
    ApplyView(view);
    if (step.done && callback_) {
        HandshakeCallback callback = callback_;  // the callback may replace or destroy ours
        std::vector<uint8_t> bytes;
        callback(HandshakeResult{step.status < 3, step.status}, bytes);
    }
}

bool SSLFilterExternal::Write(const uint8_t* plaintext, uint64_t& length) {
    uint64_t offered = length;
    length = 0;
    uint32_t state = inner_->GetState();
    if (state == kInnerFailed) return false;
    // True with length 0 means nothing was taken yet; the caller has to offer the same bytes again
    // later.
    if (state == kInnerHandshaking) return true;
    BufferView view = MakeView();
    uint64_t taken = 0;
    while (taken < offered) {
        uint64_t n = offered - taken;
        // n goes in as the bytes left and comes back as the bytes taken. A refusal or a zero ends
        // the loop, and what was taken before it is still reported.
        if (!inner_->Encrypt(view, plaintext + taken, n) || n == 0) break;
        taken += n;
    }
    ApplyView(view);
    length = taken;
    return true;
}

[[gnu::hot]] bool SSLFilterExternal::Read(uint8_t* output, uint64_t& length) {
    uint64_t room = length;
    length = 0;
    uint32_t state = inner_->GetState();
    if (state == kInnerFailed) return false;
    if (state == kInnerHandshaking) return true;
    BufferView view = MakeView();
    uint64_t delivered = 0;
    while (delivered < room) {
        uint64_t n = room - delivered;
        if (!inner_->Decrypt(view, output + delivered, n)) {
            if (inner_->GetState() == kInnerHandshaking)
                StepHandshake(view);  // the server asked to renegotiate
            break;
        }
        delivered += n;
    }
    ApplyView(view);
    length = delivered;
    return true;
}

uint64_t SSLFilterExternal::GetOutgoingSize() const {
    if (inner_->GetState() == kInnerFailed) return 0;
    return used_ - sent_;
}

void SSLFilterExternal::ConsumeOutgoing(uint64_t count) {
    sent_ += std::min(count, used_ - sent_);
    uint64_t rest = used_ - sent_;
    // With 500 bytes pending and 200 consumed, the other 300 move to the front and leave more room
    // for Encrypt. A pointer from GetOutgoingData must be fetched again afterwards.
    if (rest && sent_) std::memmove(outgoing_.data(), outgoing_.data() + sent_, rest);
    used_ = rest;
    sent_ = 0;
}

uint64_t SSLFilterExternal::BytesWanted() const {
    return inner_->BytesWanted(incoming_.data() + consumed_, filled_ - consumed_, incoming_.size() - filled_);
}

void SSLFilterExternal::CommitIncoming(uint64_t count) {
    filled_ += std::min<uint64_t>(count, incoming_.size() - filled_);
    // Once connected, the bytes wait in the buffer until Read decrypts them.
    if (inner_->GetState() == kInnerHandshaking) RunHandshake();
}

bool SSLFilterExternal::Renegotiate() {
    bool agreed = inner_->StartRenegotiation();
    if (agreed) RunHandshake();
    return agreed;
}

VerificationTime SSLFilterExternal::Now() const {
    if (clock_) return clock_();
    return std::nullopt;
}

Status SSLFilterExternal::VerifySequence(bool sharedStore, const char* pem, bool useSystemStore) {
    if (inner_->GetMode() == kModeServer) return kStatusOk;
    VerificationTime time = Now();
    bool chain = sharedStore ? inner_->VerifyWithSharedStore(time)
                             : inner_->VerifyWithGivenPem(time, pem, useSystemStore);
    // The chain comes first, so an untrusted one is reported even when the host name does not
    // match either.
    if (!chain) return kStatusChainNotTrusted;
    // A client that names no host has nothing its server's certificate could be matched with:
    // that never counts as a match.
    if (host_.empty()) return kStatusHostNameMismatch;
    std::vector<CertificateInfo> peer = inner_->GetPeerCertificateChain();
    return CheckHostName(inner_->Log(), inner_->GetId(), peer, host_) ? kStatusOk : kStatusHostNameMismatch;
}

Status SSLFilterExternal::VerifyCertificate(const char* pem, bool useSystemStore) {
    return VerifySequence(false, pem, useSystemStore);
}

Status SSLFilterExternal::VerifyCertificateWithSharedStore() { return VerifySequence(true, nullptr, false); }

}  // namespace cssl
