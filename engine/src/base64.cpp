// Base64 encoder and strict decoder for keys and signatures.
#include "miraveltoken/base64.h"

#include "checked_key.h"

namespace miraveltoken {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotInAlphabet = 0xFF;

// By ranges: a small-code build (firmware, which counts its bytes) keeps them; other
// builds look the value up in a table made from them, as every token decodes its key.
constexpr std::uint8_t ValueByRanges(char c) {
    if (c >= 'A' && c <= 'Z') {
        return static_cast<std::uint8_t>(c - 'A');
    }
    if (c >= 'a' && c <= 'z') {
        return static_cast<std::uint8_t>(c - 'a' + 26);
    }
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint8_t>(c - '0' + 52);
    }
    return c == '+' ? 62 : c == '/' ? 63 : kNotInAlphabet;
}

#if MIRAVELTOKEN_SMALL_CODE
constexpr std::uint8_t ValueOf(char c) {
    return ValueByRanges(c);
}
#else
struct ValueTable {
    std::uint8_t values[256];
};
constexpr ValueTable MakeValueTable() {
    ValueTable table{};
    for (int byte = 0; byte < 256; ++byte) {
        table.values[byte] = ValueByRanges(static_cast<char>(byte));
    }
    return table;
}
constexpr ValueTable kValues = MakeValueTable();
constexpr std::uint8_t ValueOf(char c) {
    return kValues.values[static_cast<unsigned char>(c)];
}
#endif

std::size_t PaddingOf(std::string_view text) {
    if (text.empty() || text.back() != '=') {
        return 0;
    }
    return text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
}

}  // namespace

namespace detail {

std::optional<std::size_t> DecodeBase64(std::string_view text, std::uint8_t* out) noexcept {
    if (text.empty() || text.size() % 4 != 0) {
        return std::nullopt;
    }
    const std::size_t padding = PaddingOf(text);
    const std::size_t data = text.size() - padding;
#if !MIRAVELTOKEN_SMALL_CODE
    // Only checking, as verifiers do for every token's signature: whether every character is of
    // the alphabet, and what padding leaves over in the last one zero, without carrying the bits.
    if (out == nullptr) {
        std::uint8_t values = 0;
        for (std::size_t i = 0; i < data; ++i) {
            values |= ValueOf(text[i]);
        }
        const std::uint8_t leftOver = padding == 0 ? 0 : padding == 1 ? 0x03 : 0x0F;
        // A character outside the alphabet sets a bit that none of its 64 values has.
        if ((values & 0x40) != 0 || (data > 0 && (ValueOf(text[data - 1]) & leftOver) != 0)) {
            return std::nullopt;
        }
        return data * 6 / 8;
    }
#endif
    std::size_t i = 0;
    std::size_t written = 0;
#if !MIRAVELTOKEN_SMALL_CODE
    // Decoding, as a verifier does for each of the millions of keys it reads: every whole group
    // of four characters at once, three bytes, and what padding shortens by the loop below.
    for (; i + 4 <= data; i += 4) {
        const std::uint32_t values[] = {ValueOf(text[i]), ValueOf(text[i + 1]),
                                        ValueOf(text[i + 2]), ValueOf(text[i + 3])};
        if (((values[0] | values[1] | values[2] | values[3]) & 0x40) != 0) {
            return std::nullopt;
        }
        const std::uint32_t group = values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3];
        out[written++] = static_cast<std::uint8_t>(group >> 16);
        out[written++] = static_cast<std::uint8_t>(group >> 8);
        out[written++] = static_cast<std::uint8_t>(group);
    }
#endif
    // Each character brings six bits; a byte is out as soon as eight are held. Older bits
    // shift out of the word: at most twelve count.
    std::uint32_t bits = 0;
    unsigned held = 0;
    for (; i < data; ++i) {
        const std::uint8_t value = ValueOf(text[i]);
        if (value == kNotInAlphabet) {
            return std::nullopt;
        }
        bits = (bits << 6) | value;
        held += 6;
        if (held >= 8) {
            held -= 8;
            if (out != nullptr) {
                out[written] = static_cast<std::uint8_t>(bits >> held);
            }
            ++written;
        }
    }
    // What padding leaves over (two or four bits) must be zero, or two texts would decode alike.
    if ((bits & ((1u << held) - 1)) != 0) {
        return std::nullopt;
    }
    return written;
}

}  // namespace detail

std::size_t Base64Encode(const std::uint8_t* in, std::size_t n, char* out,
                         std::size_t capacity) noexcept {
    const std::size_t length = Base64EncodedLength(n);
    if (out == nullptr || (in == nullptr && n > 0) || capacity <= length) {
        return 0;
    }
    char* next = out;
    for (; n > 0; n -= n > 3 ? 3 : n, in += 3) {
        const std::uint32_t b1 = n > 1 ? in[1] : 0;
        const std::uint32_t b2 = n > 2 ? in[2] : 0;
        const std::uint32_t bits = (std::uint32_t{in[0]} << 16) | (b1 << 8) | b2;
        *next++ = kAlphabet[(bits >> 18) & 0x3F];
        *next++ = kAlphabet[(bits >> 12) & 0x3F];
        *next++ = n > 1 ? kAlphabet[(bits >> 6) & 0x3F] : '=';
        *next++ = n > 2 ? kAlphabet[bits & 0x3F] : '=';
    }
    *next = '\0';
    return length;
}

bool IsCanonicalBase64(std::string_view text) noexcept {
    return detail::DecodeBase64(text, nullptr).has_value();
}

std::optional<std::size_t> Base64Decode(std::string_view text, std::uint8_t* out,
                                        std::size_t capacity) noexcept {
    // Checked whole before a byte is written.
    const std::optional<std::size_t> size = detail::DecodeBase64(text, nullptr);
    if (!size || out == nullptr || *size > capacity) {
        return std::nullopt;
    }
    return detail::DecodeBase64(text, out);
}

}  // namespace miraveltoken
