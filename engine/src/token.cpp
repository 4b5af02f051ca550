// Token rules: the type and method tables, the checks of a request, signing and the writers,
// all in the caller's memory.
#include "miraveltoken/token.h"

#include <algorithm>
#include <iterator>

#include "hmac.h"
#include "miraveltoken/base64.h"
#include "token_core.h"
#include "wipe.h"

namespace miraveltoken {

using namespace std::string_view_literals;

namespace detail {

std::string_view Request::*IdentifierMember(Field field) noexcept {
    switch (field) {
        case Field::ProductId:
            return &Request::productId;
        case Field::DeviceName:
            return &Request::deviceName;
        case Field::UserId:
            return &Request::userId;
        case Field::ProjectId:
            return &Request::projectId;
        case Field::GroupId:
            return &Request::groupId;
        default:
            return nullptr;
    }
}

}  // namespace detail

std::string_view IdentifierOf(const Request& request, Field field) noexcept {
    const auto member = detail::IdentifierMember(field);
    return member != nullptr ? request.*member : std::string_view();
}

void SetIdentifier(Request& request, Field field, std::string_view value) noexcept {
    if (const auto member = detail::IdentifierMember(field)) {
        request.*member = value;
    }
}

namespace detail {

Request Trimmed(const Request& request) noexcept {
    Request trimmed = request;
    for (std::string_view* text : {&trimmed.productId, &trimmed.deviceName, &trimmed.userId,
                                   &trimmed.projectId, &trimmed.groupId, &trimmed.key}) {
        *text = TrimText(*text);
    }
    return trimmed;
}

namespace {

bool IsKnown(AppType type) {
    return std::any_of(std::begin(kAppTypes), std::end(kAppTypes),
                       [type](const AppTypeInfo& info) { return info.type == type; });
}

// Empty, then a slash anywhere, then anything that is not text, then the key's own text. One
// pass over the bytes, as the library's searches and comparisons would link routines that
// firmware does not otherwise need.
Refusal CheckIdentifier(std::string_view value, Field field, std::string_view key) {
    if (value.empty()) {
        return {detail::Status::Empty, field};
    }
    bool hasControlCharacter = false;
    bool isKey = value.size() == key.size();
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '/') {
            return {detail::Status::HasSlash, field};
        }
        hasControlCharacter |= IsControlCharacter(c);
        isKey = isKey && c == key[i];
    }
    if (hasControlCharacter || FirstNonUtf8(value)) {
        return {detail::Status::NotText, field};
    }
    if (isKey) {
        return {detail::Status::IdentifierIsKey, field};
    }
    return {};
}

}  // namespace

Refusal CheckIdentifiers(const Request& trimmed) noexcept {
    if (!IsKnown(trimmed.type)) {
        return {detail::Status::UnknownType, Field::Type};
    }
    if (!IsBuiltIn(trimmed.method)) {
        return {detail::Status::UnknownMethod, Field::Method};
    }
    const AppTypeInfo& type = InfoOf(trimmed.type);
    for (const Field field : {type.first, type.second}) {
        if (field == Field::None) {
            continue;
        }
        if (const Refusal refusal =
                CheckIdentifier(IdentifierOf(trimmed, field), field, trimmed.key);
            !refusal.ok()) {
            return refusal;
        }
    }
    return {};
}

std::string_view FormatExpiry(std::uint32_t et, char (&buffer)[11]) noexcept {
    char* end = buffer + sizeof buffer;
    char* start = end;
#if !MIRAVELTOKEN_SMALL_CODE
    // Two digits a division where size does not count: verifiers lay out every token's et, and
    // the divisions, one after another, are most of the time it takes.
    static constexpr char kPairs[] =
        "000102030405060708091011121314151617181920212223242526272829303132333435363738394041424344"
        "4546474849"
        "505152535455565758596061626364656667686970717273747576777879808182838485868788899091929394"
        "9596979899";
    for (; et >= 100; et /= 100) {
        start -= 2;
        CopyBytes(start, kPairs + 2 * (et % 100), 2);
    }
    if (et >= 10) {
        start -= 2;
        CopyBytes(start, kPairs + 2 * et, 2);
        return std::string_view(start, static_cast<std::size_t>(end - start));
    }
#endif
    do {
        *--start = static_cast<char>('0' + et % 10);
        et /= 10;
    } while (et > 0);
    return std::string_view(start, static_cast<std::size_t>(end - start));
}

