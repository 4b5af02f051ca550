// The hosted layer over the token core: a token's texts laid out together, whole tokens as
// strings, messages, escaping, dates as text.
#include <cstdio>
#include <string>

#include "layout.h"
#include "miraveltoken/expiry.h"
#include "miraveltoken/problem.h"
#include "miraveltoken/token.h"
#include "request_checks.h"
#include "signing.h"
#include "string_sink.h"

namespace miraveltoken {

std::string Describe(Refusal refusal) {
    return DescribeProblem(ProblemOf(refusal));
}

namespace {

// Checks the request as Sign does, with the key text or a prepared key (when key is given), and
// lays out the string to sign first, signs it where it lies and takes res from the middle of it;
// then the token and the signature. Each text is laid out once. (With a prepared key, the string
// to sign's length is read off its layout; the key text's check has it counted already.)
Refusal WriteTexts(const Request& request, const PreparedKey* key, char* out, std::size_t capacity,
                   TokenTexts& texts) noexcept {
    const Request trimmed = detail::Trimmed(request);
    const Refusal refusal =
        key != nullptr ? detail::CheckAllButLength(trimmed, *key) : detail::CheckTrimmed(trimmed);
    if (!refusal.ok()) {
        return refusal;
    }
    detail::BufferWriter writer(out, capacity);
    std::size_t resStart = 0;
    std::size_t resEnd = 0;
    detail::PutStringToSignTo(trimmed, writer, [&trimmed, &writer, &resStart, &resEnd] {
        resStart = writer.length();
        detail::PutResourcePieces(trimmed,
                                  [&writer](std::string_view piece) { writer.put(piece); });
        resEnd = writer.length();
    });
    const std::size_t stringToSignEnd = writer.length();
    if (stringToSignEnd > kMaxStringToSignLength) {
        return detail::CheckStringToSignLength(trimmed);  // the refusal, naming its identifier
    }
    if (stringToSignEnd > capacity) {
        return {detail::Status::BufferTooSmall, Field::None};
    }
    const std::string_view stringToSign(out, stringToSignEnd);
    Signature signature;
    if (key != nullptr) {
        detail::SignStringToSign(stringToSign, trimmed.method, *key, signature);
    } else {
        detail::SignStringToSign(stringToSign, trimmed, signature);
    }
    const std::string_view sign(signature.text, signature.length);
    detail::PutToken(trimmed, sign, writer);
    const std::size_t tokenEnd = writer.length();
    writer.put(sign);
    if (writer.length() > capacity) {
        return {detail::Status::BufferTooSmall, Field::None};
    }
    texts.text = std::string_view(out + stringToSignEnd, tokenEnd - stringToSignEnd);
    texts.res = std::string_view(out + resStart, resEnd - resStart);
    texts.stringToSign = stringToSign;
    texts.signature = std::string_view(out + tokenEnd, sign.size());
    return {};
}

// A token's texts as strings, when refusal is Ok.
TokenResult Collect(Refusal refusal, const TokenTexts& texts, const Request& request) {
    TokenResult result;
    result.refusal = refusal;
    if (refusal.ok()) {
        Token& token = result.token;
        token.text = texts.text;
        token.res = texts.res;
        token.stringToSign = texts.stringToSign;
        token.signature = texts.signature;
        token.version = InfoOf(request.type).version;
        token.type = request.type;
        token.method = request.method;
        token.et = request.et;
    }
    return result;
}

}  // namespace

Refusal WriteTokenTexts(const Request& request, char* out, std::size_t capacity,
                        TokenTexts& texts) noexcept {
    return WriteTexts(request, nullptr, out, capacity, texts);
}

Refusal WriteTokenTexts(const Request& request, const PreparedKey& key, char* out,
                        std::size_t capacity, TokenTexts& texts) noexcept {
    return WriteTexts(request, &key, out, capacity, texts);
}

TokenResult MakeToken(const Request& request) {
    char buffer[kMaxTokenTextsLength];
    TokenTexts texts;
    return Collect(WriteTokenTexts(request, buffer, sizeof buffer, texts), texts, request);
}

TokenResult MakeToken(const Request& request, const PreparedKey& key) {
    char buffer[kMaxTokenTextsLength];
    TokenTexts texts;
    return Collect(WriteTokenTexts(request, key, buffer, sizeof buffer, texts), texts, request);
}

std::string EscapeTokenField(std::string_view value) {
    std::string escaped;
    EscapeTokenField(value, escaped);
    return escaped;
}

void EscapeTokenField(std::string_view value, std::string& escaped) {
    escaped.clear();
    escaped.reserve(value.size());
    detail::StringSink sink(escaped);
    detail::PutEscaped(value, sink);
}

std::string FormatDate(CalendarDate date) {
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
    return text;
}

}  // namespace miraveltoken
