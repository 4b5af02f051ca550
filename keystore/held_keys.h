// How the key store holds a key: as its bytes, or, in a table that serves one method, as its
// HMAC states for that method (a verification then hashes its string to sign alone).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <miraveltoken/verify.h>

namespace miraveltoken::keystore::detail {

// The most a key is held in: its bytes, or its states for one method.
inline constexpr std::size_t kMaxHeldSize = std::max(kMaxKeyBytes, kMaxKeyStatesSize);

// A key as held, on its way into an entry; wiped when it goes.
struct HeldBytes {
    std::uint8_t bytes[kMaxHeldSize];
    std::size_t size = 0;

    HeldBytes() = default;
    ~HeldBytes() { WipeKeyBytes(bytes, sizeof bytes); }
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;
};

// Holds the key text as its states for statesOf, or as its bytes when there is no such method;
// returns why it cannot, and then holds nothing.
Refusal Hold(std::string_view keyText, std::optional<Method> statesOf, HeldBytes& held);

// The key held in size bytes at bytes, as a verification takes it.
inline HeldKey HeldKeyAt(std::optional<Method> statesOf, const std::uint8_t* bytes,
                         std::size_t size) {
    return statesOf ? HeldKey(*statesOf, bytes) : HeldKey(bytes, size);
}

}  // namespace miraveltoken::keystore::detail