void PutEscaped(std::string_view value, Sink& sink) noexcept {
    PutEscaped<Sink>(value, sink);
}

void PutResource(const Request& trimmed, bool escaped, Sink& sink) noexcept {
    PutResourcePieces(trimmed, [&](std::string_view text) {
        if (escaped) {
            PutEscaped(text, sink);
        } else {
            sink.put(text);
        }
    });
}

void PutStringToSign(const Request& trimmed, Sink& sink) noexcept {
    PutStringToSignTo(trimmed, sink, [&] { PutResource(trimmed, false, sink); });
}

void PutToken(const Request& trimmed, std::string_view signature, Sink& sink) noexcept {
    PutTokenTo(trimmed, signature, sink, [&] { PutResource(trimmed, true, sink); });
}

Refusal CheckStringToSignLength(const Request& trimmed) noexcept {
    CountingSink counter;
    PutStringToSign(trimmed, counter);
    if (counter.length() > kMaxStringToSignLength) {
        // The identifier it is too long for: the longest the type uses.
        const AppTypeInfo& type = InfoOf(trimmed.type);
        const bool firstIsLonger =
            type.second == Field::None ||
            IdentifierOf(trimmed, type.first).size() >= IdentifierOf(trimmed, type.second).size();
        return {detail::Status::StringToSignTooLong, firstIsLonger ? type.first : type.second};
    }
    return {};
}

}  // namespace detail

namespace {

using detail::CountingSink;

// Whether a text needs the key: res and the string to sign can be shown before one is typed.
enum class KeyUse { Signs, NotRead };

Refusal CheckTrimmed(const Request& trimmed, KeyUse keyUse = KeyUse::Signs) {
    if (const Refusal refusal = detail::CheckIdentifiers(trimmed); !refusal.ok()) {
        return refusal;
    }
    if (keyUse == KeyUse::Signs) {
        if (const Refusal refusal = CheckKeyText(trimmed.key); !refusal.ok()) {
            return refusal;
        }
    }
    return detail::CheckStringToSignLength(trimmed);
}

}  // namespace

Refusal detail::CheckForSigning(const Request& trimmed) noexcept {
    return CheckTrimmed(trimmed);
}

namespace {

// Checks the request, then writes what put() emits into out when it fits with its zero.
template <class Put>
Refusal WriteChecked(const Request& request, KeyUse keyUse, char* out, std::size_t capacity,
                     std::size_t* length, Put put) {
    const Request trimmed = detail::Trimmed(request);
    if (const Refusal refusal = CheckTrimmed(trimmed, keyUse); !refusal.ok()) {
        return refusal;
    }
    return detail::WriteLayout(trimmed, out, capacity, length, put);
}

}  // namespace

const AppTypeInfo& InfoOf(AppType type) noexcept {
    for (const AppTypeInfo& info : kAppTypes) {
        if (info.type == type) {
            return info;
        }
    }
    return kAppTypes[0];
}

const MethodInfo& InfoOf(Method method) noexcept {
    for (const MethodInfo& info : kMethods) {
        if (info.method == method) {
            return info;
        }
    }
    return kMethods[0];
}

std::optional<AppType> AppTypeFromName(std::string_view name) noexcept {
    for (const AppTypeInfo& info : kAppTypes) {
        if (info.name == name) {
            return info.type;
        }
    }
    return std::nullopt;
}

