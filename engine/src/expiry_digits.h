// An expiry's decimal text, as tokens and strings to sign write it (internal).
#pragma once

#include <cstdint>
#include <string_view>

namespace miraveltoken::detail {

// Decimal text of an expiry, without leading zeros; buffer of 11 bytes.
std::string_view FormatExpiry(std::uint32_t et, char (&buffer)[11]) noexcept;

}  // namespace miraveltoken::detail
