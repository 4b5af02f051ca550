// Byte-level text rules shared by the token writer and reader.
#include "text.h"

#include <cstdint>
#include <cstring>

namespace miraveltoken::detail {
namespace {

// Eight bytes at a time, for the runs of plain ASCII that tokens mostly are: hosted builds skip
// them a word at a time; a small-code build (firmware) goes byte by byte.
#if !MIRAVELTOKEN_SMALL_CODE
constexpr std::size_t kWordBytes = 8;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
std::uint64_t LoadWord(const char* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}
#endif

}  // namespace

std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) noexcept {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    std::uint32_t lowest = 0;
    if (lead < 0x80) {
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        lowest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        lowest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    std::uint32_t codePoint = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8 either.
    if (codePoint < lowest || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

std::optional<std::size_t> FirstNonUtf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
#if !MIRAVELTOKEN_SMALL_CODE
        if (i + kWordBytes <= text.size() && (LoadWord(text.data() + i) & kHighBits) == 0) {
            i += kWordBytes;
            continue;
        }
#endif
        const std::size_t length = Utf8SequenceLength(text, i);
        if (length == 0) {
            return i;
        }
        i += length;
    }
    return std::nullopt;
}

}  // namespace miraveltoken::detail
