// The token engine's surface: a typed request in, a checked token with its parts out.
//
// Two layers. The core (Sign, Write*) works on caller-supplied buffers, allocates nothing and
// throws nothing, so firmware can call it directly. MakeToken above it returns std::strings.
//
// The C++ interface is for static linking (the CMake target MiravelToken::miraveltoken,
// pkg-config miraveltoken): its types and inline tables are compiled into the caller. The shared
// library exports the C interface of miraveltoken/miraveltoken.h alone.
#pragma once

#include "miraveltoken/export.h"
#include "miraveltoken/problem_code.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace miraveltoken {

namespace detail {
struct PreparedKeyAccess;
}

// What the token grants access as.
enum class AppType : std::uint8_t {
    MqttPassword,  // a device's MQTT password: res "products/<product>/devices/<device>"
    ApiUser,       // API calls as a user: res "userid/<user>"
    ApiGroup,      // API calls as a group: res "projectid/<project>/groupid/<group>"
};

// The keyed digest that signs the token.
enum class Method : std::uint8_t { Md5, Sha1, Sha256 };

// The inputs of a request, as named in messages, CSV columns and (with "-" for "_") options, and
// the fields of a token's text, which share Method and Expiry ("et") with them.
enum class Field : std::uint8_t {
    None,
    Type,
    Method,
    Expiry,
    Key,
    ProductId,
    DeviceName,
    UserId,
    ProjectId,
    GroupId,
    Version,
    Resource,   // "res"
    Signature,  // "sign"
};

// A token's fields in the order its text lists them.
inline constexpr Field kTokenFields[] = {Field::Version, Field::Resource, Field::Expiry,
                                         Field::Method, Field::Signature};

struct AppTypeInfo {
    AppType type;
    std::string_view name;     // "mqtt", "user", "group"
    std::string_view version;  // the signature version tokens of this type carry
    // res is head + first identifier, then for two identifiers middle + second.
    std::string_view head;
    Field first;
    std::string_view middle;
    Field second;  // Field::None for a single identifier
};

struct MethodInfo {
    Method method;
    std::string_view name;  // as written in the token and the string to sign
    std::size_t digestSize;
    std::size_t blockSize;
    std::size_t signatureLength;  // characters of the plain Base64 signature
};

inline constexpr AppTypeInfo kAppTypes[] = {
    {AppType::MqttPassword, "mqtt", "2018-10-31", "products/", Field::ProductId, "/devices/",
     Field::DeviceName},
    {AppType::ApiUser, "user", "2020-05-29", "userid/", Field::UserId, "", Field::None},
    {AppType::ApiGroup, "group", "2020-05-29", "projectid/", Field::ProjectId, "/groupid/",
     Field::GroupId},
};

inline constexpr MethodInfo kMethods[] = {
    {Method::Md5, "md5", 16, 64, 24},
    {Method::Sha1, "sha1", 20, 64, 28},
    {Method::Sha256, "sha256", 32, 64, 44},
};

namespace detail {
// The longest token text of any type and method: the shortest et ("0") leaves the string to sign
// the most room for res, and every byte of res and of the signature is escaped ("%2F": three).
constexpr std::size_t LongestToken(std::size_t maxStringToSign, std::size_t framing) {
    std::size_t longest = 0;
    for (const AppTypeInfo& type : kAppTypes) {
        for (const MethodInfo& method : kMethods) {
            // et, method, res and version on four lines.
            const std::size_t res =
                maxStringToSign - 1 - method.name.size() - type.version.size() - 3;
            const std::size_t length = framing + type.version.size() + 3 * res + 1 +
                                       method.name.size() + 3 * method.signatureLength;
            longest = length > longest ? length : longest;
        }
    }
    return longest;
}
}  // namespace detail

// The names of a table's rows (kAppTypes, kMethods), as options accept them.
template <class Table>
std::vector<std::string> RowNames(const Table& table) {
    std::vector<std::string> names;
    for (const auto& row : table) {
        names.emplace_back(row.name);
    }
    return names;
}

