// HMAC (RFC 2104) over the digest engine, and the one mapping of a Method to its digest
// (internal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "digest.h"
#include "miraveltoken/token.h"

namespace miraveltoken::detail {

// The digest a method signs with. The method must be built in (see IsBuiltIn).
const HashClass& HashClassOf(Method method) noexcept;

// Leaves hasher past the inner pad's block, ready for the message, and writes the state after
// the outer pad's block into outer. A key longer than a block is first replaced by its digest, as
// RFC 2104 prescribes; token keys are at most kMaxKeyBytes and are zero-padded as they are.
void KeyHmac(const HashClass& hashClass, const std::uint8_t* key, std::size_t keyLen,
             Hasher& hasher, std::uint32_t* outer) noexcept;

// Three phases: construct with the key, update() with the message in any pieces, finish().
// finish() and the destructor leave no key-derived byte behind.
class Hmac {
  public:
    Hmac(const HashClass& hashClass, const std::uint8_t* key, std::size_t keyLen) noexcept;
    // From the chaining states after the inner and the outer pad's block, which KeyHmac gives:
    // for many messages under one key.
    Hmac(const HashClass& hashClass, const std::uint32_t* inner,
         const std::uint32_t* outer) noexcept;
    ~Hmac();
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;

    void update(const std::uint8_t* data, std::size_t len) noexcept { hasher_.update(data, len); }
    void update(std::string_view text) noexcept {
        update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    // Writes the digest's size of bytes and returns it; out also holds the inner digest between
    // the two passes.
    std::size_t finish(std::uint8_t* out) noexcept;

  private:
    const HashClass& class_;
    std::uint32_t outerState_[Hasher::kMaxStateWords];
    Hasher hasher_;  // the inner hash, then the outer
};

}  // namespace miraveltoken::detail
