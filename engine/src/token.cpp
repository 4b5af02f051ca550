// Signing a request and writing its texts into the caller's memory.
#include "miraveltoken/token.h"

#include "layout.h"
#include "miraveltoken/base64.h"
#include "request_checks.h"
#include "signing.h"

namespace miraveltoken {

namespace {

// Checks the request, then writes what put() emits into out when it fits with its zero.
template <class Put>
Refusal WriteChecked(const Request& request, detail::KeyUse keyUse, char* out, std::size_t capacity,
                     std::size_t* length, Put put) {
    // Trimming comes first so that the checks and the layout see the same text. A refusal returns
    // before out or length is touched.
    const Request trimmed = detail::Trimmed(request);
    if (const Refusal refusal = detail::CheckTrimmed(trimmed, keyUse); !refusal.ok()) {
        return refusal;
    }
    // WriteLayout calls put twice, first to count and then to write, so put must emit the same
    // text both times. A text of 10 bytes needs a capacity of 11, and length is set even when the
    // buffer is too small.
    return detail::WriteLayout(trimmed, out, capacity, length, put);
}

}  // namespace

Refusal Sign(const Request& request, Signature& signature) noexcept {
    const Request trimmed = detail::Trimmed(request);
    // These checks must come before the MAC: decoding the key and laying out the string to sign
    // both rely on them. On refusal the signature is left unchanged.
    if (const Refusal refusal = detail::CheckTrimmed(trimmed); !refusal.ok()) {
        return refusal;
    }
    std::uint8_t digest[detail::kMaxDigestSize];
    const std::size_t digestSize = detail::MacOfStringToSign(trimmed, digest);
    signature.length = Base64Encode(digest, digestSize, signature.text, sizeof signature.text);
    return {};
}

Refusal WriteResource(const Request& request, char* out, std::size_t capacity,
                      std::size_t* length) noexcept {
    return WriteChecked(request, detail::KeyUse::NotRead, out, capacity, length,
                        [](const Request& trimmed, detail::Sink& sink) {
                            // False keeps res plain, the form that is signed, rather than escaped
                            // as in the token.
                            detail::PutResource(trimmed, false, sink);
                        });
}

Refusal WriteStringToSign(const Request& request, char* out, std::size_t capacity,
                          std::size_t* length) noexcept {
    return WriteChecked(
        request, detail::KeyUse::NotRead, out, capacity, length,
        [](const Request& trimmed, detail::Sink& sink) { detail::PutStringToSign(trimmed, sink); });
}

// The signature is taken as given and not compared with the request, so it must come from signing
// this same request. PutToken escapes it: a "+" in its Base64 becomes "%2B" and a "=" becomes
// "%3D".
Refusal WriteToken(const Request& request, const Signature& signature, char* out,
                   std::size_t capacity, std::size_t* length) noexcept {
    const std::string_view sign(signature.text, signature.length);
    return WriteChecked(request, detail::KeyUse::Signs, out, capacity, length,
                        [sign](const Request& trimmed, detail::Sink& sink) {
                            detail::PutToken(trimmed, sign, sink);
                        });
}

}  // namespace miraveltoken
