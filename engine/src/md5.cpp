// MD5 message digest (RFC 1321).
#include "digest.h"
#include "wipe.h"
#include "words.h"

namespace miraveltoken::detail {
namespace {

// Per-step additive constants, floor(abs(sin(i + 1)) * 2^32).
constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotation amounts, four per round.
constexpr std::uint8_t kShift[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void Compress(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
    std::uint32_t x[16];
    for (; count > 0; --count, blocks += 64) {
        for (int i = 0; i < 16; ++i) {
            x[i] = LoadLittleEndian(blocks + 4 * i);
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        // Unrolled, the round, word and shift of each step are constants and the switch goes.
        // The mixing functions take fewer operations than RFC 1321's forms; the second's two
        // halves have no bit in common, so + is |, and the message word and constant are added
        // first, as they do not wait for the previous step.
        MIRAVELTOKEN_UNROLL(64)
        for (unsigned i = 0; i < 64; ++i) {
            const unsigned round = i / 16;
            std::uint32_t mixed;
            unsigned word;
            switch (round) {
                case 0:
                    mixed = d ^ (b & (c ^ d));
                    word = i;
                    break;
                case 1:
                    mixed = (b & d) + (c & ~d);
                    word = (5 * i + 1) % 16;
                    break;
                case 2:
                    mixed = b ^ c ^ d;
                    word = (3 * i + 5) % 16;
                    break;
                default:
                    mixed = c ^ (b | ~d);
                    word = (7 * i) % 16;
                    break;
            }
            const std::uint32_t sum = (a + x[word] + kSine[i]) + mixed;
            a = d;
            d = c;
            c = b;
            b += RotateLeft(sum, kShift[round][i % 4]);
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
    }
    // Under HMAC the first block is the padded key.
    SecureWipe(x, sizeof x);
}

constexpr std::uint32_t kInitialState[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

}  // namespace

const HashClass kMd5 = {16, 4, kInitialState, false, Compress};

}  // namespace miraveltoken::detail
