// The checks of a request before anything is laid out or signed (internal).
#pragma once

#include <cstdint>

#include "miraveltoken/token.h"

namespace miraveltoken::detail {

// The request with every text field trimmed.
Request Trimmed(const Request& request) noexcept;

// Checks type, method and the identifiers the type uses, not the key nor any length; an
// identifier that is the key's text is refused when the request has a key.
Refusal CheckIdentifiers(const Request& trimmed) noexcept;

// Checks key text as CheckKeyText does and, when decoded is given, decodes it in the same pass and
// sets size; after a refusal decoded may hold part of the key.
Refusal CheckKey(std::string_view keyText, std::uint8_t (*decoded)[kMaxKeyBytes],
                 std::size_t& size) noexcept;

// Whether a check reads the key: res and the string to sign can be shown before one is typed.
enum class KeyUse : std::uint8_t { Signs, NotRead };

// Checks a trimmed request as Sign does (CheckRequest's checks), or all of them but the key's.
Refusal CheckTrimmed(const Request& trimmed, KeyUse keyUse = KeyUse::Signs) noexcept;
// Checks a trimmed request as Sign with a prepared key does.
Refusal CheckForSigning(const Request& trimmed, const PreparedKey& key) noexcept;
// The same but for the length of the string to sign: for a caller that lays it out, and reads the
// length off the layout.
Refusal CheckAllButLength(const Request& trimmed, const PreparedKey& key) noexcept;

// Checks that the string to sign of a request whose identifiers passed fits its limit.
Refusal CheckStringToSignLength(const Request& trimmed) noexcept;

}  // namespace miraveltoken::detail
