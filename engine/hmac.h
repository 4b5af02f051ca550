// HMAC (RFC 2104) over any of the digest engines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "digest.h"

namespace miravel {

// Writes Hasher::kDigestSize bytes of HMAC(key, message) to out. The token engine passes keys
// of at most one block, which are zero-padded as they are; a longer key is first replaced by its
// digest, as RFC 2104 prescribes, so that any key length gives the standard result.
template <class Hasher>
void HmacSign(const std::uint8_t* key, std::size_t keyLen, const std::uint8_t* message,
              std::size_t messageLen, std::uint8_t* out) {
    constexpr std::size_t kBlock = Hasher::kBlockSize;
    std::uint8_t innerPad[kBlock] = {};
    std::uint8_t outerPad[kBlock] = {};
    Hasher hasher;
    if (keyLen > kBlock) {
        hasher.update(key, keyLen);
        hasher.finish(innerPad);
        hasher.reset();
        std::memcpy(outerPad, innerPad, Hasher::kDigestSize);
    } else if (keyLen > 0) {
        std::memcpy(innerPad, key, keyLen);
        std::memcpy(outerPad, key, keyLen);
    }
    for (std::size_t i = 0; i < kBlock; ++i) {
        innerPad[i] ^= 0x36;
        outerPad[i] ^= 0x5C;
    }
    // out holds the inner digest between the two passes, so it needs no more than one digest.
    hasher.update(innerPad, kBlock);
    hasher.update(message, messageLen);
    hasher.finish(out);
    hasher.reset();
    hasher.update(outerPad, kBlock);
    hasher.update(out, Hasher::kDigestSize);
    hasher.finish(out);
}

// 16 bytes.
void HmacMd5(const std::uint8_t* key, std::size_t keyLen, const std::uint8_t* message,
             std::size_t messageLen, std::uint8_t* out);
// 20 bytes.
void HmacSha1(const std::uint8_t* key, std::size_t keyLen, const std::uint8_t* message,
              std::size_t messageLen, std::uint8_t* out);
// 32 bytes.
void HmacSha256(const std::uint8_t* key, std::size_t keyLen, const std::uint8_t* message,
                std::size_t messageLen, std::uint8_t* out);

}  // namespace miravel
