// SHA-1 and SHA-256 (FIPS 180-4): the portable compressions, SHA-256 with WebAssembly's SIMD, and
// the choice of the fastest.
#include "digest.h"
#include "sha_constants.h"
#include "sha_x86.h"
#include "wipe.h"
#include "words.h"

#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

namespace miraveltoken::detail {
namespace {

// Both compressions keep the message schedule in a ring of 16 words rather than all 80 or 64:
// a microcontroller's stack is small.
void Sha1Portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
    std::uint32_t w[16];
    for (; count > 0; --count, blocks += 64) {
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        const auto word = [&w, blocks](unsigned t) {
            w[t & 15] =
                t < 16 ? LoadBigEndian(blocks + 4 * t)
                       : RotateLeft(
                             w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
            return w[t & 15];
        };
        const auto step = [&](std::uint32_t mixed, std::uint32_t constant, std::uint32_t wt) {
            const std::uint32_t next = RotateLeft(a, 5) + mixed + e + constant + wt;
            e = d;
            d = c;
            c = RotateLeft(b, 30);
            b = a;
            a = next;
        };
        // One loop over the 80 steps: unrolled, the round of each step is a constant and the
        // switch goes; kept as a loop, firmware holds one copy of the step.
        MIRAVELTOKEN_UNROLL(80)
        for (unsigned t = 0; t < 80; ++t) {
            const unsigned round = t / 20;
            std::uint32_t mixed;
            switch (round) {
                case 0:
                    mixed = d ^ (b & (c ^ d));
                    break;
                case 2:
                    mixed = (b & c) | (d & (b | c));
                    break;
                default:
                    mixed = b ^ c ^ d;
                    break;
            }
            step(mixed, kSha1RoundConstants[round], word(t));
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
    // Under HMAC the first block is the padded key.
    SecureWipe(w, sizeof w);
}

// SHA-256's eight working variables, taken from the chaining state before a block's rounds and
// added back to it after them.
struct Sha256Working {
    std::uint32_t a, b, c, d, e, f, g, h;

    explicit Sha256Working(const std::uint32_t* state)
        : a(state[0]),
          b(state[1]),
          c(state[2]),
          d(state[3]),
          e(state[4]),
          f(state[5]),
          g(state[6]),
          h(state[7]) {}

    // One round, given the schedule's word for it plus its constant.
    void round(std::uint32_t wordAndConstant) {
        const std::uint32_t sum1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
        const std::uint32_t choose = g ^ (e & (f ^ g));
        const std::uint32_t temp1 = h + sum1 + choose + wordAndConstant;
        const std::uint32_t sum0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
        const std::uint32_t majority = (a & b) | (c & (a | b));
        h = g;
        g = f;
        f = e;
        e = d + temp1;
        d = c;
        c = b;
        b = a;
        a = temp1 + sum0 + majority;
    }

    void addTo(std::uint32_t* state) const {
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
};

void Sha256Portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
    std::uint32_t w[16];
    for (; count > 0; --count, blocks += 64) {
        Sha256Working working(state);
        MIRAVELTOKEN_UNROLL(64)
        for (unsigned t = 0; t < 64; ++t) {
            if (t < 16) {
                w[t] = LoadBigEndian(blocks + 4 * t);
            } else {
                const std::uint32_t w15 = w[(t - 15) & 15];
                const std::uint32_t w2 = w[(t - 2) & 15];
                const std::uint32_t s0 = RotateRight(w15, 7) ^ RotateRight(w15, 18) ^ (w15 >> 3);
                const std::uint32_t s1 = RotateRight(w2, 17) ^ RotateRight(w2, 19) ^ (w2 >> 10);
                w[t & 15] += s0 + w[(t - 7) & 15] + s1;
            }
            working.round(kSha256RoundConstants[t] + w[t & 15]);
        }
        working.addTo(state);
    }
    SecureWipe(w, sizeof w);
}

#if defined(__wasm_simd128__)
// WebAssembly with 128-bit SIMD (the page and the npm package): the message schedule four words
// at a time in vectors, the rounds as the portable code's. Keeping the schedule out of the
// scalar registers is what counts: the rounds' eight working variables fill those. About a
// third faster than the portable code in V8.

v128_t RotateRightLanes(v128_t words, unsigned n) {
    return wasm_v128_or(wasm_u32x4_shr(words, n), wasm_i32x4_shl(words, 32 - n));
}

v128_t SmallSigma0(v128_t words) {
    return wasm_v128_xor(wasm_v128_xor(RotateRightLanes(words, 7), RotateRightLanes(words, 18)),
                         wasm_u32x4_shr(words, 3));
}

v128_t SmallSigma1(v128_t words) {
    return wasm_v128_xor(wasm_v128_xor(RotateRightLanes(words, 17), RotateRightLanes(words, 19)),
                         wasm_u32x4_shr(words, 10));
}

void Sha256Simd128(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
    // The schedule's last sixteen words, four to a vector, oldest first from (t / 4) % 4.
    v128_t w[4];
    std::uint32_t wordsAndConstants[4];
    const v128_t zero = wasm_i32x4_splat(0);
    for (; count > 0; --count, blocks += 64) {
        for (unsigned i = 0; i < 4; ++i) {
            const v128_t bytes = wasm_v128_load(blocks + 16 * i);
            w[i] = wasm_i8x16_shuffle(bytes, bytes, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14,
                                      13, 12);  // big-endian words
        }
        Sha256Working working(state);
        MIRAVELTOKEN_UNROLL(16)
        for (unsigned t = 0; t < 64; t += 4) {
            v128_t& oldest = w[(t / 4) & 3];
            if (t >= 16) {
                // W[t..t+3] from W[t-16..t-13] (oldest), W[t-15..t-12], W[t-7..t-4], and
                // W[t-2..t+1]: the last two lanes' need the first two's, made just before.
                const v128_t& newest = w[(t / 4 + 3) & 3];
                const v128_t w15 = wasm_i32x4_shuffle(oldest, w[(t / 4 + 1) & 3], 1, 2, 3, 4);
                const v128_t w7 = wasm_i32x4_shuffle(w[(t / 4 + 2) & 3], newest, 1, 2, 3, 4);
                v128_t next = wasm_i32x4_add(wasm_i32x4_add(oldest, SmallSigma0(w15)), w7);
                next =
                    wasm_i32x4_add(next, SmallSigma1(wasm_i32x4_shuffle(newest, zero, 2, 3, 4, 5)));
                next =
                    wasm_i32x4_add(next, SmallSigma1(wasm_i32x4_shuffle(zero, next, 0, 1, 4, 5)));
                oldest = next;
            }
            wasm_v128_store(wordsAndConstants,
                            wasm_i32x4_add(oldest, wasm_v128_load(kSha256RoundConstants + t)));
            for (const std::uint32_t wordAndConstant : wordsAndConstants) {
                working.round(wordAndConstant);
            }
        }
        working.addTo(state);
    }
    SecureWipe(w, sizeof w);
    SecureWipe(wordsAndConstants, sizeof wordsAndConstants);
}

constexpr auto Sha1Fastest = Sha1Portable;
constexpr auto Sha256Fastest = Sha256Simd128;
#elif MIRAVELTOKEN_SHA_EXTENSIONS
// The processor is asked once, as the program starts, and the choice holds for its life. (At
// namespace scope, not in a function, whose static would need the C++ run-time's guard, which a
// C program linking the library does not have. A digest taken by another file's static
// initialiser before this one runs takes the portable code, which gives the same digest.)
const bool gShaExtensions = HasShaExtensions();

void Sha1Fastest(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
    (gShaExtensions ? Sha1ShaExtensions : Sha1Portable)(state, blocks, count);
}
void Sha256Fastest(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
    (gShaExtensions ? Sha256ShaExtensions : Sha256Portable)(state, blocks, count);
}
#else
constexpr auto Sha1Fastest = Sha1Portable;
constexpr auto Sha256Fastest = Sha256Portable;
#endif

}  // namespace

const HashClass kSha1 = {20, 5, kSha1InitialState, true, Sha1Fastest};
const HashClass kSha256 = {32, 8, kSha256InitialState, true, Sha256Fastest};
const HashClass kSha1Portable = {20, 5, kSha1InitialState, true, Sha1Portable};
const HashClass kSha256Portable = {32, 8, kSha256InitialState, true, Sha256Portable};

}  // namespace miraveltoken::detail
