/*
 * Computes SHA-256 incrementally: starting a digest picks a block function, updates feed it whole
 * 64-byte blocks and buffer the rest, and finishing adds the padding and writes the digest. The
 * state carries the chaining words, the buffered tail and the bit length, from which the fill of
 * the buffer is derived. The two block functions give the same result and differ only in the
 * instructions they use. A digest must be started before it is updated, and one state must not be
 * used by two threads at once.
 */
#include "content/Sha256.h"

#include <cstring>

#include "content/CpuFeatures.h"

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif
#if defined(__x86_64__)
#define HYV_SHA256_HAVE_SHANI 1
#endif

namespace hyv {
namespace {

// The alignment is required: both vector paths read this table with aligned 16-byte loads, which
// fault on a misaligned address.
alignas(64) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// `n` must be 1 to 31, as 0 would shift by 32, which is undefined.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Used only by the build without SSE2, hence the attribute. memcpy allows any alignment, and the
// swap assumes a little-endian host: bytes 01 02 03 04 give 0x01020304.
[[maybe_unused]] inline uint32_t LoadBe32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline void StoreBe32(uint8_t* p, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline void StoreBe64(uint8_t* p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// Trusts `dispatch`, which Sha256Init sets to kShaNi only after checking the CPU; writing the
// field directly would bypass that check.
void RunBlocks(Sha256State& s, const uint8_t* blocks, size_t count) {
#if HYV_SHA256_HAVE_SHANI
    if (s.dispatch == Sha256Dispatch::kShaNi) {
        Sha256BlockShaNi(s.h, blocks, count);
        return;
    }
#endif
    Sha256BlockPortable(s.h, blocks, count);
}

}  // namespace

// The message schedule is expanded first, four words at a time in SSE2 registers (part of every
// x86-64 CPU), with the round constants already added; the rounds then run on scalar registers with
// the eight working variables renamed instead of shifted.
// Sigma functions nested so each needs one register: ror(ror(ror(x, 14) ^ x, 5) ^ x, 6) is
// ror 6 ^ ror 11 ^ ror 25.
#define HYV_S0(x) Rotr(Rotr(Rotr(x, 9) ^ (x), 11) ^ (x), 2)
#define HYV_S1(x) Rotr(Rotr(Rotr(x, 14) ^ (x), 5) ^ (x), 6)
// The two schedule functions end in a plain shift, not a third rotation, so they cannot be nested
// like the two above.
#define HYV_G0(x) (Rotr(x, 7) ^ Rotr(x, 18) ^ ((x) >> 3))
#define HYV_G1(x) (Rotr(x, 17) ^ Rotr(x, 19) ^ ((x) >> 10))
// Takes the bit of y where x is 1 and that of z where x is 0: (y ^ z) ^ z is y, and 0 ^ z is z.
#define HYV_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)); a ^ b of one round is b ^ c of the next, kept in `bc`.
#define HYV_ROUND(a, b, c, d, e, f, g, h, wk)                   \
    do {                                                        \
        uint32_t t1 = (h) + HYV_S1(e) + HYV_CH(e, f, g) + (wk); \
        uint32_t ab = (a) ^ (b);                                \
        uint32_t t2 = HYV_S0(a) + ((b) ^ (ab & bc));            \
        bc = ab;                                                \
        (d) += t1;                                              \
        (h) = t1 + t2;                                          \
    } while (0)

namespace {

#if defined(__SSE2__)
// SSE2 has no vector rotate, so two shifts are combined in each of the four lanes; `n` must be 1
// to 31 here too.
inline __m128i Rotr4(__m128i x, int n) {
    return _mm_or_si128(_mm_srli_epi32(x, n), _mm_slli_epi32(x, 32 - n));
}

// Big-endian load of four message words with SSE2 only.
inline __m128i LoadWords(const uint8_t* p) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The byte shuffle instruction needs SSSE3, so the reversal takes two steps: bytes 01 02 03 04
    // become 02 01 04 03 here, and swapping the 16-bit halves then gives 04 03 02 01, which loads
    // as 0x01020304.
    x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);
}

// W[t..t+3] from the four previous groups w0 = W[t-16..t-13] ... w3 = W[t-4..t-1].
inline __m128i NextWords(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
    const __m128i s0in = _mm_or_si128(_mm_srli_si128(w0, 4), _mm_slli_si128(w1, 12));  // W[t-15..t-12]
    const __m128i w7 = _mm_or_si128(_mm_srli_si128(w2, 4), _mm_slli_si128(w3, 12));    // W[t-7..t-4]
    const __m128i g0 = _mm_xor_si128(_mm_xor_si128(Rotr4(s0in, 7), Rotr4(s0in, 18)), _mm_srli_epi32(s0in, 3));
    // Each word is W[t-16] + sigma0(W[t-15]) + W[t-7] + sigma1(W[t-2]). Only the sigma1 term is
    // still missing, and it needs two steps because the last two words depend on the first two of
    // this same group.
    __m128i t = _mm_add_epi32(_mm_add_epi32(w0, g0), w7);
    // sigma1 of W[t-2] and W[t-1] completes the first two words ...
    const __m128i hi = _mm_shuffle_epi32(w3, 0xFE);
    __m128i g1 = _mm_xor_si128(_mm_xor_si128(Rotr4(hi, 17), Rotr4(hi, 19)), _mm_srli_epi32(hi, 10));
    // Only the lower two lanes are kept; the upper ones hold sigma1 of a repeated W[t-1] and must
    // not be added.
    t = _mm_add_epi32(t, _mm_move_epi64(g1));
    // ... and sigma1 of those two the last two.
    const __m128i lo = _mm_shuffle_epi32(t, 0x40);
    g1 = _mm_xor_si128(_mm_xor_si128(Rotr4(lo, 17), Rotr4(lo, 19)), _mm_srli_epi32(lo, 10));
    // The two byte shifts clear the lower half of `g1`, so the first two words, already complete,
    // are not changed again.
    return _mm_add_epi32(t, _mm_slli_si128(_mm_srli_si128(g1, 8), 8));
}

// `wk` must be 16-byte aligned and point to the group's own four words; `group` selects the
// matching constants, so group 5 uses kRound[20..23].
inline void StoreWk(uint32_t* wk, __m128i w, int group) {
    _mm_store_si128(reinterpret_cast<__m128i*>(wk),
                    _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * group))));
}
#endif

}  // namespace

