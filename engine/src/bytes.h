// Copying and zeroing the few bytes the engine moves (internal).
#pragma once

#include <cstddef>
#include <cstring>

namespace miraveltoken::detail {

// A small-code build (firmware) keeps plain loops rather than link the C library's
// routines for these few bytes; other builds call the library, which is faster than any loop the
// compiler may make of a copy between pointers it cannot tell apart.
inline void CopyBytes(void* to, const void* from, std::size_t n) noexcept {
#if MIRAVELTOKEN_SMALL_CODE
    auto* out = static_cast<unsigned char*>(to);
    const auto* in = static_cast<const unsigned char*>(from);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = in[i];
    }
#else
    std::memcpy(to, from, n);
#endif
}

inline void ZeroBytes(void* to, std::size_t n) noexcept {
#if MIRAVELTOKEN_SMALL_CODE
    auto* out = static_cast<unsigned char*>(to);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = 0;
    }
#else
    std::memset(to, 0, n);
#endif
}

}  // namespace miraveltoken::detail
