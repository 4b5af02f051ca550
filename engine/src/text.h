// Byte-level text rules shared by the token writer and reader (internal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#if defined(__SSE2__) && !MIRAVELTOKEN_SMALL_CODE
#include <emmintrin.h>
#endif

namespace miraveltoken::detail {

// Offset of the first byte that does not belong to well-formed UTF-8 (no overlong forms, no
// surrogates, nothing past U+10FFFF), if any.
std::optional<std::size_t> FirstNonUtf8(std::string_view text) noexcept;

// The length of the well-formed UTF-8 sequence that starts at text[at] (1 for ASCII), or 0 where
// the byte there starts none.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) noexcept;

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

// Copies text's first run of bytes that the token leaves as they are into out and returns its
// length; out takes no more than text.size() bytes, though it may take more than the run's.
// Sixteen bytes at a time where SSE2 is (every x86-64), as verifiers unescape every token.
inline std::size_t CopyPlainRun(std::string_view text, char* out) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__) && !MIRAVELTOKEN_SMALL_CODE
    constexpr std::size_t kLane = 16;
    for (; i + kLane <= text.size(); i += kLane) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
        const __m128i escaped =
            _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('+')),
                                                   _mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '))),
                                      _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('/')),
                                                   _mm_cmpeq_epi8(bytes, _mm_set1_epi8('%')))),
                         _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('#')),
                                                   _mm_cmpeq_epi8(bytes, _mm_set1_epi8('&'))),
                                      _mm_cmpeq_epi8(bytes, _mm_set1_epi8('='))));
        if (const int mask = _mm_movemask_epi8(escaped); mask != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
    }
#endif
    for (; i < text.size() && !IsEscapedInToken(text[i]); ++i) {
        out[i] = text[i];
    }
    return i;
}

}  // namespace miraveltoken::detail
