// The websocket endpoint over in-memory byte pipes: the client handshake against crafted replies,
// frame encoding, the frame rules a client must enforce, ping/pong and close, and the server role
// against the client role.
#include "qnrt-websocket/WebSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "qnrt-websocket/Codec.h"

namespace {

using namespace qnrt::websocket;

// Byte source behind an endpoint's read callback. An empty pipe returns 0, which the endpoint
// takes as nothing to read yet and not as an error, so a test can append to bytes between Updates.
// With six bytes held and chunk 3, a large read gets three and leaves three.
struct Pipe {
    std::string bytes;
    size_t chunk = 0;  // 0: as much as asked for
    size_t reads = 0;  // calls of Read
    int Read(uint8_t* buffer, size_t length) {
        ++reads;
        size_t n = std::min(length, bytes.size());
        if (chunk) n = std::min(n, chunk);
        std::memcpy(buffer, bytes.data(), n);
        bytes.erase(0, n);
        return static_cast<int>(n);
    }
};

// One endpoint with both directions and its clock in the test's hands. The callbacks capture this,
// so a Harness has to stay where it was built: moving it would leave the endpoint reading and
// writing through the old address.
struct Harness {
    Pipe in;           // bytes for the endpoint
    std::string sent;  // bytes the endpoint wrote
    int64_t now = 1'000'000'000;
    // Declared last and so destroyed first, while the pipe, the string and the clock its callbacks
    // refer to still exist.
    std::unique_ptr<WebSocket> ws;

    explicit Harness(uint8_t role = kRoleClient, std::string protocol = "v1.test.example",
                     bool keepAlive = false) {
        WebSocketConfig c;
        c.role = role;
        c.readCallback = [this](uint8_t* b, size_t n) { return in.Read(b, n); };
        c.writeCallback = [this](const uint8_t* d, size_t n) {
            sent.append(reinterpret_cast<const char*>(d), n);
            return static_cast<int>(n);
        };
        c.protocol = std::move(protocol);
        c.host = "example.test:1119";
        c.keepAlive = keepAlive;
        ws = WebSocket::Create(c, [this] { return now; });
        // The expected results differ by role: Connect returns false for this fresh client, Accept
        // returns true for the server. ASSERT cannot stand here, because its return statement does
        // not fit a constructor.
        if (role == kRoleClient) {
            EXPECT_FALSE(ws->Connect());
        } else {
            EXPECT_TRUE(ws->Accept());
        }
    }

    // Looks a header up by exact name. The line break in front of the name ties the match to the
    // start of a line, and an absent header gives an empty string.
    std::string Header(const std::string& name) const {
        size_t at = sent.find("\r\n" + name + ": ");
        if (at == std::string::npos) return "";
        at += name.size() + 4;
        return sent.substr(at, sent.find("\r\n", at) - at);
    }

    // Runs the client handshake up to the request and answers with `reply` (with the right accept
    // value in place of ACCEPT).
    uint32_t Answer(std::string reply) {
        // This Update writes the request, and with it the key from which the matching accept value
        // is computed. A fixed value would not do, because the key differs from connection to
        // connection.
        EXPECT_EQ(ws->Update(), kUpdateOk);
        std::string accept = ComputeAcceptValue(Header("Sec-WebSocket-Key"));
        size_t at = reply.find("ACCEPT");
        if (at != std::string::npos) reply.replace(at, 6, accept);
        in.bytes += reply;
        // The request is no longer needed once its key is read. Clearing here leaves in sent just
        // what the endpoint writes after the reply, which the refusal rows and the early-send test
        // look at.
        sent.clear();
        return ws->Update();
    }

