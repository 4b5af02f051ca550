// Fuzzes the token builder with arbitrary fields: every accepted request is signed as OpenSSL's
// HMAC signs its string to sign and reads back well-formed with the same fields, signed alike with
// the key prepared and into a buffer of any size; every refusal names a field.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <miraveltoken/base64.h>
#include <miraveltoken/token.h>
#include <miraveltoken/token_text.h>
#include <miraveltoken/verify.h>

namespace mt = miraveltoken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    mt::Request request;
    request.type = static_cast<mt::AppType>(input.ConsumeIntegralInRange<int>(0, 3));
    request.method = static_cast<mt::Method>(input.ConsumeIntegralInRange<int>(0, 3));
    request.et = input.ConsumeIntegral<std::uint32_t>();
    const auto capacity = input.ConsumeIntegralInRange<std::size_t>(0, mt::kMaxTokenTextsLength);
    std::string identifiers[5];
    for (std::string& identifier : identifiers) {
        identifier = input.ConsumeRandomLengthString(300);
    }
    request.productId = identifiers[0];
    request.deviceName = identifiers[1];
    request.userId = identifiers[2];
    request.projectId = identifiers[3];
    request.groupId = identifiers[4];
    // Mostly a well-formed key of random bytes, sometimes any text.
    std::string key;
    if (input.ConsumeBool()) {
        const std::string keyBytes = input.ConsumeRandomLengthString(70);
        key.resize(mt::Base64EncodedLength(keyBytes.size()) + 1);
        key.resize(mt::Base64Encode(reinterpret_cast<const std::uint8_t*>(keyBytes.data()),
                                    keyBytes.size(), key.data(), key.size()));
    } else {
        key = input.ConsumeRandomLengthString(100);
    }
    request.key = key;

    const mt::TokenResult result = mt::MakeToken(request);
    // With the key prepared once: the same token, or the same refusal.
    mt::PreparedKey prepared;
    if (prepared.prepare(key).ok()) {
        const mt::TokenResult withPrepared = mt::MakeToken(request, prepared);
        if (withPrepared.refusal.code() != result.refusal.code() ||
            withPrepared.refusal.field != result.refusal.field ||
            withPrepared.token.text != result.token.text) {
            std::abort();
        }
    }
    // Into a buffer of any size: the same texts, or too small, never written past.
    std::string out(capacity, '#');
    mt::TokenTexts texts;
    const mt::Refusal written = mt::WriteTokenTexts(request, out.data(), out.size(), texts);
    if (written.ok() ? texts.text != result.token.text || texts.res != result.token.res ||
                           texts.stringToSign != result.token.stringToSign ||
                           texts.signature != result.token.signature
                     : written.code() != (result.ok() ? mt::ProblemCode::BufferTooSmall
                                                      : result.refusal.code())) {
        std::abort();
    }
    if (!result.ok()) {
        if (result.refusal.field == mt::Field::None) {
            std::abort();
        }
        return 0;
    }
    const std::string_view keyText = mt::TrimText(key);
    std::uint8_t keyBytes[mt::kMaxKeyBytes];
    const std::size_t keySize = *mt::Base64Decode(keyText, keyBytes, sizeof keyBytes);
    const EVP_MD* md = request.method == mt::Method::Md5    ? EVP_md5()
                       : request.method == mt::Method::Sha1 ? EVP_sha1()
                                                            : EVP_sha256();
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macSize = 0;
    HMAC(md, keyBytes, static_cast<int>(keySize),
         reinterpret_cast<const unsigned char*>(result.token.stringToSign.data()),
         result.token.stringToSign.size(), mac, &macSize);
    std::string signature(4 * ((macSize + 2) / 3) + 1, '\0');
    signature.resize(static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(signature.data()), mac, static_cast<int>(macSize))));
    if (signature != result.token.signature) {
        std::abort();
    }
    const mt::ParsedToken parsed = mt::ParseToken(result.token.text);
    if (!parsed.wellFormed() || parsed.fields.res != result.token.res ||
        parsed.fields.sign != result.token.signature ||
        mt::Verify(result.token.text, mt::OneKey(key), 0).verdict != mt::Verdict::Accepted) {
        std::abort();
    }
    return 0;
}
