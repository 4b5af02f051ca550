// The block buffering, length counting and padding that MD5, SHA-1 and SHA-256 share.
#include "digest.h"
#include "wipe.h"
#include "words.h"

namespace miraveltoken::detail {
namespace {

constexpr std::size_t kLengthField = 8;

// Plain loops: the optimiser of a hosted build makes them library calls, while firmware builds
// keep them loops and link no copy routine of the C library for these few bytes.
void CopyBytes(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        to[i] = from[i];
    }
}

void ZeroBytes(std::uint8_t* to, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        to[i] = 0;
    }
}

}  // namespace

void Hasher::reset(const HashClass& hashClass) noexcept {
    class_ = &hashClass;
    for (std::size_t i = 0; i < class_->stateWords; ++i) {
        state_[i] = class_->initialState[i];
    }
    byteCount_ = 0;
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
        class_->compress(state_, buffer_);
        data += fill;
        len -= fill;
    }
    for (; len >= kBlockSize; data += kBlockSize, len -= kBlockSize) {
        class_->compress(state_, data);
    }
    CopyBytes(buffer_, data, len);
}

// Pads with 0x80 and zeros to 56 bytes mod 64 and ends with the length in bits.
void Hasher::finish(std::uint8_t* digest) noexcept {
    auto buffered = static_cast<std::size_t>(byteCount_ % kBlockSize);
    const std::uint64_t bits = byteCount_ << 3;
    const bool bigEndian = class_->bigEndian;
    buffer_[buffered++] = 0x80;
    if (buffered > kBlockSize - kLengthField) {
        ZeroBytes(buffer_ + buffered, kBlockSize - buffered);
        class_->compress(state_, buffer_);
        buffered = 0;
    }
    ZeroBytes(buffer_ + buffered, kBlockSize - kLengthField - buffered);
    for (std::size_t i = 0; i < kLengthField; ++i) {
        const std::size_t at = bigEndian ? kLengthField - 1 - i : i;
        buffer_[kBlockSize - kLengthField + at] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    class_->compress(state_, buffer_);
    for (std::size_t i = 0; i < class_->digestSize / 4; ++i) {
        if (bigEndian) {
            StoreBigEndian(state_[i], digest + 4 * i);
        } else {
            StoreLittleEndian(state_[i], digest + 4 * i);
        }
    }
    SecureWipe(this, sizeof *this);
}

}  // namespace miraveltoken::detail
