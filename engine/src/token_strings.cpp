// The hosted layer over the token core: a token's texts laid out together, whole tokens as
// strings, messages, escaping, dates as text.
#include <cstdio>
#include <string>

#include "miraveltoken/expiry.h"
#include "miraveltoken/problem.h"
#include "miraveltoken/token.h"
#include "string_sink.h"

namespace miraveltoken {

std::string Describe(Refusal refusal) {
    return DescribeProblem(ProblemOf(refusal));
}

namespace {

// The texts of a token whose request was checked as it was signed: each laid out once, with no
// check again.
Refusal LayOutTexts(const Request& request, const Signature& signature, char* out,
                    std::size_t capacity, TokenTexts& texts) noexcept {
    const Request trimmed = detail::Trimmed(request);
    const std::string_view sign(signature.text, signature.length);
    detail::BufferWriter writer(out, capacity);
    std::size_t start = 0;
    const auto next = [&writer, &start, out] {
        const std::string_view text(out + start, writer.length() - start);
        start = writer.length();
        return text;
    };
    const auto putRes = [&trimmed, &writer] {
        detail::PutResourcePieces(trimmed,
                                  [&writer](std::string_view piece) { writer.put(piece); });
    };
    detail::PutTokenTo(trimmed, sign, writer, [&trimmed, &writer] {
        detail::PutResourcePieces(
            trimmed, [&writer](std::string_view piece) { detail::PutEscaped(piece, writer); });
    });
    texts.text = next();
    putRes();
    texts.res = next();
    detail::PutStringToSignTo(trimmed, writer, putRes);
    texts.stringToSign = next();
    writer.put(sign);
    texts.signature = next();
    if (writer.length() > capacity) {
        texts = {};
        return {Status::BufferTooSmall, Field::None};
    }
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
    Signature signature;
    const Refusal refusal = Sign(request, signature);
    return refusal.ok() ? LayOutTexts(request, signature, out, capacity, texts) : refusal;
}

Refusal WriteTokenTexts(const Request& request, const PreparedKey& key, char* out,
                        std::size_t capacity, TokenTexts& texts) noexcept {
    Signature signature;
    const Refusal refusal = Sign(request, key, signature);
    return refusal.ok() ? LayOutTexts(request, signature, out, capacity, texts) : refusal;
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
    escaped.reserve(value.size());
    detail::StringSink sink(escaped);
    detail::PutEscaped(value, sink);
    return escaped;
}

std::string FormatDate(CalendarDate date) {
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
    return text;
}

}  // namespace miraveltoken
