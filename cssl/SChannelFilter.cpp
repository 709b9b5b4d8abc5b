/*
 * Runs the client side of a TLS connection through the security package's function table, working
 * directly in the caller's buffers. Handshake is called repeatedly until the state is connected;
 * Encrypt and Decrypt do nothing in another state, and a renegotiation request met while
 * decrypting sets the state back to handshaking. Progress is reported by moving the view's
 * consumed and produced counts. Decrypted text stays in the incoming buffer, described by
 * pending_, until it has been copied out. The certificate methods ask the package for the server's
 * certificate and verify or list its chain.
 */
#include "cssl/SChannelFilter.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

namespace cssl {

namespace {

// Both the first and the later InitializeSecurityContext calls pass this same set. The stream flag
// selects record-based operation, and the extended error flag lets a failed handshake still
// produce an alert to send.
constexpr uint32_t kRequirements = platform::kIscReqReplayDetect | platform::kIscReqSequenceDetect |
                                   platform::kIscReqConfidentiality | platform::kIscReqExtendedError |
                                   platform::kIscReqStream;  // 0xC01C
// A TLS record starts with one byte of type, two of version and two of body length, the high byte
// first.
constexpr uint64_t kRecordHeader = 5;

// Length of the complete record at p, or 0 when it is not all there.
uint64_t CompleteRecord(const uint8_t* p, uint64_t available) {
    if (available < kRecordHeader) return 0;
    // With 0x01 and 0x2C in the length bytes the body has 300 bytes and the record 305. If only
    // 200 bytes have arrived the result is 0.
    uint64_t length = kRecordHeader + ((static_cast<uint64_t>(p[3]) << 8) | p[4]);
    return length <= available ? length : 0;
}

// A record longer than TLS allows (2^14 bytes of data plus 2048 of expansion) can never complete in
// the incoming buffer; waiting for it would stall the connection for good.
constexpr uint64_t kMaxRecordBody = 16384 + 2048;
bool Oversized(const uint8_t* p, uint64_t available) {
    // The five header bytes are enough to decide this. Length bytes 0x48 0x00 give 18432, which is
    // still accepted; 0x48 0x01 is one too many.
    return available >= kRecordHeader && ((static_cast<uint64_t>(p[3]) << 8) | p[4]) > kMaxRecordBody;
}

}  // namespace

// The filter takes over the credential handle and frees it in the destructor. The function table
// is only borrowed and has to outlive the filter.
SChannelFilter::SChannelFilter(uint64_t id, int32_t mode, std::shared_ptr<LogHandler> log,
                               std::shared_ptr<SChannelOptions> options,
                               const platform::SecurityFunctionTable* table, platform::SecHandle credential)
    : SSLFilterInternal(id, mode, std::move(log)),
      options_(std::move(options)),
      table_(table),
      credential_(credential) {}

SChannelFilter::~SChannelFilter() {
    // The context was made from the credential, so it goes first. It is still empty when no hello
    // was ever produced.
    if (!platform::IsEmptyHandle(context_)) table_->DeleteSecurityContext(&context_);
    table_->FreeCredentialsHandle(&credential_);
}

bool SChannelFilter::StartRenegotiation() {
    Message("This does not allow client to initiate renegotiation.");
    return false;
}

// Asks for nothing while there is work left in the buffer, either undelivered plaintext or a
// complete record. Otherwise it asks for all the free space, not just the missing part: with 100
// bytes of a 305-byte record present it returns free, not 205.
uint64_t SChannelFilter::BytesWanted(const uint8_t* incoming, uint64_t available, uint64_t free) const {
    if (pending_.present) return 0;
    if (available < kRecordHeader) return free;
    if (CompleteRecord(incoming, available) != 0) return 0;
    return free;
}

int32_t SChannelFilter::Handshake(BufferView& view) {
    if (state_ == kInnerConnected) return kHandshakeConnected;
    if (state_ == kInnerFailed) return kHandshakeFailed;
    // A handshake (a first one or a renegotiation) may bring another certificate.
    verified_.reset();
    // The first call only writes the client hello and reads no input. The flag stays set
    // afterwards, so a renegotiation goes straight to ContinueStep on the existing context.
    if (!helloSent_) {
        platform::SecBuffer out{static_cast<uint32_t>(view.outgoingFree - view.produced),
                                platform::kSecBufferToken, view.outgoing + view.produced};
        platform::SecBufferDesc outDesc{platform::kSecBufferVersion, 1, &out};
        uint32_t attributes = 0;
        platform::SecTimeStamp expiry = 0;
        // A null context and null input start a new context, whose handle is written to context_.
        // Later steps pass that handle in instead.
        platform::SecurityStatus status = table_->InitializeSecurityContext(
            &credential_, nullptr, nullptr, kRequirements, 0, platform::kSecurityNativeDrep, nullptr, 0,
            &context_, &outDesc, &attributes, &expiry);
        // The package has replaced out.size, at first the room available, with the number of bytes
        // it wrote.
        if (status == platform::kSecContinueNeeded && out.size > 0) {
            view.produced += out.size;
            helloSent_ = true;
            return kHandshakeCallAgain;
        }
        if (status == platform::kSecContinueNeeded) {
            Message("Nothing to send for client hello");
        } else {
            Message("SChannel GetClientHello failed: " + std::to_string(status));
        }
        return kHandshakeFailed;
    }
    switch (ContinueStep(view)) {
        case 1:
            state_ = kInnerFailed;
            return kHandshakeFailed;
        case 2: {
            state_ = kInnerConnected;
            // Encrypt lays out its records by these sizes, and they can be asked for only once the
            // handshake is complete. They are read again after a renegotiation.
            platform::StreamSizes sizes;
            if (table_->QueryContextAttributes(&context_, platform::kSecpkgAttrStreamSizes, &sizes) ==
                platform::kSecOk)
                sizes_ = sizes;
            else
                Message("schannel error reading SECPKG_ATTR_STREAM_SIZES");
            return kHandshakeConnected;
        }
        default:
            return kHandshakeCallAgain;
    }
}

// Feeds at most one complete record to the package and appends its answer to the outgoing buffer.
// A flight of several records therefore takes several Handshake calls.
int32_t SChannelFilter::ContinueStep(BufferView& view) {
    if (platform::IsEmptyHandle(context_)) {
        Message("schannel context not initialized");
        return 1;
    }
    uint8_t* record = view.incoming + view.consumed;
    uint64_t available = view.incomingAvailable - view.consumed;
    if (Oversized(record, available)) {
        Message("schannel InitializeSecurityContext failed");
        return 1;
    }
    uint64_t length = CompleteRecord(record, available);
    // Without a complete record the token is empty, but the call is still made. The second buffer
    // is a spare slot that the package marks as extra when it leaves part of the input unused.
    platform::SecBuffer in[2] = {
        {static_cast<uint32_t>(length), platform::kSecBufferToken, length ? record : nullptr},
        {0, platform::kSecBufferEmpty, nullptr}};
    platform::SecBufferDesc inDesc{platform::kSecBufferVersion, 2, in};
    platform::SecBuffer out{static_cast<uint32_t>(view.outgoingFree - view.produced),
                            platform::kSecBufferToken, view.outgoing + view.produced};
    platform::SecBufferDesc outDesc{platform::kSecBufferVersion, 1, &out};
    uint32_t attributes = 0;
    platform::SecTimeStamp expiry = 0;
    platform::SecurityStatus status = table_->InitializeSecurityContext(
        &credential_, &context_, nullptr, kRequirements, 0, platform::kSecurityNativeDrep, &inDesc, 0,
        nullptr, &outDesc, &attributes, &expiry);
    auto consume = [&] {
        // For a 305-byte record with 40 bytes reported as extra, consumed grows by 265 and the 40
        // bytes are offered again next time. The min keeps the unsigned subtraction from wrapping.
        uint64_t extra = in[1].type == platform::kSecBufferExtra ? in[1].size : 0;
        view.consumed += length - std::min(extra, length);
    };
    // Nothing is consumed, so the same bytes are presented again together with whatever arrives
    // next.
    if (status == platform::kSecIncompleteMessage) return 0;
    bool extendedFailure = status < 0 && (attributes & platform::kIscRetExtendedError) != 0;
    if (status == platform::kSecOk || status == platform::kSecContinueNeeded || extendedFailure) {
        // This comes before the failure test below, so that an alert produced by a failed
        // handshake still reaches the outgoing buffer.
        if (out.size > 0 && out.data) view.produced += out.size;
        if (status == platform::kSecOk) {
            Message("schannel handshake successful");
            consume();
            return 2;
        }
        if (extendedFailure) {
            Message("schannel InitializeSecurityContext failed");
            return 1;
        }
        consume();
        return 0;
    }
    if (status < 0) {
        Message("schannel InitializeSecurityContext failed");
        return 1;
    }
    // The server asks for a client certificate, which this filter has none to give. The status is
    // not negative, so the test above does not catch it.
    if (status == platform::kSecIncompleteCredentials) return 1;
    consume();
    return 0;
}

// Writes at most one record. On entry length is the number of bytes offered, on return the number
// taken, which is 0 on failure; the caller offers the rest again.
bool SChannelFilter::Encrypt(BufferView& view, const uint8_t* plaintext, uint64_t& length) {
    uint64_t offered = length;
    length = 0;
    uint64_t room = view.outgoingFree - view.produced;
    uint64_t overhead = uint64_t{sizes_.header} + sizes_.trailer;
    // With a header of 5, a trailer of 36 and 1000 bytes of room, at most 959 bytes of plaintext
    // fit, or fewer if maximumMessage is smaller. Room that does not exceed the overhead gives 0,
    // and the call returns false.
    uint64_t capacity = room > overhead ? std::min<uint64_t>(sizes_.maximumMessage, room - overhead) : 0;
    if (platform::IsEmptyHandle(context_)) {
        Message("schannel context not initialized");
        return false;
    }
    uint64_t take = std::min(capacity, offered);
    if (state_ != kInnerConnected || take == 0) return false;
    uint8_t* at = view.outgoing + view.produced;
    // Encryption happens in place, so the plaintext is first copied to its final position, leaving
    // the header's space in front of it.
    std::memcpy(at + sizes_.header, plaintext, take);
    platform::SecBuffer buffers[4] = {
        {sizes_.header, platform::kSecBufferStreamHeader, at},
        {static_cast<uint32_t>(take), platform::kSecBufferData, at + sizes_.header},
        {sizes_.trailer, platform::kSecBufferStreamTrailer, at + sizes_.header + take},
        {0, platform::kSecBufferEmpty, nullptr},
    };
    platform::SecBufferDesc desc{platform::kSecBufferVersion, 4, buffers};
    if (table_->EncryptMessage(&context_, 0, &desc, 0) != platform::kSecOk) {
        Message("schannel encrypt message failed");
        state_ = kInnerFailed;  // the record sequence is broken: nothing more can be sent
        return false;
    }
    // The sizes are read back from the buffers because the trailer actually written can be shorter
    // than the space reserved for it.
    view.produced += uint64_t{buffers[0].size} + buffers[1].size + buffers[2].size;
    length = take;
    return true;
}

// Decrypts the next record in place and either notes its plaintext in pending_ or, when it has
// none, consumes it at once. While plaintext is pending it must not run: that record is not yet
// consumed and would be decrypted a second time.
[[gnu::hot]] void SChannelFilter::DecryptRecord(BufferView& view) {
    if (pending_.present) return;
    uint8_t* record = view.incoming + view.consumed;
    if (Oversized(record, view.incomingAvailable - view.consumed)) {
        Message("schannel decrypt failed");
        state_ = kInnerFailed;
        return;
    }
    uint64_t length = CompleteRecord(record, view.incomingAvailable - view.consumed);
    if (length == 0) return;
    // The package needs four buffers and rewrites their types: the first becomes the stream
    // header, the others can become data, trailer and extra.
    platform::SecBuffer buffers[4] = {{static_cast<uint32_t>(length), platform::kSecBufferData, record},
                                      {0, platform::kSecBufferEmpty, nullptr},
                                      {0, platform::kSecBufferEmpty, nullptr},
                                      {0, platform::kSecBufferEmpty, nullptr}};
    platform::SecBufferDesc desc{platform::kSecBufferVersion, 4, buffers};
    platform::SecurityStatus status = table_->DecryptMessage(&context_, &desc, 0, nullptr);
    if (status == platform::kSecIncompleteMessage) return;
    if (status == platform::kSecContextExpired) {
        state_ = kInnerFailed;  // the server ended the TLS session
        return;
    }
    // There is no return here: the record is accounted for below like any other, and the next
    // Handshake call continues from what follows it.
    if (status == platform::kSecRenegotiate) {
        state_ = kInnerHandshaking;
    } else if (status != platform::kSecOk) {
        Message("schannel decrypt failed");
        state_ = kInnerFailed;
        return;
    }
    platform::SecBuffer* data = nullptr;
    platform::SecBuffer* extra = nullptr;
    // The search starts at 1 because the first entry describes the header once the call has
    // succeeded.
    for (int i = 1; i < 4; ++i) {
        if (!data && buffers[i].type == platform::kSecBufferData) data = &buffers[i];
        if (!extra && buffers[i].type == platform::kSecBufferExtra) extra = &buffers[i];
    }
    // Bytes reported as extra were not part of what was decrypted, so they must not be consumed
    // with it.
    if (extra) length -= std::min<uint64_t>(extra->size, length);
    if (data && data->size > 0) {
        pending_ = Pending{true, static_cast<uint8_t*>(data->data), data->size, 0, length};
    } else {
        view.consumed += length;
    }
}

// Delivers plaintext of one record at most, in as many calls as the output needs. On entry length
// is the room in output, on return the number of bytes copied.
[[gnu::hot]] bool SChannelFilter::Decrypt(BufferView& view, uint8_t* output, uint64_t& length) {
    uint64_t room = length;
    length = 0;
    if (platform::IsEmptyHandle(context_)) {
        Message("schannel context not initialized");
        return false;
    }
    if (state_ != kInnerConnected) return false;
    if (!pending_.present) {
        uint64_t before = view.consumed;
        DecryptRecord(view);
        // A record without plaintext gives true with a length of 0, which tells the caller that
        // input was used up and another call may find more. False means that no progress was made.
        if (!pending_.present) return view.consumed != before;
    }
    // A record holding 100 bytes, read with room for 30, is delivered as 30, 30, 30 and 10.
    uint64_t n = std::min(pending_.size - pending_.offset, room);
    if (n == 0) return false;
    std::memcpy(output, pending_.data + pending_.offset, n);
    pending_.offset += n;
    length = n;
    if (pending_.offset == pending_.size) {
        // The record is consumed only now because pending_.data points into it. Giving it up
        // earlier would let the caller reuse the space under the undelivered text.
        view.consumed += pending_.recordLength;
        pending_ = Pending{};
    }
    return true;
}

// The package hands out a certificate context that the receiver has to release, so it is wrapped
// in a closer at once.
CertificateCloser SChannelFilter::RemoteCertificate(bool logFailure) {
    if (platform::IsEmptyHandle(context_)) {
        if (logFailure) Message("schannel context is not initialized");
        return CertificateCloser();
    }
    const platform::CertContext* certificate = nullptr;
    if (table_->QueryContextAttributes(&context_, platform::kSecpkgAttrRemoteCertContext, &certificate) !=
            platform::kSecOk ||
        !certificate) {
        if (logFailure) Message("schannel error querying remote certificate");
        return CertificateCloser();
    }
    return CertificateCloser(certificate);
}

namespace {
std::string Der(const platform::CertContext* c) {
    return std::string(reinterpret_cast<const char*>(c->encoded), c->encodedSize);
}
}  // namespace

// Walks from the server's certificate to its issuers, looking each one up in the store attached to
// the current certificate, until no issuer is found.
std::vector<CertificateInfo> SChannelFilter::GetPeerCertificateChain() {
    std::vector<CertificateInfo> chain;
    CertificateCloser current = RemoteCertificate(true);
    std::set<std::string> seen;
    while (current) {
        // The certificates the server sent may name each other in a cycle; a repeat ends the walk.
        std::string der(reinterpret_cast<const char*>(current.Get()->encoded), current.Get()->encodedSize);
        if (!seen.insert(der).second) break;
        CertificateInfo info;
        // A later certificate that cannot be converted is left out and the walk goes on to its
        // issuer.
        if (ConvertCertificateForOurs(log_.get(), current.Get(), &info)) {
            chain.push_back(std::move(info));
        } else if (seen.size() == 1) {
            // Without the server's own certificate the chain's first entry would be its issuer,
            // and the host name would be judged on that: no chain instead, which never matches.
            return {};
        }
        uint32_t flags = 0;
        // The issuer is looked up while the current context is still held; the assignment then
        // releases the old one.
        current = CertificateCloser(platform::GetIssuerFromStore(platform::GetContextStore(current.Get()),
                                                                 current.Get(), nullptr, &flags));
    }
    return chain;
}

bool SChannelFilter::VerifyChainWith(const VerificationTime& time,
                                     const std::vector<CertificateCloser>& trust, bool useSystemStore,
                                     bool handshakeCheck) {
    CertificateCloser certificate = RemoteCertificate(false);
    if (!certificate) return false;
    // The check after the handshake repeats the handshake's own with the same certificate and,
    // as a rule, the same trust: a chain the handshake's check verified for exactly those is not
    // built and verified again. Only that check's success is kept; anything else is checked (and
    // logged) in full.
    VerifiedChain key{Der(certificate.Get()), time, useSystemStore, {}};
    key.trust.reserve(trust.size());
    // A null entry becomes an empty string so that positions are kept. The lists are compared in
    // order, so the same certificates in another order lead to a full check.
    for (const CertificateCloser& t : trust) key.trust.push_back(t ? Der(t.Get()) : std::string());
    if (verified_ && verified_->leaf == key.leaf && verified_->time == key.time &&
        verified_->useSystemStore == key.useSystemStore && verified_->trust == key.trust)
        return true;
    if (!VerifyChain(log_.get(), certificate.Get(), time, trust, useSystemStore)) return false;
    // The key holds copies of the encoded bytes, so it stays valid after the trust certificates it
    // was built from are released.
    if (handshakeCheck) verified_ = std::move(key);
    return true;
}

bool SChannelFilter::VerifyWithSharedStore(const VerificationTime& time) {
    return VerifyChainWith(time, options_->trustCertificates, options_->useSystemStore, true);
}

bool SChannelFilter::VerifyWithGivenPem(const VerificationTime& time, const char* pem, bool useSystemStore) {
    // The certificates live only for this call. Its success is not stored, but it can be answered
    // from the handshake's stored result when time, trust and store setting are the same.
    std::vector<CertificateCloser> trust = ConvertTrustCertificates(pem, log_.get());
    return VerifyChainWith(time, trust, useSystemStore, false);
}

}  // namespace cssl
