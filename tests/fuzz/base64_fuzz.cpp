// Fuzzes Base64: canonical text decodes and encodes back to itself, the check agrees with the
// decoder, and any bytes round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <miraveltoken/base64.h>

namespace mt = miraveltoken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::uint8_t> bytes(size);
    const std::optional<std::size_t> decoded = mt::Base64Decode(text, bytes.data(), bytes.size());
    if (decoded.has_value() != mt::IsCanonicalBase64(text)) {
        std::abort();
    }
    if (decoded) {
        std::vector<char> again(size + 1);
        if (mt::Base64Encode(bytes.data(), *decoded, again.data(), again.size()) != size ||
            std::string_view(again.data(), size) != text) {
            std::abort();
        }
    }
    // The input as bytes: encoded, it is canonical and decodes to the same bytes.
    std::vector<char> encoded(mt::Base64EncodedLength(size) + 1);
    const std::size_t length = mt::Base64Encode(data, size, encoded.data(), encoded.size());
    const std::string_view encodedText(encoded.data(), length);
    std::vector<std::uint8_t> back(size);
    const std::optional<std::size_t> backSize =
        mt::Base64Decode(encodedText, back.data(), back.size());
    if (size > 0 && (!mt::IsCanonicalBase64(encodedText) || backSize != size ||
                     std::string_view(reinterpret_cast<const char*>(back.data()), size) != text)) {
        std::abort();
    }
    return 0;
}