// The message schedule runs four words at a time in SSE2 registers (part of every x86-64 CPU),
// interleaved with the scalar rounds so both kinds of execution unit stay busy; the rounds use
// W + K words prepared four at a time.
void Sha256BlockPortable(uint32_t state[8], const uint8_t* blocks, size_t count) {
    // Holds W + K for all 64 rounds; the alignment is needed by the aligned store in StoreWk.
    alignas(16) uint32_t wk[64];
    for (; count > 0; --count, blocks += kSha256BlockSize) {
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        // Seeds the value that HYV_ROUND expects from a previous round; it must be set again for
        // each block, since the state has changed.
        uint32_t bc = b ^ c;
#if defined(__SSE2__)
        // A ring of the latest 16 schedule words without constants, with group g in slot g & 3.
        // The recurrence needs the plain words, so the sums go only to `wk`.
        __m128i w[4];
        for (int i = 0; i < 4; ++i) {
            w[i] = LoadWords(blocks + 16 * i);
            StoreWk(wk + 4 * i, w[i], i);
        }
#pragma GCC unroll 8
        for (int i = 0; i < 64; i += 8) {
            // Groups i/4 + 4 and i/4 + 5 of the schedule while rounds i .. i+7 run.
            if (i < 48) {
                // At i = 8 this is group 6: W[24..27] replaces W[8..11] in slot 2, the oldest
                // group and no longer needed afterwards. The last pass that extends the schedule,
                // i = 40, makes groups 14 and 15, ending at W[63].
                const int g0 = i / 4 + 4;
                w[g0 & 3] = NextWords(w[g0 & 3], w[(g0 + 1) & 3], w[(g0 + 2) & 3], w[(g0 + 3) & 3]);
                StoreWk(wk + 4 * g0, w[g0 & 3], g0);
            }
            // Each call moves the names by one place instead of copying eight variables. After
            // eight calls every name is back in its own role, so the loop must advance in steps of
            // eight.
            HYV_ROUND(a, b, c, d, e, f, g, h, wk[i + 0]);
            HYV_ROUND(h, a, b, c, d, e, f, g, wk[i + 1]);
            HYV_ROUND(g, h, a, b, c, d, e, f, wk[i + 2]);
            HYV_ROUND(f, g, h, a, b, c, d, e, wk[i + 3]);
            if (i < 48) {
                const int g1 = i / 4 + 5;
                w[g1 & 3] = NextWords(w[g1 & 3], w[(g1 + 1) & 3], w[(g1 + 2) & 3], w[(g1 + 3) & 3]);
                StoreWk(wk + 4 * g1, w[g1 & 3], g1);
            }
            HYV_ROUND(e, f, g, h, a, b, c, d, wk[i + 4]);
            HYV_ROUND(d, e, f, g, h, a, b, c, wk[i + 5]);
            HYV_ROUND(c, d, e, f, g, h, a, b, wk[i + 6]);
            HYV_ROUND(b, c, d, e, f, g, h, a, wk[i + 7]);
        }
#else
        for (int i = 0; i < 16; ++i) wk[i] = LoadBe32(blocks + 4 * i);
        for (int i = 16; i < 64; ++i) wk[i] = HYV_G1(wk[i - 2]) + wk[i - 7] + HYV_G0(wk[i - 15]) + wk[i - 16];
        // The constants are added only after the whole expansion, because the recurrence above
        // reads earlier words without them.
        for (int i = 0; i < 64; ++i) wk[i] += kRound[i];
        for (int i = 0; i < 64; i += 8) {
            HYV_ROUND(a, b, c, d, e, f, g, h, wk[i + 0]);
            HYV_ROUND(h, a, b, c, d, e, f, g, wk[i + 1]);
            HYV_ROUND(g, h, a, b, c, d, e, f, wk[i + 2]);
            HYV_ROUND(f, g, h, a, b, c, d, e, wk[i + 3]);
            HYV_ROUND(e, f, g, h, a, b, c, d, wk[i + 4]);
            HYV_ROUND(d, e, f, g, h, a, b, c, wk[i + 5]);
            HYV_ROUND(c, d, e, f, g, h, a, b, wk[i + 6]);
            HYV_ROUND(b, c, d, e, f, g, h, a, wk[i + 7]);
        }
#endif
        // Adding the block's result to its starting state chains the blocks, so they must be
        // processed in message order.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#undef HYV_S0
#undef HYV_S1
#undef HYV_G0
#undef HYV_G1
#undef HYV_CH
#undef HYV_MAJ
#undef HYV_ROUND

#if HYV_SHA256_HAVE_SHANI
// The attribute enables these instructions for this function alone, so the rest of the file still
// runs on CPUs without them.
__attribute__((target("sha,sse4.1,ssse3"))) void Sha256BlockShaNi(uint32_t state[8], const uint8_t* blocks,
                                                                  size_t count) {
    // Reverses the bytes inside each 32-bit word, turning the big-endian message into native
    // words.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    const __m128i* k = reinterpret_cast<const __m128i*>(kRound);

    // The instructions keep the working variables as ABEF and CDGH.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);
    // From the lowest lane up, `tmp` holds b a d c and `st1` holds h g f e. The next two steps
    // combine them into f e b a (ABEF read from the top) and h g d c (CDGH).
    __m128i st1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
    __m128i st0 = _mm_alignr_epi8(tmp, st1, 8);
    st1 = _mm_blend_epi16(st1, tmp, 0xF0);

    for (; count > 0; --count, blocks += kSha256BlockSize) {
        // Kept for the addition at the end of the block, in the same lane order as the working
        // values.
        const __m128i abef = st0;
        const __m128i cdgh = st1;
        __m128i m[4];
        __m128i msg;

#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)),
                                    byteSwap);
            msg = _mm_add_epi32(m[i], _mm_load_si128(&k[i]));
            // Each instruction runs two rounds with the two low lanes of `msg`, and returns the
            // new ABEF while the old ABEF serves as CDGH. The first call therefore swaps the roles
            // of `st0` and `st1`, and the second, fed with the upper two lanes, swaps them back.
            st1 = _mm_sha256rnds2_epu32(st1, st0, msg);
            st0 = _mm_sha256rnds2_epu32(st0, st1, _mm_shuffle_epi32(msg, 0x0E));
        }
#pragma GCC unroll 12
        for (int i = 4; i < 16; ++i) {
            // W[4i..4i+3] from the four previous groups.
            __m128i next = _mm_sha256msg1_epu32(m[i & 3], m[(i + 1) & 3]);
            // msg1 has supplied W[t-16] + sigma0(W[t-15]); this adds W[t-7..t-4], taken across two
            // groups. It must happen before msg2, which derives the last two words from the
            // finished first two.
            next = _mm_add_epi32(next, _mm_alignr_epi8(m[(i + 3) & 3], m[(i + 2) & 3], 4));
            next = _mm_sha256msg2_epu32(next, m[(i + 3) & 3]);
            m[i & 3] = next;
            msg = _mm_add_epi32(next, _mm_load_si128(&k[i]));
            st1 = _mm_sha256rnds2_epu32(st1, st0, msg);
            st0 = _mm_sha256rnds2_epu32(st0, st1, _mm_shuffle_epi32(msg, 0x0E));
        }
        st0 = _mm_add_epi32(st0, abef);
        st1 = _mm_add_epi32(st1, cdgh);
    }

    // Undoes the lane order used by the rounds: `tmp` becomes a b e f and `st1` becomes g h c d,
    // from which a b c d and e f g h are joined.
    tmp = _mm_shuffle_epi32(st0, 0x1B);
    st1 = _mm_shuffle_epi32(st1, 0xB1);
    st0 = _mm_blend_epi16(tmp, st1, 0xF0);
    st1 = _mm_alignr_epi8(st1, tmp, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), st0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), st1);
}
#else
// Keeps the declared function defined on other targets, with the same result.
void Sha256BlockShaNi(uint32_t state[8], const uint8_t* blocks, size_t count) {
    Sha256BlockPortable(state, blocks, count);
}
#endif

