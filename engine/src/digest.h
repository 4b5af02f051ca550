// Streaming MD5, SHA-1 and SHA-256 engines sharing one interface for HMAC (internal).
#pragma once

#include <cstddef>
#include <cstdint>

namespace miraveltoken::detail {

// Every engine offers: kBlockSize and kDigestSize; reset() to start a message; update() any
// number of times with any lengths; finish() to write kDigestSize bytes and wipe the whole
// context to zero, since under HMAC it holds key-derived state, so reuse needs reset(). A new
// engine is ready for update() without a reset(). Feeding a message in pieces gives the same
// digest as feeding it whole.

// MD5 (RFC 1321).
class Md5Hasher {
  public:
    static constexpr std::size_t kBlockSize = 64;
    static constexpr std::size_t kDigestSize = 16;

    Md5Hasher() { reset(); }
    void reset();
    void update(const std::uint8_t* data, std::size_t len);
    void finish(std::uint8_t* digest);

  private:
    std::uint32_t state_[4];
    std::uint32_t bitCountLow_;
    std::uint32_t bitCountHigh_;
    std::uint8_t buffer_[kBlockSize];
};

// The round function and constants of one member of the SHA family (FIPS 180-4).
struct Sha1Core {
    static constexpr std::size_t kStateWords = 5;
    static constexpr std::size_t kDigestSize = 20;
    static const std::uint32_t kInitialState[kStateWords];
    static void Compress(std::uint32_t* state, const std::uint8_t* block);
};

struct Sha256Core {
    static constexpr std::size_t kStateWords = 8;
    static constexpr std::size_t kDigestSize = 32;
    static const std::uint32_t kInitialState[kStateWords];
    static void Compress(std::uint32_t* state, const std::uint8_t* block);
};

// The buffering, length counting and padding that SHA-1 and SHA-256 have in common.
template <class Core>
class ShaHasher {
  public:
    static constexpr std::size_t kBlockSize = 64;
    static constexpr std::size_t kDigestSize = Core::kDigestSize;

    ShaHasher() { reset(); }
    void reset();
    void update(const std::uint8_t* data, std::size_t len);
    void finish(std::uint8_t* digest);

  private:
    std::uint32_t state_[Core::kStateWords];
    std::uint8_t buffer_[kBlockSize];
    std::uint32_t buffered_;
    std::uint32_t byteCountHigh_;
    std::uint32_t byteCountLow_;
};

using Sha1Hasher = ShaHasher<Sha1Core>;
using Sha256Hasher = ShaHasher<Sha256Core>;

extern template class ShaHasher<Sha1Core>;
extern template class ShaHasher<Sha256Core>;

}  // namespace miraveltoken::detail