    // Completes the handshake for the default protocol. The result is that of a single Update, so
    // with a small chunk kUpdateOk can also mean that the reply is still coming in; such a test
    // has to look at the state.
    uint32_t Open() {
        return Answer(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: ACCEPT\r\nSec-WebSocket-Protocol: v1.test.example\r\n\r\n");
    }

    // Takes what is left of the front message, so after a partial read it gives the remainder.
    // With nothing queued it gives an empty string.
    std::string Message() {
        std::string m(ws->PeekMessageSize(), '\0');
        ws->Read(reinterpret_cast<uint8_t*>(m.data()), m.size());
        return m;
    }
};

// A server-to-client frame (unmasked unless a key is given).
std::string Frame(uint8_t b0, const std::string& payload, const uint8_t* mask = nullptr) {
    // The first byte carries the final bit 0x80, three reserved bits and the opcode. 0x82 is a
    // complete binary frame, 0x02 the start of a fragmented one, 0x80 the closing continuation and
    // 0x89 a ping.
    std::string f(1, static_cast<char>(b0));
    uint8_t m = mask ? 0x80 : 0;
    size_t n = payload.size();
    // Picks the shortest of the three length forms. Up to 125 the length sits in the second byte;
    // 126 there announces two more bytes and 127 eight more, high byte first. A payload of 126
    // bytes gives 126, 0, 126, and one of 1 MiB gives 127 and then 0, 0, 0, 0, 0, 16, 0, 0.
    if (n < 126) {
        f += static_cast<char>(m | n);
    } else if (n <= 0xFFFF) {
        f += static_cast<char>(m | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n);
    } else {
        f += static_cast<char>(m | 127);
        for (int i = 7; i >= 0; --i) f += static_cast<char>(uint64_t{n} >> (8 * i));
    }
    std::string p = payload;
    if (mask) {
        f.append(reinterpret_cast<const char*>(mask), 4);
        for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(p[i] ^ mask[i % 4]);
    }
    return f + p;
}

struct Decoded {
    uint8_t b0 = 0;
    bool masked = false;
    size_t headerSize = 0;
    std::string payload;
};

// Decodes the first client frame of `bytes`, unmasking it.
Decoded Decode(const std::string& bytes) {
    // Expects bytes to start with a whole frame; the header is read without looking at the size of
    // the string. Frames behind the first are left alone, so a test that cares about them compares
    // sent.size() as well.
    Decoded d;
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    d.b0 = b[0];
    d.masked = b[1] & 0x80;
    uint64_t n = b[1] & 0x7F;
    size_t at = 2;
    if (n == 126) {
        n = (uint64_t{b[2]} << 8) | b[3];
        at = 4;
    } else if (n == 127) {
        n = 0;
        for (int i = 0; i < 8; ++i) n = (n << 8) | b[2 + i];
        at = 10;
    }
    // Stays zero for an unmasked frame, which makes the XOR below change nothing.
    uint8_t key[4] = {};
    if (d.masked) {
        std::memcpy(key, b + at, 4);
        at += 4;
    }
    d.headerSize = at;
    d.payload = bytes.substr(at, n);
    for (size_t i = 0; i < d.payload.size(); ++i) d.payload[i] = static_cast<char>(d.payload[i] ^ key[i % 4]);
    return d;
}

// The first pair is the example of the WebSocket standard. A key is 16 bytes, so 24 characters
// ending in "==", and dropping one "=" spoils it. In the last case Q (010000) has become R
// (010001): the final byte uses the upper two of those six bits, and the four left over must be
// zero.
TEST(Codec, AcceptValueOfTheProtocolsExample) {
    EXPECT_EQ(ComputeAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(ComputeAcceptValue("dGhlIHNhbXBsZSBub25jZQ="), "");   // not 16 bytes
    EXPECT_EQ(ComputeAcceptValue("dGhlIHNhbXBsZSBub25jZR=="), "");  // bits after the last byte
}

TEST(Codec, Sha1AndBase64KnownAnswers) {
    auto hex = [](const std::array<uint8_t, 20>& d) {
        std::string s;
        char b[3];
        for (uint8_t c : d) {
            snprintf(b, sizeof b, "%02x", c);
            s += b;
        }
        return s;
    };
    std::string abc = "abc";
    EXPECT_EQ(hex(Sha1(reinterpret_cast<const uint8_t*>(abc.data()), 3)),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Padding adds one byte and an eight-byte length: 56 + 1 + 8 = 65, one more than a 64-byte
    // block holds, so the length lands in a second block.
    std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";  // 56 bytes: two blocks
    EXPECT_EQ(hex(Sha1(reinterpret_cast<const uint8_t*>(two.data()), two.size())),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    std::string f = "foobar";
    // Lengths 0 to 6 take in the empty input and each remainder modulo 3, on which the padding
    // depends: one byte over gives "==", two give "=", none gives no padding.
    for (size_t n = 0; n <= 6; ++n) {
        std::string enc = Base64Encode(reinterpret_cast<const uint8_t*>(f.data()), n);
        const char* expected[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
        EXPECT_EQ(enc, expected[n]);
        std::vector<uint8_t> back;
        ASSERT_TRUE(Base64Decode(enc, &back));
        EXPECT_EQ(std::string(back.begin(), back.end()), f.substr(0, n));
    }
}

TEST(ClientHandshake, RequestLinesAndFreshKeys) {
    Harness a, b;
    EXPECT_EQ(a.ws->Update(), kUpdateOk);
    EXPECT_EQ(b.ws->Update(), kUpdateOk);
    EXPECT_EQ(a.sent.substr(0, a.sent.find("\r\n")), "GET / HTTP/1.1");
    EXPECT_EQ(a.Header("Host"), "example.test:1119");
    EXPECT_EQ(a.Header("Upgrade"), "websocket");
    EXPECT_EQ(a.Header("Connection"), "Upgrade");
    EXPECT_EQ(a.Header("Sec-WebSocket-Version"), "13");
    EXPECT_EQ(a.Header("Sec-WebSocket-Protocol"), "v1.test.example");
    std::string key = a.Header("Sec-WebSocket-Key");
    std::vector<uint8_t> raw;
    ASSERT_TRUE(Base64Decode(key, &raw));
    EXPECT_EQ(raw.size(), 16u);
    EXPECT_NE(key, b.Header("Sec-WebSocket-Key"));
    EXPECT_EQ(a.sent.substr(a.sent.size() - 4), "\r\n\r\n");
    EXPECT_EQ(a.ws->GetState(), kStateHandshaking);
}

struct ReplyCase {
    const char* name;
    const char* protocol;  // requested
    const char* reply;
    uint32_t result;
};

class ReplyTable : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTable, OpensOrFails) {
    const ReplyCase& c = GetParam();
    Harness h(kRoleClient, c.protocol);
    EXPECT_EQ(h.Answer(c.reply), c.result) << c.name;
    // Each reply is handed over whole, so kUpdateOk has to mean an open connection here, not one
    // still waiting.
    EXPECT_EQ(h.ws->GetState(), c.result == kUpdateOk ? kStateOpen : kStateFailed) << c.name;
    if (c.result != kUpdateOk) {
        EXPECT_EQ(h.sent, "") << "nothing is sent to the peer";
    }
}

constexpr const char* kP = "v1.test.example";

// The refused replies with status 101 differ from an accepted one in a single header. The protocol
// "test" is part of "v1.test.example", so a substring search would let it through. The wrong
// accept value is well formed but belongs to another key. Status 1010 begins with 101 and shows
// that the code is compared as a whole. Connection may list several words, as long as Upgrade is
// among them.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTable,
    ::testing::Values(
        ReplyCase{"good", kP,
                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: ACCEPT\r\nSec-WebSocket-Protocol: v1.test.example\r\n\r\n",
                  kUpdateOk},
        ReplyCase{"names in other letter case, blanks around values", kP,
                  "HTTP/1.1 101 OK\r\nupgrade:  WebSocket \r\nCONNECTION: keep-alive, Upgrade\r\n"
                  "sec-websocket-accept: ACCEPT\r\nsec-websocket-protocol: v1.test.example\r\n\r\n",
                  kUpdateOk},
        ReplyCase{"no protocol requested, none given", "",
                  "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
                  "ACCEPT\r\n\r\n",
                  kUpdateOk},
        ReplyCase{"protocol requested, none given", kP,
                  "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
                  "ACCEPT\r\n\r\n",
                  kUpdateHandshakeFailed},
        ReplyCase{
            "a part of the requested protocol", kP,
            "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ACCEPT\r\n"
            "Sec-WebSocket-Protocol: test\r\n\r\n",
            kUpdateHandshakeFailed},
        ReplyCase{
            "an empty protocol", kP,
            "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ACCEPT\r\n"
            "Sec-WebSocket-Protocol: \r\n\r\n",
            kUpdateHandshakeFailed},
        ReplyCase{
            "a protocol nobody asked for", "",
            "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ACCEPT\r\n"
            "Sec-WebSocket-Protocol: v1.test.example\r\n\r\n",
            kUpdateHandshakeFailed},
        ReplyCase{"wrong accept", kP,
                  "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: "
                  "v1.test.example\r\n\r\n",
                  kUpdateHandshakeFailed},
        ReplyCase{"no accept", kP,
                  "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Protocol: v1.test.example\r\n\r\n",
                  kUpdateHandshakeFailed},
        ReplyCase{"no upgrade", kP,
                  "HTTP/1.1 101 x\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ACCEPT\r\n"
                  "Sec-WebSocket-Protocol: v1.test.example\r\n\r\n",
                  kUpdateHandshakeFailed},
        ReplyCase{"upgrade to something else", kP,
                  "HTTP/1.1 101 x\r\nUpgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ACCEPT\r\n"
                  "Sec-WebSocket-Protocol: v1.test.example\r\n\r\n",
                  kUpdateHandshakeFailed},
        ReplyCase{
            "no connection upgrade", kP,
            "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: close\r\nSec-WebSocket-Accept: ACCEPT\r\n"
            "Sec-WebSocket-Protocol: v1.test.example\r\n\r\n",
            kUpdateHandshakeFailed},
        ReplyCase{"status 200", kP, "HTTP/1.1 200 OK\r\n\r\n", kUpdateHandshakeFailed},
        ReplyCase{"status 1010", kP, "HTTP/1.1 1010 x\r\n\r\n", kUpdateHandshakeFailed}));

TEST(ClientHandshake, Status200FailsAsSoonAsTwelveBytesAreIn) {
    Harness h;
    EXPECT_EQ(h.Answer("HTTP/1.1 20"), kUpdateOk);
    // The twelfth byte completes the status, and the refusal comes at once, without waiting for
    // the end of the headers.
    h.in.bytes += "0";
    EXPECT_EQ(h.ws->Update(), kUpdateHandshakeFailed);
    EXPECT_EQ(h.ws->Update(), kUpdateHandshakeFailed);
}

TEST(ClientHandshake, HeaderBlockOver8192BytesFails) {
    Harness h;
    EXPECT_EQ(h.Answer("HTTP/1.1 101 x\r\nX-Filler: " + std::string(8200, 'f') + "\r\n\r\n"),
              kUpdateHandshakeFailed);
}

TEST(ClientHandshake, ReplyInOneBytePiecesAndFrameBytesBehindIt) {
    Harness h;
    h.in.chunk = 1;
    EXPECT_EQ(h.Open(), kUpdateOk);
    // The reply is 170 bytes long, so 400 rounds suffice even at one byte per Update, and the
    // bound ends the loop if the state never changes.
    for (int i = 0; i < 400 && h.ws->GetState() == kStateHandshaking; ++i) h.ws->Update();
    EXPECT_EQ(h.ws->GetState(), kStateOpen);
    Harness g;
    // The frame sits directly behind the blank line. Bytes the handshake has read beyond that line
    // have to reach the frame parser, or "first" would be lost.
    g.Answer(
        "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ACCEPT\r\n"
        "Sec-WebSocket-Protocol: v1.test.example\r\n\r\n" +
        Frame(0x82, "first"));
    EXPECT_EQ(g.ws->GetState(), kStateOpen);
    EXPECT_EQ(g.Message(), "first");
    char p[32];
    // The count includes the terminator: 15 characters and one more make 16. A buffer of 15 is
    // refused with 0 instead of receiving a shortened name.
    EXPECT_EQ(g.ws->GetProtocol(p, sizeof p), 16u);
    EXPECT_STREQ(p, "v1.test.example");
    EXPECT_EQ(g.ws->GetProtocol(p, 15), 0u);
}

TEST(Frames, LengthFormsMaskingAndTheLimit) {
    Harness h;
    ASSERT_EQ(h.Open(), kUpdateOk);
    // The header is two bytes, the length extension and the four-byte key: 2 + 0 + 4 = 6, 2 + 2 +
    // 4 = 8, 2 + 8 + 4 = 14. The lengths stand on both sides of each change of form.
    struct {
        size_t length;
        size_t header;
    } cases[] = {{0, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}, {kMaxPayload, 14}};
    for (const auto& c : cases) {
        std::string payload(c.length, '\0');
        // The pattern repeats after 256 bytes and not after 4, so a payload that is shifted, or
        // unmasked with a displaced key, does not compare equal.
        for (size_t i = 0; i < c.length; ++i) payload[i] = static_cast<char>(i * 31 + 7);
        h.sent.clear();
        ASSERT_EQ(
            h.ws->Send(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), kMessageBinary),
            kSendQueued);
        h.ws->Update();
        Decoded d = Decode(h.sent);
        EXPECT_EQ(d.b0, 0x82);
        EXPECT_TRUE(d.masked);
        EXPECT_EQ(d.headerSize, c.header) << c.length;
        EXPECT_EQ(h.sent.size(), c.header + c.length);
        EXPECT_TRUE(d.payload == payload) << c.length;
    }
    std::string tooLong(kMaxPayload + 1, 'x');
    EXPECT_EQ(h.ws->Send(reinterpret_cast<const uint8_t*>(tooLong.data()), tooLong.size(), kMessageBinary),
              kSendTooLong);
    h.sent.clear();
    h.ws->Send(reinterpret_cast<const uint8_t*>("t"), 1, kMessageText);
    h.ws->Update();
    EXPECT_EQ(Decode(h.sent).b0, 0x81);
}

TEST(Frames, EveryFrameHasItsOwnMaskingKey) {
    Harness h;
    ASSERT_EQ(h.Open(), kUpdateOk);
    std::vector<std::string> keys;
    for (int i = 0; i < 16; ++i) {
        h.sent.clear();
        h.ws->Send(reinterpret_cast<const uint8_t*>("abcd"), 4, kMessageBinary);
        h.ws->Update();
        keys.push_back(h.sent.substr(2, 4));
    }
    // Sorting brings equal keys together, which unique needs to find them. Sixteen keys form 120
    // pairs, so random 32-bit keys repeat by accident about once in 36 million runs.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end());
}

TEST(Frames, SendBeforeTheHandshakeEndsIsWrittenAfterIt) {
    Harness h;
    // Queued while no connection exists. Answer drops the request from sent, so the frame found
    // there was written by the Update that opened the connection.
    h.ws->Send(reinterpret_cast<const uint8_t*>("early"), 5, kMessageBinary);
    ASSERT_EQ(h.Open(), kUpdateOk);
    EXPECT_EQ(Decode(h.sent).payload, "early");
}

TEST(Frames, MessagesEmptyFramesAndPartialReads) {
    Harness h;
    ASSERT_EQ(h.Open(), kUpdateOk);
    h.in.bytes = Frame(0x82, "") + Frame(0x82, "hello world") + Frame(0x81, "text");
    EXPECT_EQ(h.ws->Update(), kUpdateOk);
    // The empty message in front is not reported, since a size of 0 means that nothing is waiting.
    EXPECT_EQ(h.ws->PeekMessageSize(), 11u);
    uint8_t part[5];
    // Takes 5 of the 11 bytes. The other 6 stay at the front and keep their end, so " world" does
    // not run into "text".
    h.ws->Read(part, sizeof part);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(part), 5), "hello");
    EXPECT_EQ(h.ws->PeekMessageSize(), 6u);
    EXPECT_EQ(h.Message(), " world");
    EXPECT_EQ(h.Message(), "text");
    EXPECT_EQ(h.ws->PeekMessageSize(), 0u);
}

TEST(Frames, FragmentsAreOneMessageWithControlFramesBetween) {
    Harness h;
    ASSERT_EQ(h.Open(), kUpdateOk);
    h.in.chunk = 3;
    // The ping between the fragments is answered without disturbing the message, and the empty
    // continuation adds nothing without ending it. The final 0x80 closes the message, so the 0x82
    // behind it may start a new one.
    h.in.bytes = Frame(0x02, "ab") + Frame(0x89, "p") + Frame(0x00, "") + Frame(0x00, "cd") +
                 Frame(0x80, "e") + Frame(0x82, "next");
    for (int i = 0; i < 50; ++i) ASSERT_EQ(h.ws->Update(), kUpdateOk);
    EXPECT_EQ(h.Message(), "abcde");
    EXPECT_EQ(h.Message(), "next");
    Decoded pong = Decode(h.sent);
    EXPECT_EQ(pong.b0, 0x8A);
    EXPECT_EQ(pong.payload, "p");
    // A fragmented message ending in an empty frame is delivered too.
    h.in.bytes = Frame(0x02, "xy") + Frame(0x80, "");
    // The chunk is still 3, so these six bytes need two reads, both made by this one Update.
    h.ws->Update();
    EXPECT_EQ(h.Message(), "xy");
}

TEST(Frames, PingsGetOnePongPerIntervalEchoingThePayload) {
    Harness h;
    ASSERT_EQ(h.Open(), kUpdateOk);
    // Both pings arrive at the same clock value, so the second falls into the interval that the
    // first pong opened.
    h.in.bytes = Frame(0x89, "one") + Frame(0x89, "two");
    h.ws->Update();
    Decoded d = Decode(h.sent);
    EXPECT_EQ(d.b0, 0x8A);
    EXPECT_TRUE(d.masked);
    EXPECT_EQ(d.payload, "one");
    EXPECT_EQ(h.sent.size(), d.headerSize + 3) << "the second ping goes unanswered";
    h.sent.clear();
    h.now += 15'000'000'001;
    h.in.bytes = Frame(0x89, "");
    h.ws->Update();
    EXPECT_EQ(Decode(h.sent).b0, 0x8A);
    EXPECT_EQ(Decode(h.sent).payload, "");
    h.sent.clear();
    h.in.bytes = Frame(0x8A, "unsolicited");
    EXPECT_EQ(h.ws->Update(), kUpdateOk);
    EXPECT_EQ(h.sent, "");
}

TEST(Frames, CloseFrameClosesWithoutAReply) {
    Harness h;
    ASSERT_EQ(h.Open(), kUpdateOk);
    // The close payload is the status 1000, high byte first: 3 * 256 + 232. The message before the
    // close stays readable afterwards, the one behind it is dropped.
    h.in.bytes = Frame(0x82, "last") + Frame(0x88, std::string("\x03\xe8", 2)) + Frame(0x82, "ignored");
    EXPECT_EQ(h.ws->Update(), kUpdateClosed);
    EXPECT_EQ(h.ws->GetState(), kStateClosed);
    EXPECT_EQ(h.ws->Update(), kUpdateClosed);
    EXPECT_EQ(h.sent, "");
    EXPECT_EQ(h.Message(), "last");
    EXPECT_EQ(h.ws->PeekMessageSize(), 0u);
}

struct BadFrame {
    const char* name;
    std::string bytes;
};

class BadFrames : public ::testing::TestWithParam<BadFrame> {};

TEST_P(BadFrames, AreRefused) {
    Harness h;
    ASSERT_EQ(h.Open(), kUpdateOk);
    h.in.bytes = GetParam().bytes;
    uint32_t r = kUpdateOk;
    // The larger rows may need more than one Update to be read; the loop ends with the first
    // result other than kUpdateOk.
    for (int i = 0; i < 4 && r == kUpdateOk; ++i) r = h.ws->Update();
    EXPECT_EQ(r, kUpdateBadFrame) << GetParam().name;
    EXPECT_EQ(h.ws->PeekMessageSize(), 0u);
}

// A refusal is final: the message before it is kept, nothing behind it is parsed, and every
// later Update reports the refusal again.
TEST_P(BadFrames, NothingAfterARefusalIsParsed) {
    Harness h;
    ASSERT_EQ(h.Open(), kUpdateOk);
    h.in.bytes = Frame(0x82, "good") + GetParam().bytes + Frame(0x82, "after") + Frame(0x82, "more");
    uint32_t r = kUpdateOk;
    for (int i = 0; i < 4 && r == kUpdateOk; ++i) r = h.ws->Update();
    EXPECT_EQ(r, kUpdateBadFrame) << GetParam().name;
    EXPECT_EQ(h.Message(), "good") << GetParam().name;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(h.ws->Update(), kUpdateBadFrame) << GetParam().name;
    EXPECT_EQ(h.ws->PeekMessageSize(), 0u) << GetParam().name;
    // GetState does not tell of the refusal, so an owner has to act on the result of Update.
    EXPECT_EQ(h.ws->GetState(), kStateOpen) << "the state stays as it was";
}

const uint8_t kMask[4] = {1, 2, 3, 4};

std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

// The reserved-bit rows are 0x82 with 0x40, 0x20 or 0x10 added. A ping of 126 bytes is one over
// what a control frame may carry. The first long length ends in 0x20, 0, 1, which is 2097153, one
// over 2 MiB, and has to be refused on its header, as no such payload follows. The top bit would
// make a length negative if it were read as signed. The two large fragments make exactly 2 MiB
// together, and the last byte goes over.
INSTANTIATE_TEST_SUITE_P(
    Rules, BadFrames,
    ::testing::Values(BadFrame{"RSV1", Frame(0xC2, "x")}, BadFrame{"RSV2", Frame(0xA2, "x")},
                      BadFrame{"RSV3", Frame(0x92, "x")}, BadFrame{"opcode 3", Frame(0x83, "x")},
                      BadFrame{"opcode 7", Frame(0x87, "")}, BadFrame{"opcode 11", Frame(0x8B, "x")},
                      BadFrame{"opcode 15", Frame(0x8F, "")},
                      BadFrame{"masked server frame", Frame(0x82, "x", kMask)},
                      BadFrame{"ping of 126 bytes", Frame(0x89, std::string(126, 'p'))},
                      BadFrame{"fragmented ping", Frame(0x09, "p")},
                      BadFrame{"continuation without a start", Frame(0x80, "x")},
                      BadFrame{"new message inside a fragmented one", Frame(0x02, "a") + Frame(0x82, "b")},
                      BadFrame{"64-bit length above 2 MiB", Bytes({0x82, 127, 0, 0, 0, 0, 0, 0x20, 0, 1})},
                      BadFrame{"64-bit length with the top bit",
                               Bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1})},
                      BadFrame{"fragments adding up to more than 2 MiB",
                               Frame(0x02, std::string(1 << 20, 'a')) +
                                   Frame(0x00, std::string(1 << 20, 'b')) + Frame(0x80, "c")}));

