// The three keyed digests that sign tokens.
#include "hmac.h"

namespace miravel {

// Binds the HmacSign template to one hasher per function; the caller's out must have room for that
// hasher's whole digest, since no length is passed or checked.
void HmacMd5(const std::uint8_t* key, std::size_t keyLen, const std::uint8_t* message,
             std::size_t messageLen, std::uint8_t* out) {
    HmacSign<Md5Hasher>(key, keyLen, message, messageLen, out);
}

void HmacSha1(const std::uint8_t* key, std::size_t keyLen, const std::uint8_t* message,
              std::size_t messageLen, std::uint8_t* out) {
    HmacSign<Sha1Hasher>(key, keyLen, message, messageLen, out);
}

// The largest digest of the three: its 32 bytes make (32 + 2) / 3 * 4 = 44 Base64 characters,
// which MT_SIGNATURE_MAX_LENGTH must cover.
void HmacSha256(const std::uint8_t* key, std::size_t keyLen, const std::uint8_t* message,
                std::size_t messageLen, std::uint8_t* out) {
    HmacSign<Sha256Hasher>(key, keyLen, message, messageLen, out);
}

}  // namespace miravel
