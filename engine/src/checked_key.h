// Decoding a key's text once it has passed its check (internal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "miraveltoken/token.h"

namespace miraveltoken::detail {

// Decodes key text that CheckKeyText has passed, in one pass: the checked text's bytes fit.
std::size_t DecodeCheckedKey(std::string_view keyText, std::uint8_t (&key)[kMaxKeyBytes]) noexcept;

}  // namespace miraveltoken::detail
