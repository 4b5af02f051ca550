// Base64 encoder and lenient decoder for keys and signatures.
#include "base64.h"

#include <array>

namespace miravel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Indexed by character code; every code outside the alphabet, "=" included, decodes as 0.
// Built at compile time rather than on first use, so concurrent decoders never race on it.
constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
    std::array<std::uint8_t, 256> table{};
    for (std::uint8_t value = 0; value < 64; ++value) {
        table[static_cast<unsigned char>(kAlphabet[value])] = value;
    }
    return table;
}
constexpr std::array<std::uint8_t, 256> kDecodeTable = MakeDecodeTable();

constexpr std::uint8_t ValueOf(char c) {
    return kDecodeTable[static_cast<unsigned char>(c)];
}

constexpr bool InAlphabet(char c) {
    return c == 'A' || ValueOf(c) != 0;
}

// Encodes up to three bytes as four characters and returns how many bytes it consumed.
std::size_t EncodeGroup(const std::uint8_t* in, std::size_t remaining, char* out) {
    const std::uint32_t b0 = in[0];
    const std::uint32_t b1 = remaining > 1 ? in[1] : 0;
    const std::uint32_t b2 = remaining > 2 ? in[2] : 0;
    const std::uint32_t bits = (b0 << 16) | (b1 << 8) | b2;
    out[0] = kAlphabet[(bits >> 18) & 0x3F];
    out[1] = kAlphabet[(bits >> 12) & 0x3F];
    out[2] = remaining > 1 ? kAlphabet[(bits >> 6) & 0x3F] : '=';
    out[3] = remaining > 2 ? kAlphabet[bits & 0x3F] : '=';
    return remaining > 2 ? 3 : remaining;
}

// Decodes four characters into one to three bytes and returns how many it wrote.
std::size_t DecodeGroup(const char* text, std::uint8_t* out) {
    const unsigned p = ValueOf(text[0]);
    const unsigned q = ValueOf(text[1]);
    const unsigned r = ValueOf(text[2]);
    const unsigned s = ValueOf(text[3]);
    out[0] = static_cast<std::uint8_t>((p << 2) | (q >> 4));
    if (text[3] == '=' && text[2] == '=') {
        return 1;
    }
    out[1] = static_cast<std::uint8_t>((q << 4) | (r >> 2));
    if (text[3] == '=') {
        return 2;
    }
    out[2] = static_cast<std::uint8_t>((r << 6) | s);
    return 3;
}

}  // namespace

void Base64Encode(const std::uint8_t* in, std::size_t n, char* out) {
    if (in == nullptr || out == nullptr || n == 0 || n > kBase64MaxEncodeBytes) {
        return;
    }
    std::size_t position = 0;
    while (n > 0) {
        const std::size_t consumed = EncodeGroup(in, n, out + position);
        in += consumed;
        n -= consumed;
        position += 4;
    }
    out[position] = '\0';
}

std::size_t Base64Decode(const char* text, std::size_t n, std::uint8_t* out) {
    if (text == nullptr || out == nullptr || n > kBase64MaxDecodeChars) {
        return 0;
    }
    // 81 characters make at most 20 groups of 3 bytes, so the buffer always has room for
    // every group and the final zero.
    std::size_t position = 0;
    for (; n >= 4; text += 4, n -= 4) {
        position += DecodeGroup(text, out + position);
    }
    out[position] = 0;
    return position + 1;
}

bool IsStrictBase64(const char* text, std::size_t n) {
    if (text == nullptr || n == 0 || n % 4 != 0) {
        return false;
    }
    std::size_t padding = 0;
    if (text[n - 1] == '=') {
        padding = text[n - 2] == '=' ? 2 : 1;
    }
    for (std::size_t i = 0; i < n - padding; ++i) {
        if (!InAlphabet(text[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace miravel
