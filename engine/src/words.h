// Loading, storing and rotating the 32-bit words of the digests (internal).
#pragma once

#include <cstdint>

// Unrolls the loop that follows it, so that the indices, shifts and round constants become
// immediates and the rotation of the working variables becomes register renaming. A small-code
// build (firmware) keeps the loop.
#define MIRAVELTOKEN_PRAGMA(text) _Pragma(#text)
#if defined(__GNUC__) && !MIRAVELTOKEN_SMALL_CODE
#define MIRAVELTOKEN_UNROLL(count) MIRAVELTOKEN_PRAGMA(GCC unroll count)
#else
#define MIRAVELTOKEN_UNROLL(count)
#endif

namespace miraveltoken::detail {

inline std::uint32_t LoadBigEndian(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
inline std::uint32_t LoadLittleEndian(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}
inline void StoreBigEndian(std::uint32_t v, std::uint8_t* p) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
inline void StoreLittleEndian(std::uint32_t v, std::uint8_t* p) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline constexpr std::uint32_t RotateLeft(std::uint32_t v, unsigned n) {
    return (v << n) | (v >> (32 - n));
}
inline constexpr std::uint32_t RotateRight(std::uint32_t v, unsigned n) {
    return (v >> n) | (v << (32 - n));
}

}  // namespace miraveltoken::detail
