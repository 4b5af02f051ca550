// The token record and its assembly into "version=…&res=…&et=…&method=…&sign=…".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace miravel {

// What the token grants access as; the index of the dialog's application-type list.
enum AppType : std::int32_t {
    MqttPassword = 0,  // a device's MQTT password: res "products/<product>/devices/<device>"
    ApiUser = 1,       // API calls as a user: res "userid/<user>"
    ApiGroup = 2,      // API calls as a group: res "projectid/<project>/groupid/<group>"
};

// The signature version that goes with an application type: "2018-10-31" for MqttPassword,
// "2020-05-29" for every other value.
const char* VersionForAppType(std::int32_t appType);

// The sample identifiers that front ends start with for MqttPassword.
inline constexpr const char* kSampleProductId = "TQ5378xxxx";
inline constexpr const char* kSampleDeviceName = "xxx-0001";

// The method names a front end offers, in the order it offers them.
inline constexpr const char* kMethodNames[] = {"md5", "sha1", "sha256"};

// The keyed digest a method name selects: exactly "md5" and "sha1" select theirs, every other
// text SHA-256.
enum class SignMethod { Md5, Sha1, Sha256 };
SignMethod SignMethodFor(std::string_view method);
// The length of the plain Base64 signature a method makes: 24, 28 or 44 characters.
std::size_t SignatureLength(SignMethod method);

// Everything a token is made from and what it is made into. Fields are byte strings; the
// engine gives them no encoding (front ends use UTF-8).
struct TokenParams {
    std::string et = "1905910815";       // expiry, decimal seconds since 1970-01-01 00:00 UTC
    std::string version = "2018-10-31";  // the caller sets it: VersionForAppType(appType)
    std::string method = "md5";
    std::string key;    // the access key as Base64 text
    std::string token;  // output
    std::int32_t appType = MqttPassword;
    std::string userId;
    std::string projectId;
    std::string groupId;
    std::string productId;
    std::string deviceName;
    std::string res;   // output: the resource path in its escaped form
    std::string sign;  // output: the signature as plain Base64 text
};

// The longest key text that can be a key: 80 Base64 characters, 60 bytes.
inline constexpr std::size_t kMaxKeyTextLength = 80;
// The longest string to sign.
inline constexpr std::size_t kMaxStringToSignLength = 511;

enum class TokenStatus {
    Ok,
    KeyEmpty,
    KeyTooLong,           // over kMaxKeyTextLength characters
    KeyNotBase64,         // see IsStrictBase64
    StringToSignTooLong,  // over kMaxStringToSignLength bytes
};

// A sentence on what is wrong, for front ends that speak English. It never quotes the key.
const char* DescribeTokenStatus(TokenStatus status);

// Whether key text can sign a token.
TokenStatus CheckKeyText(std::string_view key);

// The resource path for the record's application type, unescaped. Identifiers go in as they
// are: an empty one leaves an empty segment. Any index but ApiUser and ApiGroup takes the
// products template.
std::string ResourceFor(const TokenParams& params);

// The application type whose resource shape res has, if any.
std::optional<AppType> AppTypeOfResource(std::string_view res);

// The four lines that are signed: et, method, res (unescaped) and version, joined by "\n".
std::string StringToSign(std::string_view et, std::string_view method, std::string_view res,
                         std::string_view version);

// The plain Base64 signature of stringToSign under the Base64 key text. The key must pass
// CheckKeyText.
std::string SignString(std::string_view key, std::string_view method,
                       std::string_view stringToSign);

// Builds the token from et, version, method, key, appType and the identifiers, writing res,
// sign and token. On any status but Ok the record is left exactly as it was: a key or string to
// sign that cannot make a proper token never yields one.
TokenStatus BuildToken(TokenParams& params);

// Percent-escapes "+", " ", "/", "%", "#", "&" and "=" in place; every other byte, including
// every byte from 0x80 up, stays as it is.
void EscapeTokenField(std::string& value);

// Removes spaces, tabs, line feeds, vertical tabs, form feeds and carriage returns from both
// ends, the way every front end reads a field.
std::string TrimText(std::string_view text);

}  // namespace miravel
