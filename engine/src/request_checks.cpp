// The checks of a request: its type, method and identifiers, its key's text and the length of its
// string to sign.
#include "request_checks.h"

#include <algorithm>
#include <iterator>

#include "checked_key.h"
#include "layout.h"
#include "methods.h"
#include "text.h"

namespace miraveltoken {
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

Refusal CheckStringToSignLength(const Request& trimmed) noexcept {
    BufferSink counter;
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

Refusal detail::CheckTrimmed(const Request& trimmed, KeyUse keyUse) noexcept {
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

Refusal detail::CheckKey(std::string_view keyText, std::uint8_t (*decoded)[kMaxKeyBytes],
                         std::size_t& size) noexcept {
    keyText = TrimText(keyText);
    if (keyText.empty()) {
        return {Status::Empty, Field::Key};
    }
    if (keyText.size() > kMaxKeyTextLength) {  // so that what it decodes to fits
        return {Status::KeyTooLong, Field::Key};
    }
    const std::optional<std::size_t> bytes =
        DecodeBase64(keyText, decoded != nullptr ? *decoded : nullptr);
    if (!bytes) {
        return {Status::KeyNotBase64, Field::Key};
    }
    size = *bytes;
    return {};
}

Refusal CheckKeyText(std::string_view key) noexcept {
    std::size_t size = 0;
    return detail::CheckKey(key, nullptr, size);
}

Refusal CheckRequest(const Request& request) noexcept {
    return detail::CheckTrimmed(detail::Trimmed(request));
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
