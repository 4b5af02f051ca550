// One streaming engine for MD5, SHA-1 and SHA-256, each described by its class (internal).
#pragma once

#include <cstddef>
#include <cstdint>

namespace miraveltoken::detail {

// What sets one Merkle-Damgard digest of 64-byte blocks apart from another.
struct HashClass {
    std::size_t digestSize;
    std::size_t stateWords;
    const std::uint32_t* initialState;
    bool bigEndian;  // of the words of the length field and of the digest
    // Runs count whole 64-byte blocks through the chaining state.
    void (*compress)(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);
};

extern const HashClass kMd5;     // RFC 1321
extern const HashClass kSha1;    // FIPS 180-4
extern const HashClass kSha256;  // FIPS 180-4

// kSha1 and kSha256 take the x86 SHA extensions where the processor has them (sha_x86.h), and
// these portable compressions everywhere else; tests compare the two.
extern const HashClass kSha1Portable;
extern const HashClass kSha256Portable;

// Three phases: construct (or reset()), update() any number of times with any lengths, and
// finish(), which writes the digest and wipes the whole context to zero, class included: under
// HMAC it holds key-derived state. Feeding a message in pieces gives the same digest as feeding
// it whole.
class Hasher {
  public:
    static constexpr std::size_t kBlockSize = 64;
    static constexpr std::size_t kMaxDigestSize = 32;

    static constexpr std::size_t kMaxStateWords = 8;

    explicit Hasher(const HashClass& hashClass) noexcept { reset(hashClass); }
    void reset(const HashClass& hashClass) noexcept;
    // Continues from a chaining state taken after whole blocks, as HMAC does from its key's.
    void resume(const HashClass& hashClass, const std::uint32_t* state,
                std::uint64_t byteCount) noexcept;
    // The chaining state; meaningful after whole blocks only.
    const std::uint32_t* state() const noexcept { return state_; }
    void update(const std::uint8_t* data, std::size_t len) noexcept;
    // Writes digestSize() bytes. A finished context takes nothing but reset().
    void finish(std::uint8_t* digest) noexcept;
    std::size_t digestSize() const noexcept { return class_->digestSize; }

  private:
    const HashClass* class_;
    std::uint32_t state_[kMaxStateWords];
    std::uint8_t buffer_[kBlockSize];
    std::uint64_t byteCount_;
};

}  // namespace miraveltoken::detail
