// The methods a build signs with, and the room their digests take (internal).
#pragma once

#include <algorithm>
#include <cstddef>

#include "miraveltoken/token.h"

namespace miraveltoken::detail {

// The methods a build signs with, as a mask of 1 << Method: all three, unless a firmware build
// that counts its bytes leaves some out.
#ifndef MIRAVELTOKEN_METHODS
#define MIRAVELTOKEN_METHODS 7
#endif
constexpr bool IsBuiltIn(Method method) noexcept {
    return method <= Method::Sha256 &&
           ((MIRAVELTOKEN_METHODS >> static_cast<int>(method)) & 1) != 0;
}

inline constexpr std::size_t kMaxDigestSize =
    std::max({kMethods[0].digestSize, kMethods[1].digestSize, kMethods[2].digestSize});

}  // namespace miraveltoken::detail
