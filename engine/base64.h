// Base64 (RFC 4648 standard alphabet, "=" padding) over fixed 64-byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace miravel {

// Both operations write into a caller-supplied buffer of exactly this many bytes.
inline constexpr std::size_t kBase64BufferSize = 64;

// The longest input Base64Encode accepts: 45 bytes encode to 60 characters plus the zero.
inline constexpr std::size_t kBase64MaxEncodeBytes = 45;

// The longest text Base64Decode accepts; longer texts are refused.
inline constexpr std::size_t kBase64MaxDecodeChars = 81;

// Writes the Base64 text of in[0..n) and a terminating zero to out (kBase64BufferSize bytes).
// Writes nothing at all when in or out is null, n is 0, or the whole encoding and its zero
// would not fit (n > kBase64MaxEncodeBytes): an encoding is never cut short.
void Base64Encode(const std::uint8_t* in, std::size_t n, char* out);

// Decodes text[0..n) into out (kBase64BufferSize bytes), appends one zero byte and returns the
// number of bytes decoded plus one. Returns 0, writing nothing, when text or out is null or
// n > kBase64MaxDecodeChars.
//
// Decoding is lenient and reports nothing: characters outside the alphabet count as 0, "=" only
// shortens a group when it stands third or fourth in it, decoding carries on past padding, and
// one to three characters left over after the last whole group are ignored. Callers that need
// to know whether a text is proper Base64 ask IsStrictBase64 first.
std::size_t Base64Decode(const char* text, std::size_t n, std::uint8_t* out);

// True when text is non-empty, its length a multiple of 4, every character in the alphabet,
// and "=" appears only as one or two final padding characters.
bool IsStrictBase64(const char* text, std::size_t n);

}  // namespace miravel
