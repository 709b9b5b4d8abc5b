/*
 * Computes SHA-1 digests and converts between bytes and base64 text. Sha1 cuts its input into
 * 64-byte blocks, pads the end in a local buffer and lets Sha1Block fold the blocks into five
 * running words. Encoder and decoder work in groups of three bytes and four characters. No state
 * is kept between calls.
 */
#include "qnrt-websocket/Codec.h"

#include <cstring>

namespace qnrt::websocket {

namespace {

// n must be 1 to 31, because shifting a 32-bit value by 32 is undefined; the callers here use 1, 5
// and 30.
uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Blocks must come in input order, since the words one block leaves in h are the starting values
// of the next.
void Sha1Block(uint32_t h[5], const uint8_t* p) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t{p[4 * i]} << 24) | (uint32_t{p[4 * i + 1]} << 16) | (uint32_t{p[4 * i + 2]} << 8) |
               uint32_t{p[4 * i + 3]};
    for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = Rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks a character outside the alphabet, '=' included, so Base64Decode has to deal with
// padding before it calls this.
int Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::array<uint8_t, 20> Sha1(const uint8_t* data, size_t length) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    size_t full = length / 64;
    for (size_t i = 0; i < full; ++i) Sha1Block(h, data + 64 * i);
    uint8_t tail[128] = {};
    size_t rest = length - 64 * full;
    if (rest) std::memcpy(tail, data + 64 * full, rest);
    tail[rest] = 0x80;
    // The 0x80 byte and the 8-byte length must fit behind the rest: 55 bytes give 55 + 9 = 64 and
    // one block, 56 give 65 and two.
    size_t tailSize = rest + 1 + 8 <= 64 ? 64 : 128;
    uint64_t bits = static_cast<uint64_t>(length) * 8;
    // The length in bits goes last, most significant byte first; an input of 3 bytes ends the
    // block with 0x18.
    for (int i = 0; i < 8; ++i) tail[tailSize - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    Sha1Block(h, tail);
    if (tailSize == 128) Sha1Block(h, tail + 64);
    std::array<uint8_t, 20> out;
    for (int i = 0; i < 5; ++i) {
        out[4 * i] = static_cast<uint8_t>(h[i] >> 24);
        out[4 * i + 1] = static_cast<uint8_t>(h[i] >> 16);
        out[4 * i + 2] = static_cast<uint8_t>(h[i] >> 8);
        out[4 * i + 3] = static_cast<uint8_t>(h[i]);
    }
    return out;
}

std::string Base64Encode(const uint8_t* data, size_t length) {
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left makes two characters, filled up with zero bits: 0x4D gives "TQ==".
    if (length - i == 1) {
        uint32_t v = uint32_t{data[i]} << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (length - i == 2) {
        uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

bool Base64Decode(std::string_view text, std::vector<uint8_t>* out) {
    if (text.size() % 4 != 0) return false;
    // Collected apart, so that *out stays untouched when a later group is refused.
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + j];
            // Padding counts in the third or fourth place of the last group; elsewhere '=' reaches
            // Value and is refused.
            if (c == '=' && last && j >= 2) {
                v[j] = 0;
                ++pad;
                continue;
            }
            if (pad) return false;  // data after padding
            v[j] = Value(c);
            if (v[j] < 0) return false;
        }
        uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        // The bits that padding leaves over must be zero: "TQ==" passes, while "TR==" leaves
        // 0x1000 in the low 16 bits of n and fails.
        if (pad == 2 && (n & 0xFFFF) != 0) return false;
        if (pad == 1 && (n & 0xFF) != 0) return false;
        bytes.push_back(static_cast<uint8_t>(n >> 16));
        if (pad < 2) bytes.push_back(static_cast<uint8_t>(n >> 8));
        if (pad < 1) bytes.push_back(static_cast<uint8_t>(n));
    }
    *out = std::move(bytes);
    return true;
}

}  // namespace qnrt::websocket
