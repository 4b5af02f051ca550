// A key held as the table holds it.
#include "held_keys.h"

#include <cstring>

namespace miraveltoken::keystore::detail {

Refusal Hold(std::string_view keyText, std::optional<Method> statesOf, HeldBytes& held) {
    if (statesOf) {
        held.size = KeyStatesSize(*statesOf);
        return PrepareKeyStates(keyText, *statesOf, held.bytes);
    }
    std::uint8_t bytes[kMaxKeyBytes];
    const Refusal refusal = DecodeKey(keyText, bytes, held.size);
    std::memcpy(held.bytes, bytes, held.size);
    // The decoded key also lies in this stack buffer, so it is wiped whether decoding succeeded or
    // not; the refusal is kept aside and returned only after that.
    WipeKeyBytes(bytes, sizeof bytes);
    return refusal;
}

}  // namespace miraveltoken::keystore::detail