// The table rows of a type or method. The argument must be one of the enumerators.
MIRAVELTOKEN_API const AppTypeInfo& InfoOf(AppType type) noexcept;
MIRAVELTOKEN_API const MethodInfo& InfoOf(Method method) noexcept;
// Lookups by name, exact and case-sensitive.
MIRAVELTOKEN_API std::optional<AppType> AppTypeFromName(std::string_view name) noexcept;
MIRAVELTOKEN_API std::optional<Method> MethodFromName(std::string_view name) noexcept;
// "type", "method", "et", "key", "product_id", "device_name", "user_id", "project_id",
// "group_id", "version", "res", "sign"; "" for Field::None.
MIRAVELTOKEN_API std::string_view NameOf(Field field) noexcept;

// Limits. A key text of at most 80 Base64 characters decodes to at most 60 bytes.
inline constexpr std::size_t kMaxKeyTextLength = 80;
inline constexpr std::size_t kMaxKeyBytes = 60;
inline constexpr std::size_t kMaxStringToSignLength = 511;
inline constexpr std::size_t kMaxSignatureLength = 44;
// The field names and separators of a token's text: "version=", "&res=", "&et=", "&method=",
// "&sign=".
inline constexpr std::size_t kTokenFramingLength = 31;
// The longest token text; kMaxTokenLength + 1 bytes hold any token and its zero.
inline constexpr std::size_t kMaxTokenLength =
    detail::LongestToken(kMaxStringToSignLength, kTokenFramingLength);

// Defaults the front ends start with.
inline constexpr AppType kDefaultAppType = AppType::MqttPassword;
inline constexpr Method kDefaultMethod = Method::Md5;
inline constexpr std::string_view kSampleProductId = "TQ5378xxxx";
inline constexpr std::string_view kSampleDeviceName = "xxx-0001";
// Where front ends look for the default key text, and what they show when it is not set:
// base64("placeholder-key-not-a-real-key!!"), a 32-byte key that is plainly no one's secret.
inline constexpr const char* kKeyEnvironmentVariable = "MIRAVELTOKEN_KEY";
inline constexpr std::string_view kPlaceholderKey = "cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE=";

// One token's inputs. Text fields are byte strings, UTF-8; the engine trims white space (space,
// tab, line feed, vertical tab, form feed, carriage return) from both ends of each, key included.
// Identifiers the type does not use are ignored. The views must stay valid during each call.
struct Request {
    AppType type = kDefaultAppType;
    Method method = kDefaultMethod;
    std::uint32_t et = 0;  // expiry: seconds since 1970-01-01 00:00 UTC
    std::string_view productId;
    std::string_view deviceName;
    std::string_view userId;
    std::string_view projectId;
    std::string_view groupId;
    std::string_view key;  // the access key as Base64 text
};

// The identifier of a request that a field names, as given (untrimmed); empty for the fields
// that are not identifiers.
MIRAVELTOKEN_API std::string_view IdentifierOf(const Request& request, Field field) noexcept;
// Sets the identifier a field names; nothing for the fields that are not identifiers.
MIRAVELTOKEN_API void SetIdentifier(Request& request, Field field, std::string_view value) noexcept;

