// Fuzzes the token reader: whatever it calls well-formed, the engine writes byte for byte from
// the fields read; and reading never fails on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <miraveltoken/token.h>
#include <miraveltoken/token_text.h>

namespace mt = miraveltoken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const mt::ParsedToken parsed = mt::ParseToken(text);
    if (!parsed.wellFormed()) {
        return 0;
    }
    std::optional<mt::Request> request = mt::RequestOf(parsed.fields);
    if (!request) {
        std::abort();  // well-formed fields always describe a request
    }
    request->key = mt::kPlaceholderKey;
    mt::Signature signature;
    signature.length = parsed.fields.sign.copy(signature.text, mt::kMaxSignatureLength);
    std::string rewritten(text.size() + 1, '\0');
    std::size_t length = 0;
    if (!mt::WriteToken(*request, signature, rewritten.data(), rewritten.size(), &length).ok() ||
        std::string_view(rewritten.data(), length) != text) {
        std::abort();  // the reader accepted what the writer would not write
    }
    return 0;
}
