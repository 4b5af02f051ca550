// SHA-1 and SHA-256 (FIPS 180-4): the portable compressions, and the choice of the fastest.
#include "digest.h"
#include "sha_constants.h"
#include "sha_x86.h"
#include "wipe.h"
#include "words.h"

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

void Sha256Portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
    std::uint32_t w[16];
    for (; count > 0; --count, blocks += 64) {
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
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
            const std::uint32_t sum1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
            const std::uint32_t choose = g ^ (e & (f ^ g));
            const std::uint32_t temp1 = h + sum1 + choose + kSha256RoundConstants[t] + w[t & 15];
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
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
    SecureWipe(w, sizeof w);
}

#if MIRAVELTOKEN_SHA_EXTENSIONS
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