bool Sha256ShaNiAvailable() {
#if HYV_SHA256_HAVE_SHANI
    // The other three sets are tested as well because the function also uses their shuffles,
    // alignments and blends.
    return CpuHasFeatures(kCpuFeatureSse2 | kCpuFeatureSsse3 | kCpuFeatureSse41 | kCpuFeatureSha);
#else
    return false;
#endif
}

void Sha256Init(Sha256State& state) {
    Sha256Init(state, Sha256ShaNiAvailable() ? Sha256Dispatch::kShaNi : Sha256Dispatch::kPortable);
}

void Sha256Init(Sha256State& state, Sha256Dispatch dispatch) {
    // Makes a request for kShaNi harmless on a CPU that would fault on those instructions.
    if (dispatch == Sha256Dispatch::kShaNi && !Sha256ShaNiAvailable()) dispatch = Sha256Dispatch::kPortable;
    state.dispatch = dispatch;
    // A length of 0 also marks `block` as empty, so its old bytes need no clearing.
    state.bitLength = 0;
    std::memcpy(state.h, kInitial, sizeof(kInitial));
}

void Sha256Update(Sha256State& state, const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // The fill is the byte count modulo 64: after 70 bytes `bitLength` is 560, and 70 & 63 is 6.
    // It must be read before the length is raised.
    size_t used = static_cast<size_t>((state.bitLength >> 3) & (kSha256BlockSize - 1));
    state.bitLength += static_cast<uint64_t>(size) << 3;
    if (used != 0) {
        // With 6 bytes buffered and 200 new ones, 58 complete the buffered block, 128 run straight
        // from the input as two blocks, and 14 are kept.
        size_t take = kSha256BlockSize - used;
        if (size < take) {
            // Skipping the copy for size 0 lets `data` be null then, as memcpy must not be given a
            // null pointer even for no bytes.
            if (size != 0) std::memcpy(state.block + used, p, size);
            return;
        }
        std::memcpy(state.block + used, p, take);
        RunBlocks(state, state.block, 1);
        p += take;
        size -= take;
    }
    size_t whole = size / kSha256BlockSize;
    if (whole != 0) {
        RunBlocks(state, p, whole);
        p += whole * kSha256BlockSize;
        size -= whole * kSha256BlockSize;
    }
    // Here the buffer is empty and fewer than 64 bytes remain, so it is never left full between
    // calls.
    if (size != 0) std::memcpy(state.block, p, size);
}

