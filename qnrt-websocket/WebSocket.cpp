/*
 * Runs one end of a WebSocket connection, client or server, over a read and a write callback.
 * After Connect or Accept the owner calls Update repeatedly; it first drives the HTTP upgrade held
 * in WebSocketHandshake, then parses frames with FrameHeaderState. Received payloads collect in
 * assembly_ and end up in messages_, which Read empties; outgoing frames are appended to output_
 * and leave when Update reaches its write step. Bytes that arrive behind the handshake's header
 * block pass through leftover_ into the frame parser. Nothing here is locked, so calls on one
 * object must not overlap.
 */
#include "qnrt-websocket/WebSocket.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <new>
#include <random>
#include <string_view>
#include <vector>

#include "platform/random.h"
#include "qnrt-websocket/Codec.h"

namespace qnrt::websocket {

namespace {

// The fixed text that the WebSocket protocol appends to the key before hashing; both ends must use
// the same one.
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Size of the handshake input buffer, and so the largest header block accepted, its blank line
// included.
constexpr size_t kHeaderLimit = 8192;
// Lower bound for the size of frameIn_. Headers need at most 12 bytes per read and control
// payloads at most 125, so the buffer is sized once and then stays.
constexpr size_t kMinFrameBuffer = 1024;
// In the 7-bit length, 126 and 127 announce a longer length field, so 125 is the largest length
// the base header can hold by itself.
constexpr size_t kMaxControlPayload = 125;

// The parser relies on the order of these values: 8 and above are control frames, and kBinary and
// kPong are the upper bounds of the accepted ones.
enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// A client goes from kHsStart to kHsClientReading, by way of kHsClientRequestQueued while its
// request is partly written. A server reads a request, then either sends the upgrade reply or goes
// back to reading after a plain HTTP answer. kHsDone and kHsFailed end both paths.
enum HandshakeState : uint32_t {
    kHsStart = 0,
    kHsServerReplyQueued = 1,
    kHsClientRequestQueued = 2,
    kHsClientReading = 3,
    kHsClientReplyComplete = 4,
    kHsServerReading = 5,
    kHsServerRequestComplete = 6,
    kHsDone = 7,
    kHsFailed = 8,
};

// The default clock. It is monotonic, so a change of the system time neither triggers nor delays
// pings and timeouts.
int64_t SteadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether a comma-separated list holds `item` (entries trimmed; letter case ignored or not).
bool ListContains(std::string_view list, std::string_view item, bool ignoreCase) {
    while (true) {
        size_t comma = list.find(',');
        // At the last entry comma is npos and substr takes the rest. In "keep-alive, Upgrade" the
        // second round compares "Upgrade", its leading blank trimmed.
        std::string_view entry = Trim(list.substr(0, comma));
        if (ignoreCase ? EqualsIgnoreCase(entry, item) : entry == item) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

// Splits "Name: value" into its name and trimmed value; false without a colon.
bool SplitHeader(std::string_view line, std::string_view* name, std::string_view* value) {
    // The first colon splits, so the value may hold more of them: "Host: a:80" gives "a:80". An
    // empty name is refused.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    *name = line.substr(0, colon);
    *value = Trim(line.substr(colon + 1));
    return true;
}

// Copies `n` bytes from `from` to `to` masked with the 4-byte key: one pass over the payload
// instead of a copy and then a masking pass.
void CopyMasked(uint8_t* to, const uint8_t* from, size_t n, const uint8_t key[4]) {
    uint64_t k8;
    uint8_t k[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
    // The key is repeated to eight bytes and loaded the same way as the data, so the XOR is right
    // in either byte order. memcpy also permits unaligned addresses.
    std::memcpy(&k8, k, 8);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // The word is loaded whole before it is stored, which lets ApplyMask pass the same pointer
        // as source and target.
        uint64_t v;
        std::memcpy(&v, from + i, 8);
        v ^= k8;
        std::memcpy(to + i, &v, 8);
    }
    // i is a multiple of 8 here, so the key starts over at its first byte: of 10 bytes, the last
    // two use key[0] and key[1].
    for (; i < n; ++i) to[i] = from[i] ^ key[i & 3];
}

// Masks (or unmasks) in place with the 4-byte key, key byte i mod 4 for byte i.
void ApplyMask(uint8_t* p, size_t n, const uint8_t key[4]) { CopyMasked(p, p, n, key); }

// Parser position and header fields of the frame being received. They persist between Update
// calls, since a frame may arrive in pieces.
struct FrameHeaderState {
    bool fin = false;
    bool rsv1 = false;
    bool rsv2 = false;
    bool rsv3 = false;
    uint8_t opcode = 0;
    bool masked = false;
    uint32_t maskKey = 0;
    uint64_t payloadLength = 0;
    uint32_t phase = 0;  // 0 base header, 1 extended length and key, 2 control payload, 3 data payload
    uint64_t processed = 0;
    // The raw 7-bit length. ParseExtended replaces payloadLength for 126 and 127, but
    // ExtendedBytes needs the raw value to know how many bytes follow.
    uint8_t length7 = 0;
};

// Lives from the first handshake step until Open frees it, so an open connection does not carry
// the 8192-byte input buffer.
struct WebSocketHandshake {
    std::string method;
    std::string path;
    std::string key;
    // For a client, the value the reply must carry; it is computed together with the key.
    std::string accept;
    std::string version = "13";
    uint32_t state = kHsStart;
    std::string protocol;
    std::string output;
    uint8_t input[kHeaderLimit];
    // For a client, the start of the header lines, just behind the status line's line end.
    size_t parseOffset = 0;
    size_t fill = 0;
    bool statusLineAccepted = false;
    bool methodAccepted = false;
};

class WebSocketImpl final : public WebSocket {
public:
    // pingInterval and pongTimeout are added to clock readings, so they must be in the clock's
    // unit: nanoseconds for the default SteadyNow.
    WebSocketImpl(const WebSocketConfig& config, Clock clock)
        : config_(config), clock_(clock ? std::move(clock) : Clock(SteadyNow)) {
        pingInterval_ = config_.pingInterval;
        pongTimeout_ = config_.pongTimeout;
    }

    // A client gets false although its handshake has been started: the request goes out in later
    // Update calls. A server gets true and its state does not change.
    bool Connect() override {
        if (IsServer()) return true;
        state_ = kStateHandshaking;
        return false;
    }
    bool Accept() override {
        if (!IsServer()) return false;
        state_ = kStateHandshaking;
        return true;
    }
    uint32_t GetState() const override { return state_; }
    // Any role other than kRoleClient counts as a server.
    bool IsServer() const override { return config_.role != kRoleClient; }

    // Runs steps until one makes no progress, one returns something other than kUpdateOk, or the
    // pass limit is reached. A step must set progress when it moved bytes or changed state;
    // otherwise the work that became possible waits for the next call. The limit keeps a fast peer
    // from holding the caller here.
    [[gnu::hot]] uint32_t Update() override {
        if (state_ == kStateClosed) return kUpdateClosed;
        if (state_ == kStateFailed) return kUpdateHandshakeFailed;
        // A refused frame ends the stream for good: the bytes behind its header are not a frame
        // boundary this endpoint can trust, so nothing after it is parsed.
        if (refused_) return kUpdateBadFrame;
        // The bound is above the number of frames the handshake's leftover bytes can hold, so
        // that those are always taken within one call.
        static_assert(kMaxPassesPerUpdate > kHeaderLimit / 2);
        for (uint32_t pass = 0; pass < kMaxPassesPerUpdate; ++pass) {
            bool progress = false;
            uint32_t result;
            if (state_ == kStateHandshaking) {
                result = IsServer() ? ServerHandshakeStep(&progress) : ClientHandshakeStep(&progress);
            } else if (state_ == kStateOpen) {
                result = FrameStep(&progress);
            } else {
                return kUpdateClosed;  // closed during this call (a close frame, or by the owner)
            }
            // state_ stays kStateOpen, but later calls return at the top, so output still queued
            // is no longer written either.
            if (result == kUpdateBadFrame) refused_ = true;
            if (result != kUpdateOk) return result;
            if (!progress) return kUpdateOk;
        }
        return kUpdateOk;  // more may be there: the next call goes on
    }

    // Queues one complete, unfragmented message; nothing is written here. FrameStep hands output_
    // to the write callback, so a message sent during the handshake waits until the connection is
    // open. Any type other than kMessageBinary goes out as text.
    uint32_t Send(const uint8_t* data, size_t length, uint32_t type) override {
        if (length > kMaxPayload) return kSendTooLong;
        WriteFrame(type == kMessageBinary ? kBinary : kText, data, length);
        return kSendQueued;
    }
    uint32_t SendMessage(const uint8_t* data, size_t length, uint32_t type) override {
        return Send(data, length, type);
    }
    void ReadMessage(uint8_t* buffer, size_t length) override { Read(buffer, length); }
    // Takes bytes from the front message and does not cross into the next one. Of a 10-byte
    // message, a Read of 4 leaves 6 for the next call. A longer Read fills just the bytes there
    // are and does not report how many, so ask PeekMessageSize first.
    void Read(uint8_t* buffer, size_t length) override {
        if (messages_.empty()) return;
        Message& m = messages_.front();
        size_t left = m.data.size() - m.offset;
        size_t n = std::min(left, length);
        if (n) std::memcpy(buffer, m.data.data() + m.offset, n);
        // Must mirror what DataFrameComplete adds, since ReadBytes stops taking input when this
        // total reaches kMaxQueuedBytes.
        queuedBytes_ -= n;
        if (n == left) {
            messages_.pop_front();
        } else {
            m.offset += n;
        }
    }
    // 0 means that nothing is queued: empty messages are not stored, and Read removes a message
    // with its last byte.
    size_t PeekMessageSize() const override {
        return messages_.empty() ? 0 : messages_.front().data.size() - messages_.front().offset;
    }
    // Sends no close frame. Messages already received can still be read, while bytes left in
    // output_ stay there, as Update now returns at once.
    void Close() override { state_ = kStateClosed; }
    // The count includes the terminating NUL: "chat" needs a size of 5 and returns 5. A buffer
    // that is too small is left untouched and gives 0, the same as no agreed protocol.
    size_t GetProtocol(char* buffer, size_t size) const override {
        if (protocol_.empty() || !buffer || size < protocol_.size() + 1) return 0;
        std::memcpy(buffer, protocol_.c_str(), protocol_.size() + 1);
        return protocol_.size() + 1;
    }
    void SetHttpRequestHandler(HttpRequestHandler handler) override { httpHandler_ = std::move(handler); }

private:
    struct Message {
        std::vector<uint8_t> data;
        size_t offset = 0;
    };

    // ---- handshake, both roles ----

    void EnsureHandshake() {
        if (!handshake_) handshake_ = std::make_unique<WebSocketHandshake>();
    }

    // Writes queued handshake bytes; true when none are left.
    bool WriteHandshakeOutput(bool* progress) {
        WebSocketHandshake& h = *handshake_;
        if (h.output.empty()) return true;
        int n =
            config_.writeCallback
                ? config_.writeCallback(reinterpret_cast<const uint8_t*>(h.output.data()), h.output.size())
                : 0;
        // The callback may take a part; the rest stays at the front for the next step. A result of
        // 0 or less, or a missing callback, leaves the output as it is.
        if (n >= 1) {
            h.output.erase(0, std::min(h.output.size(), static_cast<size_t>(n)));
            *progress = true;
        }
        return h.output.empty();
    }

    // Reads into the free part of the input buffer.
    void ReadHandshakeInput(bool* progress) {
        WebSocketHandshake& h = *handshake_;
        if (h.fill >= kHeaderLimit || !config_.readCallback) return;
        int n = config_.readCallback(h.input + h.fill, kHeaderLimit - h.fill);
        if (n >= 1) {
            // Clamped, so that fill stays within the buffer whatever count the callback reports.
            h.fill += std::min(static_cast<size_t>(n), kHeaderLimit - h.fill);
            *progress = true;
        }
    }

    // The end of the header block ("\r\n\r\n") searched from `from`; npos when not there.
    size_t FindHeaderEnd(size_t from) const {
        const WebSocketHandshake& h = *handshake_;
        // The view ends at fill, because the bytes behind it are unset or left over from an
        // earlier request.
        std::string_view in(reinterpret_cast<const char*>(h.input), h.fill);
        return in.find("\r\n\r\n", from);
    }

    void Open() {
        // Copied before the reset below destroys the handshake.
        protocol_ = handshake_->protocol;
        // Bytes that followed the header block are the first frame bytes.
        handshake_.reset();
        state_ = kStateOpen;
        // Both times start at the opening, so the peer has a full pongTimeout_ for its first pong.
        // With keepAlive off, FrameStep skips the timers.
        if (config_.keepAlive && !keepAliveArmed_) {
            int64_t now = clock_();
            nextPing_ = now + pingInterval_;
            pongDeadline_ = now + pongTimeout_;
            keepAliveArmed_ = true;
        }
    }

    // Must run before EndHandshakeStep sees kHsDone, because Open then frees the input buffer.
    // When no bytes came along, from equals fill and leftover_ stays empty.
    void KeepLeftover(size_t from) {
        WebSocketHandshake& h = *handshake_;
        if (from < h.fill) leftover_.assign(h.input + from, h.input + h.fill);
        leftoverOffset_ = 0;
    }

    // What a handshake step of either role reports once its state has moved (or not).
    uint32_t EndHandshakeStep(uint32_t before, bool* progress) {
        const WebSocketHandshake& h = *handshake_;
        if (h.state == kHsDone) {
            // Open destroys the object behind h, so h must not be used after this call.
            Open();
            *progress = true;
            return kUpdateOk;
        }
        if (h.state == kHsFailed) {
            state_ = kStateFailed;
            return kUpdateHandshakeFailed;
        }
        // A change of state counts as progress even when no bytes moved, so that Update runs the
        // next state at once.
        if (h.state != before) *progress = true;
        return kUpdateOk;
    }

    // ---- client handshake ----

    uint32_t ClientHandshakeStep(bool* progress) {
        EnsureHandshake();
        WebSocketHandshake& h = *handshake_;
        uint32_t before = h.state;
        // The waiting states move first and the switch then acts on the result, so a reply that
        // ReadReply completes is checked by CheckReply in the same step.
        if (h.state == kHsClientRequestQueued) {
            if (WriteHandshakeOutput(progress)) h.state = kHsClientReading;
        } else if (h.state == kHsClientReading) {
            ReadReply(progress);
        }
        switch (h.state) {
            case kHsStart:
                if (!ComposeRequest()) {
                    h.state = kHsFailed;
                    break;
                }
                h.state = WriteHandshakeOutput(progress) ? kHsClientReading : kHsClientRequestQueued;
                break;
            case kHsClientReplyComplete:
                CheckReply();
                break;
            default:
                break;
        }
        return EndHandshakeStep(before, progress);
    }

    // Builds the whole request in output with a fresh random key, and keeps the accept value that
    // CheckReply will compare. It fails when no random bytes can be had. Origin, Host, protocol
    // and extension lines are left out when their setting is empty.
    bool ComposeRequest() {
        WebSocketHandshake& h = *handshake_;
        // 16 bytes is the size ComputeAcceptValue demands of a decoded key; as base64 they make 24
        // characters.
        uint8_t nonce[16];
        if (!platform::FillRandom(nonce, sizeof nonce)) return false;
        h.key = Base64Encode(nonce, sizeof nonce);
        h.accept = ComputeAcceptValue(h.key);
        std::string& r = h.output;
        r = "GET " + config_.path + " HTTP/1.1\r\n";
        if (!config_.origin.empty()) r += "Origin: " + config_.origin + "\r\n";
        if (!config_.host.empty()) r += "Host: " + config_.host + "\r\n";
        r += "Upgrade: websocket\r\n";
        r += "Connection: Upgrade\r\n";
        r += "Sec-WebSocket-Key: " + h.key + "\r\n";
        r += "Sec-WebSocket-Version: " + h.version + "\r\n";
        if (!config_.protocol.empty()) r += "Sec-WebSocket-Protocol: " + config_.protocol + "\r\n";
        if (!config_.extensions.empty()) r += "Sec-Websocket-Extensions: " + config_.extensions + "\r\n";
        for (const auto& [name, value] : config_.extraHeaders) r += name + ": " + value + "\r\n";
        r += "\r\n";
        return true;
    }

    // Collects the reply over as many steps as it takes. The status line is judged on its own, so
    // another status fails before the headers have arrived, and statusLineAccepted keeps that test
    // from running again.
    void ReadReply(bool* progress) {
        WebSocketHandshake& h = *handshake_;
        ReadHandshakeInput(progress);
        std::string_view in(reinterpret_cast<const char*>(h.input), h.fill);
        if (!h.statusLineAccepted) {
            // "HTTP/1.1 101" has 12 characters. With exactly 12 bytes the next one cannot be
            // tested yet, but the missing line end below makes this step return and repeat the
            // test later.
            if (h.fill < 12) return;
            if (in.substr(0, 12) != "HTTP/1.1 101") {
                h.state = kHsFailed;
                return;
            }
            // "101" must be the whole status code.
            if (h.fill >= 13 && in[12] != ' ' && in[12] != '\r') {
                h.state = kHsFailed;
                return;
            }
            size_t eol = in.find("\r\n");
            if (eol == std::string_view::npos) {
                if (h.fill >= kHeaderLimit) h.state = kHsFailed;
                return;
            }
            h.parseOffset = eol + 2;
            h.statusLineAccepted = true;
        }
        // Searched from the status line's own line end, so that a reply without header lines ends.
        size_t end = FindHeaderEnd(h.parseOffset - 2);
        if (end == std::string_view::npos) {
            // A full buffer without the end cannot complete any more, because ReadHandshakeInput
            // reads nothing into it.
            if (h.fill >= kHeaderLimit) h.state = kHsFailed;
            return;
        }
        h.state = kHsClientReplyComplete;
    }

    // Walks the header lines and demands the expected accept value, the upgrade and connection
    // entries and, if protocols were asked for, one of them. A wrong accept value or protocol
    // fails at once; a missing line shows after the loop.
    void CheckReply() {
        WebSocketHandshake& h = *handshake_;
        std::string_view in(reinterpret_cast<const char*>(h.input), h.fill);
        size_t end = FindHeaderEnd(h.parseOffset - 2);
        bool protocolRequested = !Trim(config_.protocol).empty();
        bool protocolAgreed = !protocolRequested;
        bool acceptSeen = false, upgradeSeen = false, connectionSeen = false;
        h.protocol.clear();
        size_t at = h.parseOffset;
        // end is where the last header line's line end begins, so end + 2 lies just behind it and
        // the loop stops before the blank line. In a reply without header lines, at starts there
        // and the loop does not run.
        while (at < end + 2) {
            size_t eol = in.find("\r\n", at);
            std::string_view line = in.substr(at, eol - at);
            at = eol + 2;
            std::string_view name, value;
            // A line without a colon or with an empty name is passed over, not refused.
            if (!SplitHeader(line, &name, &value)) continue;
            if (EqualsIgnoreCase(name, "Sec-WebSocket-Accept")) {
                if (value != h.accept || h.accept.empty()) {
                    h.state = kHsFailed;
                    return;
                }
                acceptSeen = true;
            } else if (EqualsIgnoreCase(name, "Sec-WebSocket-Protocol")) {
                // The server must pick exactly one of the protocols asked for.
                if (!protocolRequested || value.empty() || value.find(',') != std::string_view::npos ||
                    !ListContains(config_.protocol, value, false)) {
                    h.state = kHsFailed;
                    return;
                }
                h.protocol.assign(value);
                protocolAgreed = true;
            } else if (EqualsIgnoreCase(name, "Upgrade")) {
                upgradeSeen = EqualsIgnoreCase(value, "websocket");
            } else if (EqualsIgnoreCase(name, "Connection")) {
                connectionSeen = ListContains(value, "upgrade", true);
            }
        }
        if (!(acceptSeen && protocolAgreed && upgradeSeen && connectionSeen)) {
            h.state = kHsFailed;
            return;
        }
        KeepLeftover(end + 4);
        h.state = kHsDone;
    }

    // ---- server handshake ----

    uint32_t ServerHandshakeStep(bool* progress) {
        EnsureHandshake();
        WebSocketHandshake& h = *handshake_;
        uint32_t before = h.state;
        // The tests follow the order of the states, so one step can go from the last request bytes
        // to a written reply and kHsDone. After a plain HTTP answer ParseRequest returns to
        // kHsServerReading, and the next pass looks for another request.
        if (h.state == kHsStart) h.state = kHsServerReading;
        if (h.state == kHsServerReading) {
            ReadHandshakeInput(progress);
            std::string_view in(reinterpret_cast<const char*>(h.input), h.fill);
            // Fails as soon as three bytes are in, without waiting for the end of the header
            // block.
            if (h.fill >= 3 && in.substr(0, 3) != "GET") {
                h.state = kHsFailed;
            } else if (FindHeaderEnd(0) != std::string_view::npos) {
                h.state = kHsServerRequestComplete;
            } else if (h.fill >= kHeaderLimit) {
                h.state = kHsFailed;
            }
        }
        if (h.state == kHsServerRequestComplete) ParseRequest(progress);
        if (h.state == kHsServerReplyQueued) {
            if (WriteHandshakeOutput(progress)) h.state = kHsDone;
        }
        return EndHandshakeStep(before, progress);
    }

    // Needs a complete header block in input. A request that meets the four upgrade conditions
    // gets the 101 reply and ends the handshake; another GET gets a plain HTTP answer, after which
    // the server reads on.
    void ParseRequest(bool* progress) {
        WebSocketHandshake& h = *handshake_;
        std::string_view in(reinterpret_cast<const char*>(h.input), h.fill);
        size_t end = FindHeaderEnd(0);
        size_t eol = in.find("\r\n");
        std::string_view first = in.substr(0, eol);
        size_t blank = first.find(' ');
        // Placeholders for a request line without a blank. For "GET /chat HTTP/1.1" blank is 3 and
        // second is 9, so the path is the 9 - 3 - 1 = 5 characters from position 4.
        h.method.assign(1, '-');
        h.path.assign(1, '/');
        if (blank != std::string_view::npos) {
            h.method.assign(first.substr(0, blank));
            size_t second = first.find(' ', blank + 1);
            h.path.assign(first.substr(
                blank + 1, second == std::string_view::npos ? std::string_view::npos : second - blank - 1));
        }
        // Local, so that of several requests on one connection each is judged by its own headers.
        bool upgrade = false, connection = false, keySeen = false, versionSeen = false;
        h.protocol.clear();
        size_t at = eol + 2;
        while (at < end + 2) {
            size_t next = in.find("\r\n", at);
            std::string_view line = in.substr(at, next - at);
            at = next + 2;
            std::string_view name, value;
            if (!SplitHeader(line, &name, &value)) continue;
            if (EqualsIgnoreCase(name, "Upgrade")) {
                upgrade = EqualsIgnoreCase(value, "websocket");
            } else if (EqualsIgnoreCase(name, "Connection")) {
                connection = ListContains(value, "upgrade", true);
            } else if (EqualsIgnoreCase(name, "Sec-WebSocket-Key")) {
                h.key.assign(value);
                keySeen = true;
            } else if (EqualsIgnoreCase(name, "Origin")) {
                // With no origin configured any value passes; otherwise the texts must be equal,
                // letter case included.
                if (!config_.origin.empty() && value != config_.origin) {
                    h.state = kHsFailed;
                    return;
                }
            } else if (EqualsIgnoreCase(name, "Sec-WebSocket-Version")) {
                if (value != "13") {
                    h.state = kHsFailed;
                    return;
                }
                versionSeen = true;
            } else if (EqualsIgnoreCase(name, "Sec-WebSocket-Protocol")) {
                // Each offered entry is looked up among the protocols this server speaks; the last
                // one found wins.
                std::string_view list = value;
                bool found = false;
                // The condition does not change inside the loop: it skips the search when no
                // protocols are configured, which leaves found false. An offer of "a, b" with both
                // configured ends with "b".
                while (!config_.protocol.empty()) {
                    size_t comma = list.find(',');
                    std::string_view entry = Trim(list.substr(0, comma));
                    if (!entry.empty() && ListContains(config_.protocol, entry, false)) {
                        h.protocol.assign(entry);
                        found = true;
                    }
                    if (comma == std::string_view::npos) break;
                    list.remove_prefix(comma + 1);
                }
                // An offer that shares no protocol with this server fails the handshake; it does
                // not open without one.
                if (!found) {
                    h.state = kHsFailed;
                    return;
                }
            }
        }
        if (upgrade && connection && keySeen && versionSeen) {
            std::string accept = ComputeAcceptValue(h.key);
            if (accept.empty()) {
                h.state = kHsFailed;
                return;
            }
            h.output = "HTTP/1.1 101 Web Socket Protocol Handshake\r\n";
            h.output += "Upgrade: WebSocket\r\n";
            h.output += "Connection: Upgrade\r\n";
            if (!h.protocol.empty()) h.output += "Sec-WebSocket-Protocol: " + h.protocol + "\r\n";
            h.output += "Sec-WebSocket-Accept: " + accept + "\r\n";
            h.output += "\r\n";
            KeepLeftover(end + 4);
            h.state = WriteHandshakeOutput(progress) ? kHsDone : kHsServerReplyQueued;
            return;
        }
        if (h.method != "GET") {
            h.state = kHsFailed;
            return;
        }
        std::string body;
        std::string reply;
        // Without a handler, or when it returns false, the answer is 404 and anything it put in
        // body is replaced.
        if (httpHandler_ && httpHandler_(h.path, &body)) {
            reply = "HTTP/1.1 200 OK\r\n";
        } else {
            reply = "HTTP/1.1 404 Not Found\r\n";
            body = "404";
        }
        reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        reply += "Content-Type: text/html\r\n\r\n" + body + "\r\n";
        h.output = reply;
        WriteHandshakeOutput(progress);
        // The next request may already be in the buffer behind this one.
        size_t used = end + 4;
        // The ranges may overlap, which memmove allows. With fill 300 and used 200, the 100 bytes
        // behind this request move to the front.
        std::memmove(h.input, h.input + used, h.fill - used);
        h.fill -= used;
        h.method.clear();
        h.path.clear();
        h.state = kHsServerReading;
        *progress = true;
    }

    // ---- frames ----

    // Reads up to `n` bytes into `out`, the handshake's leftover first.
    int ReadBytes(uint8_t* out, size_t n) {
        // Back-pressure: nothing more is taken in while the received messages pile up.
        if (messages_.size() >= kMaxQueuedMessages || queuedBytes_ >= kMaxQueuedBytes) return 0;
        // Reached below the queue limits only; at a limit, pings, pongs and close frames wait too,
        // since they share the stream. Leftover and fresh bytes are not joined in one call, so the
        // result can be short and FrameStep asks again.
        if (leftoverOffset_ < leftover_.size()) {
            size_t k = std::min(n, leftover_.size() - leftoverOffset_);
            std::memcpy(out, leftover_.data() + leftoverOffset_, k);
            leftoverOffset_ += k;
            if (leftoverOffset_ == leftover_.size()) {
                leftover_.clear();
                leftover_.shrink_to_fit();
                leftoverOffset_ = 0;
            }
            return static_cast<int>(k);
        }
        if (!config_.readCallback) return 0;
        // Capped at 2^30, so that the count fits the int that the callback returns.
        int chunk = static_cast<int>(std::min<size_t>(n, 1u << 30));
        return config_.readCallback(out, static_cast<size_t>(chunk));
    }

    // Bytes between the base header and the payload: a masked frame with length7 126 has 2 + 4 =
    // 6. With 0, FrameStep skips phase 1.
    size_t ExtendedBytes() const {
        size_t n = parser_.length7 == 126 ? 2 : parser_.length7 == 127 ? 8 : 0;
        return n + (parser_.masked ? 4 : 0);
    }

    // Parses the base header; false for a frame this endpoint refuses.
    bool ParseBaseHeader(const uint8_t* b) {
        FrameHeaderState& p = parser_;
        p.fin = b[0] & 0x80;
        p.rsv1 = b[0] & 0x40;
        p.rsv2 = b[0] & 0x20;
        p.rsv3 = b[0] & 0x10;
        p.opcode = b[0] & 0x0F;
        p.masked = b[1] & 0x80;
        p.length7 = b[1] & 0x7F;
        p.payloadLength = p.length7;
        p.maskKey = 0;
        p.processed = 0;
        if (p.rsv1 || p.rsv2 || p.rsv3) return false;  // no extension was agreed
        bool control = p.opcode >= 8;
        if (control) {
            if (p.opcode > kPong) return false;  // reserved control opcodes
            // Control frames may come between the fragments of a message, so they must be short
            // and whole in themselves.
            if (!p.fin || p.length7 > kMaxControlPayload) return false;
        } else {
            if (p.opcode > kBinary) return false;  // reserved data opcodes
            // A continuation needs an unfinished message, and a new message must not start inside
            // one; assembling_ tells which case holds.
            if (p.opcode == kContinuation && !assembling_) return false;
            if (p.opcode != kContinuation && assembling_) return false;
        }
        // Servers send unmasked frames; clients masked ones.
        if (p.masked != IsServer()) return false;
        return true;
    }

    // Reads the bytes that ExtendedBytes counted, first the length and then the key. The length
    // has its most significant byte first: 01 00 means 256.
    bool ParseExtended(const uint8_t* b) {
        FrameHeaderState& p = parser_;
        size_t at = 0;
        if (p.length7 == 126) {
            p.payloadLength = (uint64_t{b[0]} << 8) | b[1];
            at = 2;
        } else if (p.length7 == 127) {
            p.payloadLength = 0;
            for (int i = 0; i < 8; ++i) p.payloadLength = (p.payloadLength << 8) | b[i];
            at = 8;
            // The protocol requires the top bit of the 64-bit length to be 0.
            if (p.payloadLength >> 63) return false;
        }
        if (p.masked) {
            // The first key byte goes to the top, and MaskKeyBytes takes the value apart in the
            // same order.
            p.maskKey = (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
                        b[at + 3];
        }
        p.processed = 0;
        return true;
    }

    // Sets up the payload phase of a frame whose header is complete; false when too large.
    bool BeginPayload() {
        FrameHeaderState& p = parser_;
        // Control payloads go to frameIn_, so one that arrives between fragments leaves the
        // message in assembly_ intact.
        if (p.opcode >= 8) {
            p.phase = 2;
            return true;
        }
        // The whole message, fragments together, stays within the limit; checked before anything
        // is allocated for it.
        if (p.payloadLength > kMaxPayload || assembly_.size() + p.payloadLength > kMaxPayload) return false;
        // With 100 bytes of earlier fragments and a payload of 50, payloadStart_ becomes 100 and
        // assembly_ grows to 150. The resize may move the buffer, so the position is kept as an
        // offset.
        payloadStart_ = assembly_.size();
        assembly_.resize(payloadStart_ + static_cast<size_t>(p.payloadLength));
        p.phase = 3;
        return true;
    }

    void MaskKeyBytes(uint8_t key[4]) const {
        key[0] = static_cast<uint8_t>(parser_.maskKey >> 24);
        key[1] = static_cast<uint8_t>(parser_.maskKey >> 16);
        key[2] = static_cast<uint8_t>(parser_.maskKey >> 8);
        key[3] = static_cast<uint8_t>(parser_.maskKey);
    }

    // Unmasks the payload that is now complete in assembly_, then either waits for more fragments
    // or moves the whole message to messages_.
    void DataFrameComplete() {
        FrameHeaderState& p = parser_;
        if (p.masked && p.payloadLength) {
            uint8_t key[4];
            MaskKeyBytes(key);
            // Done once over the whole payload, so the key starts at its first byte however the
            // reads were cut. Earlier fragments are already unmasked with their own keys and must
            // not be touched again.
            ApplyMask(assembly_.data() + payloadStart_, static_cast<size_t>(p.payloadLength), key);
        }
        if (!p.fin) {
            assembling_ = true;
            return;
        }
        assembling_ = false;
        // A message without bytes is dropped; PeekMessageSize could not tell it from an empty
        // queue.
        if (!assembly_.empty()) {
            Message m;
            m.data = std::move(assembly_);
            queuedBytes_ += m.data.size();
            messages_.push_back(std::move(m));
        }
        // The next message needs an empty assembly_, and a vector that was moved from is not
        // certain to be empty.
        assembly_ = std::vector<uint8_t>();
    }

    // payload is already unmasked; it points into frameIn_, or is null when length is 0.
    void ControlFrameComplete(const uint8_t* payload, size_t length) {
        switch (parser_.opcode) {
            case kClose:
                state_ = kStateClosed;  // no close frame in reply
                break;
            case kPing: {
                int64_t now = clock_();
                // Gives at most one pong per pingInterval_. Pings that come sooner are read but
                // not answered, so a run of them does not swell output_.
                if (now > earliestNextPong_) {
                    earliestNextPong_ = now + pingInterval_;
                    std::vector<uint8_t> copy(payload, payload + length);
                    WriteFrame(kPong, copy.data(), copy.size());
                }
                break;
            }
            case kPong:
                // A pong is what moves the deadline; other traffic from the peer does not.
                pongDeadline_ = clock_() + pongTimeout_;
                break;
            default:
                break;
        }
    }

    // One pass over an open connection: takes in what the parser's phase asks for, acts on it when
    // it is complete, then runs the timers and writes. An incomplete phase keeps its position in
    // parser_ and frameCount_ for a later pass.
    uint32_t FrameStep(bool* progress) {
        FrameHeaderState& p = parser_;
        // 1. What the parser's phase needs.
        uint64_t need;
        if (p.phase == 0) {
            need = 2;
        } else if (p.phase == 1) {
            need = ExtendedBytes();
        } else {
            need = p.payloadLength - p.processed;
        }
        if (need > kMaxPayload) return kUpdateBadFrame;
        // 2. Read the missing bytes.
        if (p.phase == 3) {
            if (need > 0) {
                int n = ReadBytes(assembly_.data() + payloadStart_ + p.processed, static_cast<size_t>(need));
                if (n > 0) {
                    p.processed += static_cast<uint64_t>(n);
                    *progress = true;
                }
            }
            if (p.processed == p.payloadLength) {
                p.phase = 0;
                DataFrameComplete();
                *progress = true;
            }
        } else {
            size_t want = static_cast<size_t>(need);
            if (frameIn_.size() < std::max(kMinFrameBuffer, want))
                frameIn_.resize(std::max(kMinFrameBuffer, want));
            // No more than want is requested, because the bytes behind it belong to the next
            // phase, and a data payload goes to another buffer.
            if (frameCount_ < want) {
                int n = ReadBytes(frameIn_.data() + frameCount_, want - frameCount_);
                if (n > 0) {
                    frameCount_ += static_cast<size_t>(n);
                    *progress = true;
                }
            }
            if (frameCount_ >= want) {
                // Saved, because BeginPayload changes p.phase and the branches below must go by
                // the phase just read.
                uint32_t phase = p.phase;
                frameCount_ = 0;
                *progress = true;
                if (phase == 0) {
                    if (!ParseBaseHeader(frameIn_.data())) return kUpdateBadFrame;
                    if (ExtendedBytes() > 0) {
                        p.phase = 1;
                    } else if (!BeginPayload()) {
                        return kUpdateBadFrame;
                    }
                } else if (phase == 1) {
                    if (!ParseExtended(frameIn_.data())) return kUpdateBadFrame;
                    if (p.opcode >= 8 && p.payloadLength > kMaxControlPayload) return kUpdateBadFrame;
                    if (!BeginPayload()) return kUpdateBadFrame;
                } else {
                    // A control payload.
                    if (p.masked && p.payloadLength) {
                        uint8_t key[4];
                        MaskKeyBytes(key);
                        ApplyMask(frameIn_.data(), want, key);
                    }
                    p.phase = 0;
                    ControlFrameComplete(frameIn_.data(), want);
                }
                // A frame whose payload is empty is complete with its header.
                if (p.phase == 2 && p.payloadLength == 0) {
                    p.phase = 0;
                    ControlFrameComplete(nullptr, 0);
                } else if (p.phase == 3 && p.payloadLength == 0) {
                    p.phase = 0;
                    DataFrameComplete();
                }
            }
        }
        // A close frame, or Close called from a callback, has ended the connection, so neither a
        // ping nor waiting output follows.
        if (state_ != kStateOpen) return kUpdateClosed;
        // 4. Keep-alive.
        if (keepAliveArmed_) {
            int64_t now = clock_();
            if (nextPing_ < now) {
                // Counted from now and not from the time that was missed, so a long pause between
                // calls leads to one ping, not a burst.
                nextPing_ = now + pingInterval_;
                WriteFrame(kPing, nullptr, 0);
            } else if (pongDeadline_ != 0 && pongDeadline_ < now) {
                // state_ stays open: a pong read by a later call can still move the deadline, and
                // closing is left to the owner.
                return kUpdateKeepAliveTimeout;
            }
        }
        // 5. Write out.
        if (outCount() > 0 && config_.writeCallback) {
            int n = config_.writeCallback(output_.data() + outOffset_, outCount());
            if (n > 0) {
                // Clamped, so that outOffset_ cannot pass the end, where outCount() would wrap to
                // a huge value.
                outOffset_ += std::min(static_cast<size_t>(n), outCount());
                if (outOffset_ == output_.size()) {
                    output_.clear();
                    outOffset_ = 0;
                }
                *progress = true;
            }
        }
        return kUpdateOk;
    }

    size_t outCount() const { return output_.size() - outOffset_; }

    // Appends one whole frame to the output buffer; a client masks it with a fresh key.
    void WriteFrame(uint8_t opcode, const uint8_t* data, size_t length) {
        // Drops the written front once it is at least half of the buffer, so no more bytes are
        // moved than are freed: with 600 of 1000 written, 400 move.
        if (outOffset_ > 0 && outOffset_ * 2 >= output_.size()) {
            output_.erase(output_.begin(), output_.begin() + static_cast<long>(outOffset_));
            outOffset_ = 0;
        }
        // 14 is the largest header: 2 base bytes, 8 of length and 4 of key.
        uint8_t header[14];
        size_t h = 0;
        // The top bit marks a final frame, since outgoing messages are not split.
        header[h++] = static_cast<uint8_t>(0x80 | opcode);
        uint8_t maskBit = IsServer() ? 0 : 0x80;
        // A client's payload of 100 fits in the second byte; 300 gives 0xFE (0x80 | 126), then
        // 0x01 and 0x2C.
        if (length < 126) {
            header[h++] = static_cast<uint8_t>(maskBit | length);
        } else if (length <= 0xFFFF) {
            header[h++] = static_cast<uint8_t>(maskBit | 126);
            header[h++] = static_cast<uint8_t>(length >> 8);
            header[h++] = static_cast<uint8_t>(length);
        } else {
            header[h++] = static_cast<uint8_t>(maskBit | 127);
            for (int i = 7; i >= 0; --i) header[h++] = static_cast<uint8_t>(uint64_t{length} >> (8 * i));
        }
        uint8_t key[4] = {};
        if (!IsServer()) {
            NextMaskKey(key);
            std::memcpy(header + h, key, 4);
            h += 4;
        }
        size_t at = output_.size();
        // data must not point into output_, because this resize may move the buffer.
        output_.resize(at + h + length);
        std::memcpy(output_.data() + at, header, h);
        if (length) {
            if (IsServer()) {
                std::memcpy(output_.data() + at + h, data, length);
            } else {
                CopyMasked(output_.data() + at + h, data, length, key);
            }
        }
    }

    // Hands out random_ four bytes at a time, so one fill of 256 bytes serves 64 frames.
    void NextMaskKey(uint8_t key[4]) {
        if (randomOffset_ + 4 > sizeof random_) {
            if (!platform::FillRandom(random_, sizeof random_)) {
                // The kernel's generator does not fail once the system is up; should it, the
                // frame still gets a key nobody can guess from the earlier ones.
                std::random_device rd;
                for (size_t i = 0; i < sizeof random_; i += 4) {
                    uint32_t v = rd();
                    std::memcpy(random_ + i, &v, 4);
                }
            }
            randomOffset_ = 0;
        }
        std::memcpy(key, random_ + randomOffset_, 4);
        randomOffset_ += 4;
    }

    WebSocketConfig config_;
    // Starts closed, so Update reports kUpdateClosed until Connect or Accept has been called.
    uint32_t state_ = kStateClosed;
    bool refused_ = false;  // a received frame was refused; final
    FrameHeaderState parser_;
    std::unique_ptr<WebSocketHandshake> handshake_;
    std::deque<Message> messages_;
    size_t queuedBytes_ = 0;  // unread bytes of the received messages
    std::vector<uint8_t> frameIn_;
    // Bytes of the current phase held in frameIn_; back to 0 when that phase is complete.
    size_t frameCount_ = 0;
    std::vector<uint8_t> output_;
    // The bytes of output_ before this offset have been taken by the write callback.
    size_t outOffset_ = 0;
    HttpRequestHandler httpHandler_;
    std::string protocol_;
    Clock clock_;
    int64_t pingInterval_ = 0;
    int64_t pongTimeout_ = 0;
    bool keepAliveArmed_ = false;
    int64_t nextPing_ = 0;
    int64_t pongDeadline_ = 0;
    int64_t earliestNextPong_ = 0;
    // The message being received: earlier fragments, then the current frame's payload.
    std::vector<uint8_t> assembly_;
    size_t payloadStart_ = 0;
    // True from a data frame without fin until the final one; control frames in between do not
    // change it.
    bool assembling_ = false;
    std::vector<uint8_t> leftover_;
    size_t leftoverOffset_ = 0;
    uint8_t random_[256] = {};
    // Starts at the end, which marks the buffer as used up and makes the first NextMaskKey fill
    // it.
    size_t randomOffset_ = sizeof random_;
};

}  // namespace

// Used by the client to know what to expect and by the server to answer. The hash covers the key's
// text, not the decoded bytes, which serve to check the size. The 20 digest bytes make 28
// characters; a key that does not decode to 16 bytes gives "", which both roles treat as a
// failure.
std::string ComputeAcceptValue(const std::string& key) {
    std::vector<uint8_t> raw;
    if (!Base64Decode(key, &raw) || raw.size() != 16) return "";
    std::string text = key + kGuid;
    auto digest = Sha1(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return Base64Encode(digest.data(), digest.size());
}

std::unique_ptr<WebSocket> WebSocket::Create(const WebSocketConfig& config) {
    return Create(config, nullptr);
}

// Gives null when the object's memory cannot be allocated, so callers must test the result. An
// empty clock selects SteadyNow.
std::unique_ptr<WebSocket> WebSocket::Create(const WebSocketConfig& config, Clock clock) {
    return std::unique_ptr<WebSocket>(new (std::nothrow) WebSocketImpl(config, std::move(clock)));
}

}  // namespace qnrt::websocket
