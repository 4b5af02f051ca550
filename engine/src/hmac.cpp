// HMAC over any of the digests, and which digest each method takes.
#include "hmac.h"

#include "methods.h"
#include "wipe.h"

namespace miraveltoken::detail {

const HashClass& HashClassOf(Method method) noexcept {
    // Only the built-in methods' digests are named, so a build that leaves some out does not
    // link their code.
#if MIRAVELTOKEN_METHODS & 1
    if (method == Method::Md5) {
        return kMd5;
    }
#endif
#if MIRAVELTOKEN_METHODS & 2
    if (method == Method::Sha1) {
        return kSha1;
    }
#endif
#if MIRAVELTOKEN_METHODS & 4
    static_cast<void>(method);
    return kSha256;
#elif MIRAVELTOKEN_METHODS & 2
    return kSha1;
#else
    return kMd5;
#endif
}

void KeyHmac(const HashClass& hashClass, const std::uint8_t* key, std::size_t keyLen,
             Hasher& hasher, std::uint32_t* outer) noexcept {
    std::uint8_t pad[Hasher::kBlockSize] = {};
    if (keyLen > sizeof pad) {
        hasher.reset(hashClass);
        hasher.update(key, keyLen);
        hasher.finish(pad);
    } else {
        for (std::size_t i = 0; i < keyLen; ++i) {
            pad[i] = key[i];
        }
    }
    // The outer pad's block first, whose state waits for finish(); then the inner pad's.
    for (std::uint8_t& byte : pad) {
        byte ^= 0x5C;
    }
    hasher.reset(hashClass);
    hasher.update(pad, sizeof pad);
    for (std::size_t i = 0; i < hashClass.stateWords; ++i) {
        outer[i] = hasher.state()[i];
    }
    for (std::uint8_t& byte : pad) {
        byte ^= 0x5C ^ 0x36;
    }
    hasher.reset(hashClass);
    hasher.update(pad, sizeof pad);
    SecureWipe(pad, sizeof pad);
}

Hmac::Hmac(const HashClass& hashClass, const std::uint8_t* key, std::size_t keyLen) noexcept
    : class_(hashClass), hasher_(hashClass) {
    KeyHmac(hashClass, key, keyLen, hasher_, outerState_);
}

Hmac::Hmac(const HashClass& hashClass, const std::uint32_t* inner,
           const std::uint32_t* outer) noexcept
    : class_(hashClass), hasher_(hashClass) {
    hasher_.resume(hashClass, inner, Hasher::kBlockSize);
    for (std::size_t i = 0; i < hashClass.stateWords; ++i) {
        outerState_[i] = outer[i];
    }
}

Hmac::~Hmac() {
    SecureWipe(this, sizeof *this);
}

std::size_t Hmac::finish(std::uint8_t* out) noexcept {
    const std::size_t size = hasher_.digestSize();
    hasher_.finish(out);
    hasher_.resume(class_, outerState_, Hasher::kBlockSize);
    hasher_.update(out, size);
    hasher_.finish(out);
    SecureWipe(outerState_, sizeof outerState_);
    return size;
}

}  // namespace miraveltoken::detail