namespace detail {
// A refusal's number in the C interface's list of statuses (mt_status), which the core carries so
// that firmware maps nothing; front ends read a refusal's code() instead.
enum class Status : std::uint8_t {
    Ok,
    UnknownType,          // type is not an AppType enumerator
    UnknownMethod,        // not a Method enumerator, or one this build leaves out
    Empty,                // an identifier or the key is empty after trimming
    HasSlash,             // an identifier holds "/", which would make res ambiguous
    NotText,              // an identifier is not UTF-8 or holds a control character
    KeyTooLong,           // over kMaxKeyTextLength characters
    KeyNotBase64,         // not canonical Base64 text
    StringToSignTooLong,  // over kMaxStringToSignLength bytes; field: the longest identifier
    BufferTooSmall,       // the caller's buffer cannot hold the text and its zero
    // 10 to 12 are the C interface's own (a null argument, two kinds of bad date); the two lists
    // share their numbers and only grow at the end.
    IdentifierIsKey = 13,  // an identifier is the key text itself, which res would show
};

// The status of a request's refusal by its code; Empty for an empty identifier and an empty key.
constexpr Status StatusOf(ProblemCode code) noexcept {
    switch (code) {
        case ProblemCode::UnknownType:
            return Status::UnknownType;
        case ProblemCode::UnknownMethod:
            return Status::UnknownMethod;
        case ProblemCode::EmptyIdentifier:
        case ProblemCode::EmptyKey:
            return Status::Empty;
        case ProblemCode::IdentifierHasSlash:
            return Status::HasSlash;
        case ProblemCode::IdentifierNotText:
            return Status::NotText;
        case ProblemCode::KeyTooLong:
            return Status::KeyTooLong;
        case ProblemCode::KeyNotBase64:
            return Status::KeyNotBase64;
        case ProblemCode::StringToSignTooLong:
            return Status::StringToSignTooLong;
        case ProblemCode::BufferTooSmall:
            return Status::BufferTooSmall;
        case ProblemCode::IdentifierIsKey:
            return Status::IdentifierIsKey;
        default:
            return Status::Ok;
    }
}
}  // namespace detail

// The outcome of a call: Ok, or what is wrong and with which input (Field::None for the buffer).
// A request is refused with UnknownType, UnknownMethod, EmptyIdentifier, EmptyKey,
// IdentifierHasSlash, IdentifierNotText, KeyTooLong, KeyNotBase64, StringToSignTooLong,
// BufferTooSmall or IdentifierIsKey. A caller that drops it may go on with a key or a text that
// was never made.
struct [[nodiscard]] Refusal {
    constexpr Refusal() noexcept = default;
    constexpr Refusal(ProblemCode refused, Field input) noexcept
        : status(detail::StatusOf(refused)), field(input) {}
    constexpr Refusal(detail::Status number, Field input) noexcept : status(number), field(input) {}
    bool ok() const noexcept { return status == detail::Status::Ok; }
    // What is wrong, as the problem table (miraveltoken/problem.h) names it.
    MIRAVELTOKEN_API ProblemCode code() const noexcept;

    detail::Status status = detail::Status::Ok;  // the C interface's number: for it alone
    Field field = Field::None;
};

// A sentence naming the field and the problem, in English, with the limits filled in: the
// problem table's (miraveltoken/problem.h) text. It never quotes a value, so it never shows a key.
MIRAVELTOKEN_API std::string Describe(Refusal refusal);

// Checks a request as a whole: the type, the method, every identifier the type uses, the key and
// the length of the string to sign. Whatever passes makes a token that ParseToken reads as
// well-formed.
MIRAVELTOKEN_API Refusal CheckRequest(const Request& request) noexcept;
// Checks key text alone, for front ends that take one key for many requests.
MIRAVELTOKEN_API Refusal CheckKeyText(std::string_view key) noexcept;

// The plain Base64 signature of a request.
struct Signature {
    char text[kMaxSignatureLength + 1] = {};  // zero-terminated
    std::size_t length = 0;
};

// Checks the request and signs it. Decoded key bytes, HMAC pads and digest contexts are wiped
// before it returns, on every path.
MIRAVELTOKEN_API Refusal Sign(const Request& request, Signature& signature) noexcept;

