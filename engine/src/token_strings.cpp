// The std::string layer over the token core: whole tokens, messages, escaping, dates as text.
#include <cstdio>
#include <string>

#include "miraveltoken/expiry.h"
#include "miraveltoken/token.h"
#include "string_sink.h"

namespace miraveltoken {
namespace {

// Collects a writer's text into a string: ask for the length, then write.
template <class Write>
std::string Collect(Write write) {
    std::size_t length = 0;
    write(nullptr, 0, &length);
    std::string text(length, '\0');
    write(text.data(), length + 1, &length);
    return text;
}

}  // namespace

std::string DescribeProblem(Status status) {
    const auto names = [](const auto& table) {
        std::string list;
        for (const auto& info : table) {
            list += (list.empty() ? "" : ", ") + std::string(info.name);
        }
        return list;
    };
    switch (status) {
        case Status::Ok:
            return "ok";
        case Status::UnknownType:
            return "not a type: use " + names(kAppTypes);
        case Status::UnknownMethod:
            return "not a method: use " + names(kMethods);
        case Status::Empty:
            return "empty";
        case Status::HasSlash:
            return "holds \"/\", which would make the resource path ambiguous";
        case Status::NotText:
            return "not UTF-8 text, or holds a control character such as a line feed";
        case Status::KeyTooLong:
            return "too long: a key is at most " + std::to_string(kMaxKeyTextLength) +
                   " Base64 characters (" + std::to_string(kMaxKeyBytes) + " bytes)";
        case Status::KeyNotBase64:
            return "not Base64 text: it takes A-Z, a-z, 0-9, \"+\" and \"/\", a length that is a "
                   "multiple of 4, and \"=\" only as final padding with zero bits before it";
        case Status::StringToSignTooLong:
            return "too long: the string to sign may hold at most " +
                   std::to_string(kMaxStringToSignLength) + " bytes";
        case Status::BufferTooSmall:
            return "the output buffer is too small";
        case Status::IdentifierIsKey:
            return "the key itself, which the token would show to anyone who reads it; the key "
                   "belongs in the key field";
    }
    return "unknown status";
}

std::string Describe(Refusal refusal) {
    const std::string_view field = NameOf(refusal.field);
    return field.empty() ? DescribeProblem(refusal.status)
                         : std::string(field) + ": " + DescribeProblem(refusal.status);
}

TokenResult MakeToken(const Request& request) {
    TokenResult result;
    Signature signature;
    result.refusal = Sign(request, signature);
    if (!result.ok()) {
        return result;
    }
    Token& token = result.token;
    token.text = Collect([&](char* out, std::size_t capacity, std::size_t* length) {
        return WriteToken(request, signature, out, capacity, length);
    });
    token.res = Collect([&](char* out, std::size_t capacity, std::size_t* length) {
        return WriteResource(request, out, capacity, length);
    });
    token.stringToSign = Collect([&](char* out, std::size_t capacity, std::size_t* length) {
        return WriteStringToSign(request, out, capacity, length);
    });
    token.signature.assign(signature.text, signature.length);
    token.version = InfoOf(request.type).version;
    token.type = request.type;
    token.method = request.method;
    token.et = request.et;
    return result;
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
