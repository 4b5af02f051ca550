// The tables of names that the engine walks, and the C interface's own status numbers and
// texts (internal).
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "miraveltoken/token.h"

namespace miraveltoken::detail {

// The index-th of the zero-terminated names packed one after another in names (its size with the
// final zero); nothing past the last. One string walked to its n-th name takes fewer bytes in
// firmware than a table of pointers or a switch.
constexpr std::string_view NthName(const char* names, std::size_t size, unsigned index) noexcept {
    std::size_t at = 0;
    for (; index > 0 && at < size; --index) {
        while (at < size && names[at] != '\0') {
            ++at;
        }
        ++at;
    }
    if (at >= size) {
        return {};
    }
    std::size_t length = 0;
    while (names[at + length] != '\0') {
        ++length;
    }
    return {names + at, length};
}

// The names of Field's enumerators, in its order: the one spelling of a request's inputs and of a
// token's fields.
inline constexpr char kFieldNames[] =
    "\0type\0method\0et\0key\0product_id\0device_name\0user_id\0project_id\0group_id\0version\0"
    "res\0sign";

// A token's field names in the order of kTokenFields, found at compile time.
struct TokenFieldNameTable {
    std::string_view names[std::size(kTokenFields)];
    constexpr const std::string_view& operator[](std::size_t i) const { return names[i]; }
};
constexpr TokenFieldNameTable MakeTokenFieldNames() {
    TokenFieldNameTable table{};
    for (std::size_t i = 0; i < std::size(kTokenFields); ++i) {
        table.names[i] =
            NthName(kFieldNames, sizeof kFieldNames, static_cast<unsigned>(kTokenFields[i]));
    }
    return table;
}
inline constexpr TokenFieldNameTable kTokenFieldNames = MakeTokenFieldNames();
// kMaxTokenLength counts the names with their "=" and the "&" between fields as
// kTokenFramingLength bytes.
static_assert([] {
    std::size_t length = std::size(kTokenFields) - 1;
    for (const std::string_view& name : kTokenFieldNames.names) {
        length += name.size() + 1;
    }
    return length;
}() == kTokenFramingLength);
// The reader and the verifier take the values at these places.
static_assert(kTokenFields[0] == Field::Version && kTokenFields[1] == Field::Resource &&
              kTokenFields[2] == Field::Expiry && kTokenFields[3] == Field::Method &&
              kTokenFields[4] == Field::Signature);

// The member of a request that holds an identifier; null for the fields that are not one.
std::string_view Request::*IdentifierMember(Field field) noexcept;

// The statuses of the C interface alone, in the numbers the two interfaces share.
constexpr int kNullArgumentStatus = 10;
constexpr int kImpossibleDateStatus = 11;
constexpr int kDateOutOfRangeStatus = 12;
constexpr int kStructSizeStatus = 14;
// The text of a status number of either interface; "unknown status" for any other.
const char* StatusTextOf(int status) noexcept;

}  // namespace miraveltoken::detail
