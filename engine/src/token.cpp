// Token rules: the type and method tables, the checks of a request, signing and the writers.
#include "miraveltoken/token.h"

#include <algorithm>
#include <iterator>

#include "hmac.h"
#include "miraveltoken/base64.h"
#include "token_core.h"
#include "wipe.h"

namespace miraveltoken {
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

bool IsKnown(Method method) {
    return std::any_of(std::begin(kMethods), std::end(kMethods),
                       [method](const MethodInfo& info) { return info.method == method; });
}

Refusal CheckIdentifier(std::string_view value, Field field) {
    if (value.empty()) {
        return {Status::Empty, field};
    }
    if (value.find('/') != std::string_view::npos) {
        return {Status::HasSlash, field};
    }
    if (FirstNonUtf8(value) || HasControlCharacter(value)) {
        return {Status::NotText, field};
    }
    return {};
}

}  // namespace

Refusal CheckIdentifiers(const Request& trimmed) noexcept {
    if (!IsKnown(trimmed.type)) {
        return {Status::UnknownType, Field::Type};
    }
    if (!IsKnown(trimmed.method)) {
        return {Status::UnknownMethod, Field::Method};
    }
    const AppTypeInfo& type = InfoOf(trimmed.type);
    for (const Field field : {type.first, type.second}) {
        if (field == Field::None) {
            continue;
        }
        if (const Refusal refusal = CheckIdentifier(IdentifierOf(trimmed, field), field);
            !refusal.ok()) {
            return refusal;
        }
    }
    return {};
}

std::string_view FormatExpiry(std::uint32_t et, char (&buffer)[11]) noexcept {
    char* end = buffer + sizeof buffer;
    char* start = end;
    do {
        *--start = static_cast<char>('0' + et % 10);
        et /= 10;
    } while (et > 0);
    return std::string_view(start, static_cast<std::size_t>(end - start));
}

}  // namespace detail

namespace {

using detail::CountingSink;

// The identifier a string to sign is too long for: the longest the type uses.
Field LongestIdentifier(const Request& trimmed) {
    const AppTypeInfo& type = InfoOf(trimmed.type);
    if (type.second == Field::None || detail::IdentifierOf(trimmed, type.first).size() >=
                                          detail::IdentifierOf(trimmed, type.second).size()) {
        return type.first;
    }
    return type.second;
}

Refusal CheckTrimmed(const Request& trimmed) {
    if (const Refusal refusal = detail::CheckIdentifiers(trimmed); !refusal.ok()) {
        return refusal;
    }
    if (const Refusal refusal = CheckKeyText(trimmed.key); !refusal.ok()) {
        return refusal;
    }
    CountingSink counter;
    detail::PutStringToSign(trimmed, counter);
    if (counter.length() > kMaxStringToSignLength) {
        return {Status::StringToSignTooLong, LongestIdentifier(trimmed)};
    }
    return {};
}

// Checks the request, then writes what put() emits into out when it fits with its zero.
template <class Put>
Refusal WriteChecked(const Request& request, char* out, std::size_t capacity, std::size_t* length,
                     Put put) {
    const Request trimmed = detail::Trimmed(request);
    if (const Refusal refusal = CheckTrimmed(trimmed); !refusal.ok()) {
        return refusal;
    }
    CountingSink counter;
    put(trimmed, counter);
    if (length != nullptr) {
        *length = counter.length();
    }
    if (out == nullptr || capacity <= counter.length()) {
        return {Status::BufferTooSmall, Field::None};
    }
    detail::BufferSink writer(out);
    put(trimmed, writer);
    out[counter.length()] = '\0';
    return {};
}

// Feeds text to an HMAC.
class MacSink {
  public:
    explicit MacSink(detail::MacContext& mac) noexcept : mac_(mac) {}
    void put(std::string_view text) noexcept {
        mac_.update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }

  private:
    detail::MacContext& mac_;
};

// Decodes the key and computes the HMAC of the string to sign, wiping the key and the MAC's
// state before it returns.
std::size_t MacOfStringToSign(const Request& trimmed, std::uint8_t* digest) noexcept {
    std::uint8_t key[kMaxKeyBytes];
    const detail::WipeOnExit wipeKey(key);
    const std::size_t keySize = Base64Decode(trimmed.key, key, sizeof key).value_or(0);
    detail::MacContext mac(trimmed.method, key, keySize);
    MacSink sink(mac);
    detail::PutStringToSign(trimmed, sink);
    return mac.finish(digest);
}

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
    switch (field) {
        case Field::None:
            break;
        case Field::Type:
            return "type";
        case Field::Method:
            return "method";
        case Field::Expiry:
            return "et";
        case Field::Key:
            return "key";
        case Field::ProductId:
            return "product_id";
        case Field::DeviceName:
            return "device_name";
        case Field::UserId:
            return "user_id";
        case Field::ProjectId:
            return "project_id";
        case Field::GroupId:
            return "group_id";
    }
    return "";
}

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
    }
    return "unknown status";
}

std::string Describe(Refusal refusal) {
    const std::string_view field = NameOf(refusal.field);
    return field.empty() ? DescribeProblem(refusal.status)
                         : std::string(field) + ": " + DescribeProblem(refusal.status);
}

Refusal CheckKeyText(std::string_view key) noexcept {
    key = TrimText(key);
    if (key.empty()) {
        return {Status::Empty, Field::Key};
    }
    if (key.size() > kMaxKeyTextLength) {
        return {Status::KeyTooLong, Field::Key};
    }
    if (!IsCanonicalBase64(key)) {
        return {Status::KeyNotBase64, Field::Key};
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
    const std::size_t digestSize = MacOfStringToSign(trimmed, digest);
    signature.length = Base64Encode(digest, digestSize, signature.text, sizeof signature.text);
    return {};
}

Refusal WriteResource(const Request& request, char* out, std::size_t capacity,
                      std::size_t* length) noexcept {
    return WriteChecked(request, out, capacity, length, [](const Request& trimmed, auto& sink) {
        detail::PutResource(trimmed, false, sink);
    });
}

Refusal WriteStringToSign(const Request& request, char* out, std::size_t capacity,
                          std::size_t* length) noexcept {
    return WriteChecked(request, out, capacity, length, [](const Request& trimmed, auto& sink) {
        detail::PutStringToSign(trimmed, sink);
    });
}

Refusal WriteToken(const Request& request, const Signature& signature, char* out,
                   std::size_t capacity, std::size_t* length) noexcept {
    const std::string_view sign(signature.text, signature.length);
    return WriteChecked(request, out, capacity, length, [sign](const Request& trimmed, auto& sink) {
        detail::PutToken(trimmed, sign, sink);
    });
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
    struct StringSink {
        std::string& text;
        void put(std::string_view piece) { text.append(piece); }
    };
    std::string escaped;
    escaped.reserve(value.size());
    StringSink sink{escaped};
    detail::PutEscaped(value, sink);
    return escaped;
}

std::string_view TrimText(std::string_view text) noexcept {
    constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

}  // namespace miraveltoken
