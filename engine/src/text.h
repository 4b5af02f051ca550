// Byte-level text rules shared by the token writer and reader (internal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace miraveltoken::detail {

// Offset of the first byte that does not belong to well-formed UTF-8 (no overlong forms, no
// surrogates, nothing past U+10FFFF), if any.
std::optional<std::size_t> FirstNonUtf8(std::string_view text) noexcept;

// Whether a byte is a C0 control character or DEL, none of which a token field may carry.
inline bool IsControlCharacter(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// Whether the token writer escapes this byte as "%XX": "+", " ", "/", "%", "#", "&" and "=".
// All seven lie below 64, so one 64-bit mask holds the set; the test has no branch to mispredict
// on text that mixes digits and letters, as signatures do.
inline bool IsEscapedInToken(char c) noexcept {
    constexpr std::uint64_t kEscaped = (1ull << '+') | (1ull << ' ') | (1ull << '/') |
                                       (1ull << '%') | (1ull << '#') | (1ull << '&') |
                                       (1ull << '=');
    const auto byte = static_cast<unsigned char>(c);
    return ((kEscaped >> (byte & 63)) & static_cast<std::uint64_t>(byte < 64)) != 0;
}

}  // namespace miraveltoken::detail