void Sha256Final(Sha256State& state, uint8_t digest[kSha256DigestSize]) {
    const uint64_t bits = state.bitLength;
    size_t used = static_cast<size_t>((bits >> 3) & (kSha256BlockSize - 1));
    // At most 63 bytes are buffered, so the padding byte always fits.
    state.block[used++] = 0x80;
    // The length needs the last 8 bytes of a block. A 55-byte message gives `used` = 56 and fits
    // in one block; with 56 bytes it is 57, so this block is zero-filled and run, and the length
    // goes into another one.
    if (used > kSha256BlockSize - 8) {
        std::memset(state.block + used, 0, kSha256BlockSize - used);
        RunBlocks(state, state.block, 1);
        used = 0;
    }
    std::memset(state.block + used, 0, kSha256BlockSize - 8 - used);
    StoreBe64(state.block + kSha256BlockSize - 8, bits);
    RunBlocks(state, state.block, 1);
    for (int i = 0; i < 8; ++i) StoreBe32(digest + 4 * i, state.h[i]);
    // Must follow the digest output, since it overwrites `state.h`. The block function stays the
    // same for the next digest.
    Sha256Init(state, state.dispatch);
    // Removes the last message bytes and padding from the buffer.
    std::memset(state.block, 0, sizeof(state.block));
}

void Sha256(const void* data, size_t size, uint8_t digest[kSha256DigestSize]) {
    Sha256State state;
    Sha256Init(state);
    Sha256Update(state, data, size);
    Sha256Final(state, digest);
}

}  // namespace hyv