TEST(Frames, MessageOfExactly2MiBIsDelivered) {
    Harness h;
    ASSERT_EQ(h.Open(), kUpdateOk);
    std::string big(kMaxPayload, 'm');
    h.in.bytes = Frame(0x82, big);
    EXPECT_EQ(h.ws->Update(), kUpdateOk);
    EXPECT_EQ(h.ws->PeekMessageSize(), kMaxPayload);
}

// A flooding peer: one Update does bounded work and stops reading while the received messages
// pile up; everything arrives, in order, as the owner reads.
TEST(Frames, OneUpdateIsBoundedUnderAFlood) {
    // A maxQueued of 0 stands for floods that leave no message behind, the frames being empty or
    // pongs.
    struct Flood {
        const char* name;
        std::string frame;  // repeated
        size_t count;
        size_t maxQueued;  // messages one Update may leave queued
    };
    const std::string big(1536 * 1024, 'b');
    for (const Flood& f : {Flood{"tiny messages", Frame(0x82, "x"), 100000, kMaxQueuedMessages},
                           Flood{"empty frames", Frame(0x82, ""), 100000, 0},
                           Flood{"pongs", Frame(0x8A, ""), 100000, 0},
                           Flood{"large messages", Frame(0x82, big), 6, 2}}) {
        Harness h;
        ASSERT_EQ(h.Open(), kUpdateOk);
        for (size_t i = 0; i < f.count; ++i) h.in.bytes += f.frame;
        // Marks the end of the input. As order is kept, seeing it means that everything before it
        // has been parsed.
        h.in.bytes += Frame(0x82, "end");
        size_t delivered = 0;
        bool end = false;
        // The cap turns an endpoint that stops making progress into a failed check instead of an
        // endless loop.
        for (int call = 0; call < 100000 && !end; ++call) {
            h.in.reads = 0;
            ASSERT_EQ(h.ws->Update(), kUpdateOk) << f.name;
            EXPECT_LE(h.in.reads, size_t{kMaxPassesPerUpdate}) << f.name;
            size_t queued = 0;
            while (h.ws->PeekMessageSize() != 0) {
                std::string m = h.Message();
                ++queued;
                if (m == "end") {
                    end = true;
                } else {
                    ++delivered;
                }
            }
            // One above the limit is allowed, because "end" can arrive in the same Update as the
            // last frames of the flood. For empty frames and pongs it is the whole queue.
            EXPECT_LE(queued, f.maxQueued + 1) << f.name;
            if (queued > f.maxQueued + 1) break;
        }
        EXPECT_TRUE(end) << f.name;
        EXPECT_EQ(delivered, f.maxQueued ? f.count : 0) << f.name;
    }
}

