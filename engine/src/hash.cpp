// The block buffering, length counting and padding that MD5, SHA-1 and SHA-256 share.
#include "bytes.h"
#include "digest.h"
#include "wipe.h"
#include "words.h"

namespace miraveltoken::detail {
namespace {

constexpr std::size_t kLengthField = 8;

#if MIRAVELTOKEN_SMALL_CODE
// The byte of a word that goes first, second… into a digest.
std::uint8_t ByteOf(std::uint32_t word, std::size_t index, bool bigEndian) {
    return static_cast<std::uint8_t>(word >> (8 * (bigEndian ? 3 - index : index)));
}
#else
void StoreWord(std::uint32_t word, std::uint8_t* p, bool bigEndian) {
    if (bigEndian) {
        StoreBigEndian(word, p);
    } else {
        StoreLittleEndian(word, p);
    }
}
#endif

}  // namespace

void Hasher::reset(const HashClass& hashClass) noexcept {
    resume(hashClass, hashClass.initialState, 0);
}

void Hasher::resume(const HashClass& hashClass, const std::uint32_t* state,
                    std::uint64_t byteCount) noexcept {
    class_ = &hashClass;
    for (std::size_t i = 0; i < class_->stateWords; ++i) {
        state_[i] = state[i];
    }
    byteCount_ = byteCount;
}

// Three phases: top up a partial block, compress whole blocks straight from the input, keep
// the tail.
void Hasher::update(const std::uint8_t* data, std::size_t len) noexcept {
    const auto buffered = static_cast<std::size_t>(byteCount_ % kBlockSize);
    byteCount_ += len;
    if (buffered > 0) {
        const std::size_t fill = len < kBlockSize - buffered ? len : kBlockSize - buffered;
        CopyBytes(buffer_ + buffered, data, fill);
        if (buffered + fill < kBlockSize) {
            return;
        }
        class_->compress(state_, buffer_, 1);
        data += fill;
        len -= fill;
    }
    const std::size_t wholeBlocks = len / kBlockSize;
    if (wholeBlocks > 0) {
        class_->compress(state_, data, wholeBlocks);
    }
    data += wholeBlocks * kBlockSize;
    CopyBytes(buffer_, data, len % kBlockSize);
}

// Pads with 0x80 and zeros to 56 bytes mod 64 and ends with the length in bits.
void Hasher::finish(std::uint8_t* digest) noexcept {
    auto buffered = static_cast<std::size_t>(byteCount_ % kBlockSize);
    const bool bigEndian = class_->bigEndian;
    buffer_[buffered++] = 0x80;
    if (buffered > kBlockSize - kLengthField) {
        ZeroBytes(buffer_ + buffered, kBlockSize - buffered);
        class_->compress(state_, buffer_, 1);
        buffered = 0;
    }
    ZeroBytes(buffer_ + buffered, kBlockSize - kLengthField - buffered);
    // The length in bits, its lowest byte at the field's end (big-endian) or start; then the
    // digest. A firmware build that counts its bytes goes a byte at a time; others a word at a
    // time (every digest is whole words), the size read once, as the digest's bytes could
    // otherwise alias the class and have it read again for each.
    std::uint64_t bits = byteCount_ << 3;
#if MIRAVELTOKEN_SMALL_CODE
    for (std::size_t i = 0; i < kLengthField; ++i, bits >>= 8) {
        buffer_[bigEndian ? kBlockSize - 1 - i : kBlockSize - kLengthField + i] =
            static_cast<std::uint8_t>(bits);
    }
    class_->compress(state_, buffer_, 1);
    for (std::size_t i = 0; i < class_->digestSize; ++i) {
        digest[i] = ByteOf(state_[i / 4], i % 4, bigEndian);
    }
#else
    const auto low = static_cast<std::uint32_t>(bits);
    const auto high = static_cast<std::uint32_t>(bits >> 32);
    std::uint8_t* const field = buffer_ + kBlockSize - kLengthField;
    StoreWord(bigEndian ? high : low, field, bigEndian);
    StoreWord(bigEndian ? low : high, field + 4, bigEndian);
    class_->compress(state_, buffer_, 1);
    const std::size_t digestWords = class_->digestSize / 4;
    for (std::size_t i = 0; i < digestWords; ++i) {
        StoreWord(state_[i], digest + 4 * i, bigEndian);
    }
#endif
    SecureWipe(this, sizeof *this);
}

}  // namespace miraveltoken::detail
