// Base64 (RFC 4648 standard alphabet, "=" padding) over caller-supplied buffers.
#pragma once

#include "miraveltoken/export.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace miraveltoken {

// The length of the Base64 text of n bytes.
constexpr std::size_t Base64EncodedLength(std::size_t n) noexcept {
    return (n + 2) / 3 * 4;
}

// Writes the Base64 text of in[0..n) and a terminating zero into out[0..capacity) and returns
// the text's length. Writes nothing and returns 0 when the text and its zero do not fit: an
// encoding is never cut short.
MIRAVELTOKEN_API std::size_t Base64Encode(const std::uint8_t* in, std::size_t n, char* out,
                                          std::size_t capacity) noexcept;

// Whether text is canonical Base64: non-empty, a multiple of 4 characters from the alphabet,
// "=" only as one or two final padding characters, and the bits that padding leaves unused
// zero, so that no two texts decode to the same bytes.
MIRAVELTOKEN_API bool IsCanonicalBase64(std::string_view text) noexcept;

// Decodes canonical Base64 text into out[0..capacity) and returns the number of bytes. Returns
// nothing, having written nothing, when the text is not canonical or its bytes do not fit.
MIRAVELTOKEN_API std::optional<std::size_t> Base64Decode(std::string_view text, std::uint8_t* out,
                                                         std::size_t capacity) noexcept;

}  // namespace miraveltoken
