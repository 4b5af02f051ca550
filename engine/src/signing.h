// Signing a checked request, or a string to sign laid out already (internal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "checked_key.h"
#include "hmac.h"
#include "layout.h"
#include "methods.h"
#include "miraveltoken/base64.h"
#include "miraveltoken/token.h"
#include "miraveltoken/verify.h"
#include "wipe.h"

namespace miraveltoken::detail {

// The plain Base64 signature of a checked, trimmed request under a key that is ready.
void SignChecked(const Request& trimmed, const PreparedKey& key, Signature& signature) noexcept;
// The same for a string to sign already laid out, signed with method.
void SignStringToSign(std::string_view stringToSign, Method method, const PreparedKey& key,
                      Signature& signature) noexcept;
// The same under a key as a verifier holds it, one that can sign the method.
void SignStringToSign(std::string_view stringToSign, Method method, const HeldKey& key,
                      Signature& signature) noexcept;

// Decodes the checked key text of a request and computes the HMAC with its method of what
// feed(mac) gives it, wiping the key and the MAC's state before it returns.
template <class Feed>
std::size_t MacWithKeyOf(const Request& trimmed, std::uint8_t* digest, Feed feed) noexcept {
    std::uint8_t key[kMaxKeyBytes];
    const WipeOnExit wipeKey(key);
    const std::size_t keySize = DecodeCheckedKey(trimmed.key, key);
    Hmac mac(HashClassOf(trimmed.method), key, keySize);
    feed(mac);
    return mac.finish(digest);
}

// The plain Base64 signature of a string to sign laid out already, under the checked key text of
// a trimmed request, with its method.
inline void SignStringToSign(std::string_view stringToSign, const Request& trimmed,
                             Signature& signature) noexcept {
    std::uint8_t digest[kMaxDigestSize];
    const std::size_t digestSize =
        MacWithKeyOf(trimmed, digest, [stringToSign](Hmac& mac) { mac.update(stringToSign); });
    signature.length = Base64Encode(digest, digestSize, signature.text, sizeof signature.text);
}

// The HMAC of a checked request's string to sign under its key: the signing of Sign. Laid out in
// a buffer and taken in one update, but for a small-code build (firmware), which
// feeds the MAC as it lays it out, having no room on its stack for the buffer.
inline std::size_t MacOfStringToSign(const Request& trimmed, std::uint8_t* digest) noexcept {
    return MacWithKeyOf(trimmed, digest, [&trimmed](Hmac& mac) {
#if MIRAVELTOKEN_SMALL_CODE
        MacSink sink(mac);
        PutStringToSign(trimmed, sink);
#else
        StringToSign stringToSign;
        stringToSign.layOut(trimmed);  // fits: Sign has checked its length
        mac.update(stringToSign.view());
#endif
    });
}

// Whether a signature is the text sign, compared in time that depends on their lengths alone
// (hosted builds).
bool SameSignature(const Signature& expected, std::string_view sign) noexcept;

}  // namespace miraveltoken::detail
