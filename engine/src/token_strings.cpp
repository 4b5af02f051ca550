// The std::string layer over the token core: whole tokens, messages, escaping, dates as text.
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
TokenResult Assemble(const Request& request, const Signature& signature) {
    const Request trimmed = detail::Trimmed(request);
    TokenResult result;
    Token& token = result.token;
    token.signature.assign(signature.text, signature.length);
    detail::StringSink text(token.text);
    detail::PutToken(trimmed, token.signature, text);
    detail::StringSink res(token.res);
    detail::PutResource(trimmed, false, res);
    detail::StringSink stringToSign(token.stringToSign);
    detail::PutStringToSign(trimmed, stringToSign);
    token.version = InfoOf(request.type).version;
    token.type = request.type;
    token.method = request.method;
    token.et = request.et;
    return result;
}

}  // namespace

TokenResult MakeToken(const Request& request) {
    Signature signature;
    if (const Refusal refusal = Sign(request, signature); !refusal.ok()) {
        return {refusal, {}};
    }
    return Assemble(request, signature);
}

TokenResult MakeToken(const Request& request, const PreparedKey& key) {
    Signature signature;
    if (const Refusal refusal = Sign(request, key, signature); !refusal.ok()) {
        return {refusal, {}};
    }
    return Assemble(request, signature);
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
