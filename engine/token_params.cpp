// Token assembly: resource path, string to sign, keyed signature and escaping.
#include "token_params.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

#include "base64.h"
#include "hmac.h"

namespace miravel {
namespace {

// Turns a token record into signed text. BuildToken checks the key text, derives the resource path
// from the application type, joins the four signed lines and signs them with the digest that the
// method name selects. The signature covers the unescaped path, so escaping has to come after
// signing. The tables here are constant and the functions share no mutable state, so everything
// passes through arguments, return values and the record itself.
struct EscapeEntry {
    char byte;
    const char* escape;
};
constexpr EscapeEntry kEscapes[] = {
    {'+', "%2B"}, {' ', "%20"}, {'/', "%2F"}, {'%', "%25"},
    {'#', "%23"}, {'&', "%26"}, {'=', "%3D"},
};

// The resource path of each application type: head, first identifier, then for two identifiers
// the middle and the second.
struct ResourceShape {
    AppType type;
    std::string_view head;
    std::string_view middle;
};
// The first row doubles as the fallback of ShapeOf, so MqttPassword has to stay first. An empty
// middle marks a shape with a single identifier, which AppTypeOfResource relies on.
constexpr ResourceShape kResourceShapes[] = {
    {MqttPassword, "products/", "/devices/"},
    {ApiUser, "userid/", ""},
    {ApiGroup, "projectid/", "/groupid/"},
};

// Any index but ApiUser and ApiGroup takes the products shape.
const ResourceShape& ShapeOf(std::int32_t appType) {
    for (const ResourceShape& shape : kResourceShapes) {
        if (shape.type == appType) {
            return shape;
        }
    }
    return kResourceShapes[0];
}

}  // namespace

const char* VersionForAppType(std::int32_t appType) {
    return appType == MqttPassword ? "2018-10-31" : "2020-05-29";
}

// The comparison is exact, so "MD5" selects SHA-256, while StringToSign still signs the text "MD5"
// as it was given.
SignMethod SignMethodFor(std::string_view method) {
    if (method == "md5") {
        return SignMethod::Md5;
    }
    if (method == "sha1") {
        return SignMethod::Sha1;
    }
    return SignMethod::Sha256;
}

const char* DescribeTokenStatus(TokenStatus status) {
    switch (status) {
        case TokenStatus::Ok:
            return "ok";
        case TokenStatus::KeyEmpty:
            return "the key is empty";
        case TokenStatus::KeyTooLong:
            return "the key is too long: at most 80 Base64 characters (a key of 60 bytes)";
        case TokenStatus::KeyNotBase64:
            return "the key is not Base64 text: it takes A-Z, a-z, 0-9, \"+\" and \"/\", a length "
                   "that is a multiple of 4, and \"=\" only as final padding";
        case TokenStatus::StringToSignTooLong:
            return "the identifiers are too long: the string to sign may hold at most 511 bytes";
    }
    // Reached just for a value outside the enumeration, since every enumerator returns from the
    // switch.
    return "unknown status";
}

// The first failing test decides the status. The length limit also bounds what SignString decodes:
// 80 characters make 80 / 4 * 3 = 60 bytes.
TokenStatus CheckKeyText(std::string_view key) {
    if (key.empty()) {
        return TokenStatus::KeyEmpty;
    }
    if (key.size() > kMaxKeyTextLength) {
        return TokenStatus::KeyTooLong;
    }
    if (!IsStrictBase64(key.data(), key.size())) {
        return TokenStatus::KeyNotBase64;
    }
    return TokenStatus::Ok;
}

std::string ResourceFor(const TokenParams& params) {
    const ResourceShape& shape = ShapeOf(params.appType);
    const std::string head(shape.head);
    const std::string middle(shape.middle);
    // Switching on the shape found, not on params.appType, keeps head and branch in step: index 9
    // falls back to the products row and lands in the default branch.
    switch (shape.type) {
        case ApiUser:
            return head + params.userId;
        case ApiGroup:
            return head + params.projectId + middle + params.groupId;
        default:
            return head + params.productId + middle + params.deviceName;
    }
}

std::optional<AppType> AppTypeOfResource(std::string_view res) {
    for (const ResourceShape& shape : kResourceShapes) {
        // substr clamps at the end of res, so a text shorter than the head simply fails to match.
        // A match in turn proves that the substr below starts inside res or at its end.
        if (res.substr(0, shape.head.size()) != shape.head) {
            continue;
        }
        const std::string_view rest = res.substr(shape.head.size());
        // Empty identifiers are accepted, as ResourceFor can produce them: "products//devices/"
        // still fits. A one-identifier shape refuses any further slash, so "userid/a/b" has no
        // type.
        const bool fits = shape.middle.empty() ? rest.find('/') == std::string_view::npos
                                               : rest.find(shape.middle) != std::string_view::npos;
        if (fits) {
            return shape.type;
        }
    }
    return std::nullopt;
}

std::size_t SignatureLength(SignMethod method) {
    const std::size_t digestSize = method == SignMethod::Md5    ? Md5Hasher::kDigestSize
                                   : method == SignMethod::Sha1 ? Sha1Hasher::kDigestSize
                                                                : Sha256Hasher::kDigestSize;
    // Base64 writes four characters per started group of three bytes: 16 bytes give 18 / 3 * 4 =
    // 24, 20 give 28 and 32 give 44.
    return (digestSize + 2) / 3 * 4;
}

std::string StringToSign(std::string_view et, std::string_view method, std::string_view res,
                         std::string_view version) {
    std::string text;
    // The 3 stands for the line feeds between the four parts; none follows the version.
    text.reserve(et.size() + method.size() + res.size() + version.size() + 3);
    text.append(et).append("\n").append(method).append("\n").append(res).append("\n").append(
        version);
    return text;
}

std::string SignString(std::string_view key, std::string_view method,
                       std::string_view stringToSign) {
    std::uint8_t keyBytes[kBase64BufferSize] = {};
    // The decoder counts the zero it appends; the key itself is one byte shorter.
    const std::size_t decoded = Base64Decode(key.data(), key.size(), keyBytes);
    // A result of 0 must not be reduced, because the unsigned subtraction would wrap to a huge key
    // length.
    const std::size_t keyLen = decoded > 0 ? decoded - 1 : 0;
    const auto* message = reinterpret_cast<const std::uint8_t*>(stringToSign.data());

    std::uint8_t digest[kBase64BufferSize] = {};
    std::size_t digestLen = 0;
    // Each branch must set digestLen to the size of its own digest, since the encoder below takes
    // exactly that many bytes.
    switch (SignMethodFor(method)) {
        case SignMethod::Md5:
            HmacMd5(keyBytes, keyLen, message, stringToSign.size(), digest);
            digestLen = Md5Hasher::kDigestSize;
            break;
        case SignMethod::Sha1:
            HmacSha1(keyBytes, keyLen, message, stringToSign.size(), digest);
            digestLen = Sha1Hasher::kDigestSize;
            break;
        case SignMethod::Sha256:
            HmacSha256(keyBytes, keyLen, message, stringToSign.size(), digest);
            digestLen = Sha256Hasher::kDigestSize;
            break;
    }
    char signature[kBase64BufferSize] = {};
    Base64Encode(digest, digestLen, signature);
    // The buffer becomes a string up to its first zero byte, which Base64 text itself cannot
    // contain.
    return signature;
}

TokenStatus BuildToken(TokenParams& params) {
    const TokenStatus keyStatus = CheckKeyText(params.key);
    if (keyStatus != TokenStatus::Ok) {
        return keyStatus;
    }
    // The path stays in a local until all checks have passed, so the early return below leaves the
    // record untouched.
    std::string res = ResourceFor(params);
    const std::string toSign = StringToSign(params.et, params.method, res, params.version);
    // With a ten-digit et, method "md5" and a ten-character version, 10 + 3 + 10 + 3 line feeds
    // take 26 bytes, leaving 485 for the path.
    if (toSign.size() > kMaxStringToSignLength) {
        return TokenStatus::StringToSignTooLong;
    }
    params.sign = SignString(params.key, params.method, toSign);
    // The escaped signature is a separate copy because params.sign keeps the plain Base64 form,
    // whereas params.res receives the escaped one.
    std::string escapedSign = params.sign;
    EscapeTokenField(escapedSign);
    EscapeTokenField(res);
    params.res = std::move(res);
    params.token = "version=" + params.version + "&res=" + params.res + "&et=" + params.et +
                   "&method=" + params.method + "&sign=" + escapedSign;
    return TokenStatus::Ok;
}

void EscapeTokenField(std::string& value) {
    std::string escaped;
    escaped.reserve(value.size());
    // Each input byte is looked up once and replacements are not scanned again, so "a/b" becomes
    // "a%2Fb". Calling this twice on a value would turn that into "a%252Fb".
    for (const char c : value) {
        const auto* entry = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                         [c](const EscapeEntry& e) { return e.byte == c; });
        if (entry != std::end(kEscapes)) {
            escaped += entry->escape;
        } else {
            escaped += c;
        }
    }
    value = std::move(escaped);
}

std::string TrimText(std::string_view text) {
    constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(kWhiteSpace);
    // For "  ab " first is 2 and last is 3, so two characters are copied.
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace miravel
