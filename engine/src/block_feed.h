// Block buffering and length padding shared by the digest engines (internal).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace miraveltoken::detail {

inline constexpr std::size_t kBlock = 64;
inline constexpr std::size_t kLengthField = 8;

// Feeds data through a block buffer holding `buffered` bytes and returns the new count. Three
// phases: top up a partial buffer, compress whole blocks straight from the input, keep the tail.
template <class CompressBlock>
std::size_t FeedBlocks(std::uint8_t* buffer, std::size_t buffered, const std::uint8_t* data,
                       std::size_t len, CompressBlock compress) {
    if (buffered > 0) {
        const std::size_t fill = std::min(len, kBlock - buffered);
        std::memcpy(buffer + buffered, data, fill);
        buffered += fill;
        data += fill;
        len -= fill;
        if (buffered < kBlock) {
            return buffered;
        }
        compress(buffer);
    }
    for (; len >= kBlock; data += kBlock, len -= kBlock) {
        compress(data);
    }
    if (len > 0) {
        std::memcpy(buffer, data, len);
    }
    return len;
}

// The 0x80 byte and zeros that bring a message with `buffered` bytes in its last block to
// 56 bytes mod 64, leaving room for the length field.
inline const std::uint8_t kPadding[kBlock] = {0x80};
inline std::size_t PaddingLength(std::size_t buffered) {
    return buffered < kBlock - kLengthField ? kBlock - kLengthField - buffered
                                            : 2 * kBlock - kLengthField - buffered;
}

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