TEST(KeepAlive, PingsOnTheIntervalAndTimesOutWithoutPong) {
    Harness h(kRoleClient, kP, true);
    ASSERT_EQ(h.Open(), kUpdateOk);
    EXPECT_EQ(h.sent, "");
    h.now += 15'000'000'001;
    EXPECT_EQ(h.ws->Update(), kUpdateOk);
    EXPECT_EQ(Decode(h.sent).b0, 0x89);
    // The pong restarts the wait. A clock 14'000'000'000 further on is still within bounds, while
    // another 60'000'000'000 without a pong is not.
    h.in.bytes = Frame(0x8A, "");
    h.now += 1;
    EXPECT_EQ(h.ws->Update(), kUpdateOk);
    h.now += 14'000'000'000;
    EXPECT_EQ(h.ws->Update(), kUpdateOk);
    h.now += 60'000'000'000;
    h.sent.clear();
    EXPECT_EQ(h.ws->Update(), kUpdateKeepAliveTimeout);
    EXPECT_EQ(Decode(h.sent).b0, 0x89) << "the due ping still went out";
    // A timeout is reported, not acted on: the state remains open, and ending the connection is
    // left to the owner.
    EXPECT_EQ(h.ws->GetState(), kStateOpen);
}

// Client and server endpoints joined back to back.
struct Pair {
    // The client asks for one protocol and the server knows two, so the server has to find the
    // match in second place of its list.
    Harness client{kRoleClient, "v2.test.example"};
    Harness server{kRoleServer, "v1.test.example, v2.test.example"};
    // Carries the bytes both ways in a fixed order. Request, reply and the opening of the client
    // take two rounds; ten leave room for the messages after it. Each sent is cleared once passed
    // on, or the peer would receive it again.
    void Pump() {
        for (int i = 0; i < 10; ++i) {
            client.ws->Update();
            server.in.bytes += client.sent;
            client.sent.clear();
            server.ws->Update();
            client.in.bytes += server.sent;
            server.sent.clear();
        }
    }
};