// A key text checked and decoded once, for signing many requests with it. It keeps the HMAC
// chaining states of every method rather than the key, so that each signature costs only the
// blocks of its string to sign. Signing only reads it: threads may share one. Wiped when it goes.
class MIRAVELTOKEN_API PreparedKey {
  public:
    PreparedKey() noexcept = default;  // holds no key
    ~PreparedKey();
    PreparedKey(const PreparedKey&) = delete;
    PreparedKey& operator=(const PreparedKey&) = delete;
    // Moving leaves the source holding no key, its states wiped: for tables of keys.
    PreparedKey(PreparedKey&& other) noexcept;
    PreparedKey& operator=(PreparedKey&& other) noexcept;

    // Checks the key text as CheckKeyText does. A key that can sign takes the place of the one
    // held before; otherwise none is held.
    Refusal prepare(std::string_view keyText) noexcept;
    bool ready() const noexcept { return ready_; }

  private:
    friend struct detail::PreparedKeyAccess;
    static constexpr std::size_t kStateWords = 34;
    std::uint32_t states_[kStateWords] = {};  // each method's HMAC states after the pads' blocks
    bool ready_ = false;
};

// Checks key text as CheckKeyText does and writes its bytes into key and their count into size,
// for verifiers that hold keys as bytes rather than prepared (HeldKey in miraveltoken/verify.h).
MIRAVELTOKEN_API Refusal DecodeKey(std::string_view keyText, std::uint8_t (&key)[kMaxKeyBytes],
                                   std::size_t& size) noexcept;
// The size of a key's HMAC states for one method: its chaining states after the inner and the
// outer pad's block.
constexpr std::size_t KeyStatesSize(Method method) noexcept {
    const auto index = static_cast<std::size_t>(method);
    return index < std::size(kMethods) ? 2 * kMethods[index].digestSize : 0;
}
inline constexpr std::size_t kMaxKeyStatesSize = 64;
// Checks key text as CheckKeyText does and writes its states for the method into states
// (KeyStatesSize(method) bytes): for verifiers that accept that one method, and hold keys so.
MIRAVELTOKEN_API Refusal PrepareKeyStates(std::string_view keyText, Method method,
                                          std::uint8_t* states) noexcept;
// Overwrites bytes that held a key, in a way that the compiler keeps; nothing at null.
MIRAVELTOKEN_API void WipeKeyBytes(void* bytes, std::size_t size) noexcept;

// The Base64 text of a key given as its bytes, as the engine reads keys, for front ends that take
// either; wiped when it goes. Bytes past the longest key still make a text, one that the engine
// then refuses as too long.
class MIRAVELTOKEN_API KeyBytesText {
  public:
    KeyBytesText(const void* bytes, std::size_t size) noexcept;
    ~KeyBytesText();
    KeyBytesText(const KeyBytesText&) = delete;
    KeyBytesText& operator=(const KeyBytesText&) = delete;
    std::string_view text() const noexcept { return {text_, length_}; }

  private:
    static constexpr std::size_t kTakenBytes = kMaxKeyBytes + 3;
    char text_[(kTakenBytes + 2) / 3 * 4 + 1] = {};
    std::size_t length_ = 0;
};

// Sign with a prepared key; request.key is not decoded, and when it is given, an identifier
// that is the same text is refused as in CheckRequest. A key that is not ready is refused as an
// empty key.
MIRAVELTOKEN_API Refusal Sign(const Request& request, const PreparedKey& key,
                              Signature& signature) noexcept;

// Each writer checks the request, then writes one text and its terminating zero into
// out[0..capacity) and stores the text's length (without the zero) in *length. When the buffer
// is too small it returns ProblemCode::BufferTooSmall, writes nothing, and *length still tells how
// long the text is, so a caller may ask with capacity 0 first. res and the string to sign do not
// read the key, so that they can be shown before one is given; a key that is given still may not
// be an identifier's text. WriteToken checks the key as Sign does.
MIRAVELTOKEN_API Refusal WriteResource(const Request& request, char* out, std::size_t capacity,
                                       std::size_t* length) noexcept;  // res as signed, unescaped