std::optional<Method> MethodFromName(std::string_view name) noexcept {
    for (const MethodInfo& info : kMethods) {
        if (info.name == name) {
            return info.method;
        }
    }
    return std::nullopt;
}

std::string_view NameOf(Field field) noexcept {
    // The C interface hands the names out as they are, zero-terminated.
    const std::string_view name = detail::NthName(detail::kFieldNames, sizeof detail::kFieldNames,
                                                  static_cast<unsigned>(field));
    return name.data() != nullptr ? name : std::string_view(detail::kFieldNames, 0);
}

namespace detail {

const char* StatusTextOf(int status) noexcept {
    // In the numbers of the statuses, which both interfaces share.
    static constexpr char kTexts[] =
        "ok\0unknown type\0unknown method\0empty\0holds a slash\0not UTF-8 or holds a control "
        "byte\0key too long\0key not Base64\0string to sign too long\0buffer too small\0null "
        "argument\0not a calendar date\0date out of range\0identifier is the key\0struct size too "
        "small";
    static_assert(kStructSizeStatus == 14, "one text for each status, in their order");
    const std::string_view text =
        status < 0 ? std::string_view()
                   : detail::NthName(kTexts, sizeof kTexts, static_cast<unsigned>(status));
    return text.data() != nullptr ? text.data() : "unknown status";
}

}  // namespace detail

Refusal CheckKeyText(std::string_view key) noexcept {
    key = TrimText(key);
    if (key.empty()) {
        return {detail::Status::Empty, Field::Key};
    }
    if (key.size() > kMaxKeyTextLength) {
        return {detail::Status::KeyTooLong, Field::Key};
    }
    if (!IsCanonicalBase64(key)) {
        return {detail::Status::KeyNotBase64, Field::Key};
    }
    return {};
}

Refusal CheckRequest(const Request& request) noexcept {
    return CheckTrimmed(detail::Trimmed(request));
}

Refusal Sign(const Request& request, Signature& signature) noexcept {
    const Request trimmed = detail::Trimmed(request);
    if (const Refusal refusal = CheckTrimmed(trimmed); !refusal.ok()) {
        return refusal;
    }
    std::uint8_t digest[detail::kMaxDigestSize];
    const std::size_t digestSize = detail::MacOfStringToSign(trimmed, digest);
    signature.length = Base64Encode(digest, digestSize, signature.text, sizeof signature.text);
    return {};
}

Refusal WriteResource(const Request& request, char* out, std::size_t capacity,
                      std::size_t* length) noexcept {
    return WriteChecked(request, KeyUse::NotRead, out, capacity, length,
                        [](const Request& trimmed, detail::Sink& sink) {
                            detail::PutResource(trimmed, false, sink);
                        });
}

Refusal WriteStringToSign(const Request& request, char* out, std::size_t capacity,
                          std::size_t* length) noexcept {
    return WriteChecked(
        request, KeyUse::NotRead, out, capacity, length,
        [](const Request& trimmed, detail::Sink& sink) { detail::PutStringToSign(trimmed, sink); });
}

Refusal WriteToken(const Request& request, const Signature& signature, char* out,
                   std::size_t capacity, std::size_t* length) noexcept {
    const std::string_view sign(signature.text, signature.length);
    return WriteChecked(request, KeyUse::Signs, out, capacity, length,
                        [sign](const Request& trimmed, detail::Sink& sink) {
                            detail::PutToken(trimmed, sign, sink);
                        });
}

std::string_view TrimText(std::string_view text) noexcept {
    // Space, tab, line feed, vertical tab, form feed and carriage return.
    const auto isWhiteSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    const char* first = text.data();
    const char* last = first + text.size();
    while (first != last && isWhiteSpace(*first)) {
        ++first;
    }
    while (last != first && isWhiteSpace(last[-1])) {
        --last;
    }
    return std::string_view(first, static_cast<std::size_t>(last - first));
}

}  // namespace miraveltoken
