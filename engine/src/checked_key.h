// Decoding Base64 and key text, checked and unchecked (internal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "miraveltoken/token.h"

namespace miraveltoken::detail {

// Decodes canonical Base64 into out, or only checks it when out is null; returns the byte count,
// or nothing for text that is not canonical, when out may hold part of it. Key text of at most
// kMaxKeyTextLength characters fits a key's room.
std::optional<std::size_t> DecodeBase64(std::string_view text, std::uint8_t* out) noexcept;

// Decodes key text that CheckKeyText has passed, in one pass: the checked text's bytes fit.
inline std::size_t DecodeCheckedKey(std::string_view keyText,
                                    std::uint8_t (&key)[kMaxKeyBytes]) noexcept {
    return DecodeBase64(keyText, key).value_or(0);
}

}  // namespace miraveltoken::detail