MIRAVELTOKEN_API Refusal WriteStringToSign(const Request& request, char* out, std::size_t capacity,
                                           std::size_t* length) noexcept;
MIRAVELTOKEN_API Refusal WriteToken(const Request& request, const Signature& signature, char* out,
                                    std::size_t capacity, std::size_t* length) noexcept;
// Sign with a prepared key and WriteToken in one call, checking the request and laying the text
// out once: for batches. Unlike the writers above, it may have written part of a buffer that
// turns out too small.
MIRAVELTOKEN_API Refusal WriteSignedToken(const Request& request, const PreparedKey& key, char* out,
                                          std::size_t capacity, std::size_t* length) noexcept;

// A token's texts, views into the buffer that WriteTokenTexts laid them out in.
struct TokenTexts {
    std::string_view text;          // "version=…&res=…&et=…&method=…&sign=…"
    std::string_view res;           // unescaped
    std::string_view stringToSign;  // et, method, res and version on four lines
    std::string_view signature;     // plain Base64
};

// Room for the texts of any token.
inline constexpr std::size_t kMaxTokenTextsLength =
    kMaxTokenLength + kMaxStringToSignLength + kMaxSignatureLength;

// Checks the request, signs it and lays its texts out in out[0..capacity), each once and with no
// zeros (res within the string to sign): a token and its parts with no allocation, for services
// and bindings that make many. kMaxTokenTextsLength bytes hold any token's; a buffer that turns
// out too small gives ProblemCode::BufferTooSmall, maybe written in part. texts is meaningful only
// when it returns Ok.
MIRAVELTOKEN_API Refusal WriteTokenTexts(const Request& request, char* out, std::size_t capacity,
                                         TokenTexts& texts) noexcept;
// The same with a prepared key; request.key, when given, is compared with the identifiers only.
MIRAVELTOKEN_API Refusal WriteTokenTexts(const Request& request, const PreparedKey& key, char* out,
                                         std::size_t capacity, TokenTexts& texts) noexcept;

// A finished token with the parts it was made from.
struct Token {
    std::string text;          // "version=…&res=…&et=…&method=…&sign=…"
    std::string res;           // unescaped
    std::string stringToSign;  // et, method, res and version on four lines
    std::string signature;     // plain Base64
    std::string_view version;
    AppType type = kDefaultAppType;
    Method method = kDefaultMethod;
    std::uint32_t et = 0;
};

struct TokenResult {
    Refusal refusal;
    Token token;  // meaningful only when refusal.ok()
    bool ok() const noexcept { return refusal.ok(); }
};

// Checks the request once, signs it and lays out its texts.
MIRAVELTOKEN_API TokenResult MakeToken(const Request& request);
// The same with a prepared key; request.key, when given, is compared with the identifiers only.
MIRAVELTOKEN_API TokenResult MakeToken(const Request& request, const PreparedKey& key);

// Percent-escapes "+", " ", "/", "%", "#", "&" and "=" as the token writes them; every other
// byte, including every byte from 0x80 up, stays as it is.
MIRAVELTOKEN_API std::string EscapeTokenField(std::string_view value);
// The same into escaped, which it replaces, reusing its room: for reading many names.
MIRAVELTOKEN_API void EscapeTokenField(std::string_view value, std::string& escaped);

// White space removed from both ends, as the engine reads every field.
MIRAVELTOKEN_API std::string_view TrimText(std::string_view text) noexcept;

// Keys shorter than this are easy to guess; they still sign, and front ends warn of them.
inline constexpr std::size_t kShortKeyBytes = 16;
// Whether a key text that can sign decodes to fewer than kShortKeyBytes bytes.
inline bool IsShortKey(std::string_view key) noexcept {
    key = TrimText(key);
    const std::size_t padding = key.size() - key.find_last_not_of('=') - 1;
    return key.size() / 4 * 3 - padding < kShortKeyBytes;
}

}  // namespace miraveltoken