TEST(ServerRole, TalksToTheClient) {
    Pair p;
    p.Pump();
    ASSERT_EQ(p.client.ws->GetState(), kStateOpen);
    ASSERT_EQ(p.server.ws->GetState(), kStateOpen);
    char proto[32];
    ASSERT_GT(p.server.ws->GetProtocol(proto, sizeof proto), 0u);
    EXPECT_STREQ(proto, "v2.test.example");
    // Longer than 65535, so it crosses in the eight-byte length form, masked, while "down" travels
    // the other way unmasked.
    std::string big(70000, 'b');
    p.client.ws->Send(reinterpret_cast<const uint8_t*>(big.data()), big.size(), kMessageBinary);
    p.server.ws->Send(reinterpret_cast<const uint8_t*>("down"), 4, kMessageBinary);
    p.Pump();
    EXPECT_TRUE(p.server.Message() == big);
    EXPECT_EQ(p.client.Message(), "down");
    // A server refuses unmasked frames.
    p.server.in.bytes = Frame(0x82, "unmasked");
    EXPECT_EQ(p.server.ws->Update(), kUpdateBadFrame);
}

TEST(ServerRole, PlainHttpAndRefusals) {
    Harness s(kRoleServer, kP);
    s.ws->SetHttpRequestHandler([](const std::string& path, std::string* body) {
        if (path != "/status") return false;
        *body = "fine";
        return true;
    });
    // Two requests stand back to back, and a single Update answers both. The line break behind
    // each body is not counted: "fine" has length 4 and "404" has 3.
    s.in.bytes = "GET /status HTTP/1.1\r\nHost: x\r\n\r\nGET /other HTTP/1.1\r\n\r\n";
    s.ws->Update();
    EXPECT_EQ(s.sent,
              "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Type: text/html\r\n\r\nfine\r\n"
              "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nContent-Type: text/html\r\n\r\n404\r\n");
    EXPECT_EQ(s.ws->GetState(), kStateHandshaking);
    Harness bad(kRoleServer, kP);
    bad.in.bytes = "POST / HTTP/1.1\r\n\r\n";
    EXPECT_EQ(bad.ws->Update(), kUpdateHandshakeFailed);
    Harness version(kRoleServer, kP);
    version.in.bytes =
        "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
        "dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 8\r\n\r\n";
    EXPECT_EQ(version.ws->Update(), kUpdateHandshakeFailed);
    Harness ok(kRoleServer, kP);
    // The key is the standard's example, so the accept value checked below is known in advance.
    ok.in.bytes =
        "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
        "dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: v1.test.example\r\n\r\n";
    EXPECT_EQ(ok.ws->Update(), kUpdateOk);
    EXPECT_NE(ok.sent.find("HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: WebSocket\r\n"),
              std::string::npos);
    EXPECT_NE(ok.sent.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    EXPECT_EQ(ok.ws->GetState(), kStateOpen);
    EXPECT_TRUE(ok.ws->IsServer());
    EXPECT_TRUE(ok.ws->Connect());
}

}  // namespace
