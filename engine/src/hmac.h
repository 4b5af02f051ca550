// HMAC (RFC 2104) over any digest engine, and the one mapping of a Method to its digest
// (internal).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "digest.h"
#include "miraveltoken/token.h"
#include "wipe.h"

namespace miraveltoken::detail {

// Three phases: construct with the key, update() with the message in any pieces, finish().
// The inner and outer contexts are keyed at construction; finish() and the destructor leave no
// key-derived byte behind.
template <class Hasher>
class Hmac {
  public:
    static constexpr std::size_t kDigestSize = Hasher::kDigestSize;

    // A key longer than a block is first replaced by its digest, as RFC 2104 prescribes; token
    // keys are at most kMaxKeyBytes and are zero-padded as they are.
    Hmac(const std::uint8_t* key, std::size_t keyLen) noexcept {
        constexpr std::size_t kBlock = Hasher::kBlockSize;
        std::uint8_t pad[kBlock] = {};
        if (keyLen > kBlock) {
            inner_.update(key, keyLen);
            inner_.finish(pad);
            inner_.reset();
        } else {
            for (std::size_t i = 0; i < keyLen; ++i) {
                pad[i] = key[i];
            }
        }
        for (std::uint8_t& byte : pad) {
            byte ^= 0x36;
        }
        inner_.update(pad, kBlock);
        for (std::uint8_t& byte : pad) {
            byte ^= 0x36 ^ 0x5C;
        }
        outer_.update(pad, kBlock);
        SecureWipe(pad, sizeof pad);
    }
    ~Hmac() { SecureWipe(this, sizeof *this); }
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;

    void update(const std::uint8_t* data, std::size_t len) noexcept { inner_.update(data, len); }

    // Writes kDigestSize bytes; out also holds the inner digest between the two passes.
    void finish(std::uint8_t* out) noexcept {
        inner_.finish(out);
        outer_.update(out, kDigestSize);
        outer_.finish(out);
    }

  private:
    Hasher inner_;
    Hasher outer_;
};

// Calls f with a null pointer of the digest engine that a method selects: the one place where
// methods meet digests.
template <class F>
decltype(auto) WithHasher(Method method, F&& f) {
    switch (method) {
        case Method::Md5:
            return f(static_cast<Md5Hasher*>(nullptr));
        case Method::Sha1:
            return f(static_cast<Sha1Hasher*>(nullptr));
        case Method::Sha256:
            break;
    }
    return f(static_cast<Sha256Hasher*>(nullptr));
}

// An HMAC of whichever method, on the stack: no heap, no virtual calls.
class MacContext {
  public:
    MacContext(Method method, const std::uint8_t* key, std::size_t keyLen) noexcept
        : method_(method) {
        WithHasher(method_, [&](auto* tag) {
            using H = std::remove_pointer_t<decltype(tag)>;
            new (storage_) Hmac<H>(key, keyLen);
        });
    }
    ~MacContext() {
        WithHasher(method_, [&](auto* tag) { As<std::remove_pointer_t<decltype(tag)>>().~Hmac(); });
    }
    MacContext(const MacContext&) = delete;
    MacContext& operator=(const MacContext&) = delete;

    void update(const std::uint8_t* data, std::size_t len) noexcept {
        WithHasher(method_, [&](auto* tag) {
            As<std::remove_pointer_t<decltype(tag)>>().update(data, len);
        });
    }
    // Writes the method's digest size of bytes and returns it.
    std::size_t finish(std::uint8_t* out) noexcept {
        return WithHasher(method_, [&](auto* tag) {
            using H = std::remove_pointer_t<decltype(tag)>;
            As<H>().finish(out);
            return H::kDigestSize;
        });
    }

  private:
    template <class H>
    Hmac<H>& As() noexcept {
        return *std::launder(reinterpret_cast<Hmac<H>*>(storage_));
    }

    static constexpr std::size_t kSize =
        std::max({sizeof(Hmac<Md5Hasher>), sizeof(Hmac<Sha1Hasher>), sizeof(Hmac<Sha256Hasher>)});
    Method method_;
    alignas(std::max_align_t) unsigned char storage_[kSize];
};

}  // namespace miraveltoken::detail
