// Reading a token's text back into its fields, for inspection and verification.
#pragma once

#include "miraveltoken/export.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "miraveltoken/problem.h"
#include "miraveltoken/token.h"

namespace miraveltoken {

// The five fields of a token, with res and sign unescaped.
struct TokenFields {
    std::string version;
    std::string res;
    std::string et;
    std::string method;
    std::string sign;
};

struct ParsedToken {
    TokenFields fields;  // meaningful only when readable()
    // The problems found, in the order found, with offsets into the text read; the first few
    // only, so that a long run of junk makes a short report.
    std::vector<Problem> problems;
    std::uint32_t moreProblems = 0;  // found past those
    bool unreadable = false;         // a problem, listed or not, leaves the text unreadable
    // Where the text escapes a field otherwise than the engine writes it, as other URL encoders
    // do (an escape in small letters, a character escaped or left as it is), which changes no
    // value that is signed: the first such place, at most, and no problem.
    std::vector<Problem> notes;

    bool readable() const { return !unreadable; }
    // Readable, and the fields the engine writes for this request, however they are escaped.
    bool wellFormed() const { return problems.empty(); }
};

// Splits token text into its fields, each %-decoded, and lists every way in which it differs
// from the tokens the engine writes: missing, unknown, repeated or reordered fields, an unknown
// version or method, a signature whose length does not fit its method, a resource path of no
// known shape or with identifiers the engine refuses, a version that does not fit the resource, a
// broken %-escape, text that is not UTF-8, or a number written otherwise than the engine writes
// it. Fields escaped otherwise decode to the same values, and are notes rather than problems: a
// token is well-formed when the engine would write it, byte for byte or but for its escaping.
// The problems are values of the problem table (miraveltoken/problem.h); DescribeProblem, given
// the same text, says them.
MIRAVELTOKEN_API ParsedToken ParseToken(std::string_view text);

// Reverses the token's escaping, decoding every "%XX" with two hex digits. Returns false, leaving
// plain unspecified, when a "%" is not followed by two hex digits.
MIRAVELTOKEN_API bool UnescapeTokenField(std::string_view escaped, std::string& plain);

// The bytes of an escaped field value that hold plain[offset, offset + length) once unescaped,
// for pointing at an identifier in the token's text.
MIRAVELTOKEN_API std::string_view EscapedSpan(std::string_view escaped, std::size_t offset,
                                              std::size_t length) noexcept;

// A resource path split into its type and identifiers, which hold no "/"; views into the text
// read, or into a request.
struct ResourcePath {
    AppType type = AppType::MqttPassword;
    std::string_view first;   // the product, user or project
    std::string_view second;  // the device or group; empty for a user, and for a whole product
    // "products/<product>": not a token's res but a keys file's scope, the keys of every device
    // of the product.
    bool wholeProduct = false;
};

// The shapes of resource a reader takes: a token's alone, or a keys file's, which adds the
// whole product.
enum class ResourceShapes : std::uint8_t { Token, WithWholeProduct };

// res read as one of the resource shapes of kAppTypes; nothing when it has none. The
// identifiers are taken as they are: neither unescaped nor checked.
MIRAVELTOKEN_API std::optional<ResourcePath> ReadResource(
    std::string_view res, ResourceShapes shapes = ResourceShapes::Token) noexcept;

// The resource path of a request's type and identifiers, as they are (untrimmed).
MIRAVELTOKEN_API ResourcePath ResourcePathOf(const Request& request) noexcept;

// The text that ReadResource reads back as path: head, first, and middle and second unless
// the path is a whole product.
MIRAVELTOKEN_API std::string ResourceText(const ResourcePath& path);

// The application type whose resource shape res has, if any.
MIRAVELTOKEN_API std::optional<AppType> AppTypeOfResource(std::string_view res) noexcept;

// The request that a token's fields describe, without a key; its identifiers view into
// fields.res, exactly as the token holds them. Nothing when the fields describe no request the
// engine would sign: among others, an identifier with white space at an end, which signing would
// have trimmed away.
MIRAVELTOKEN_API std::optional<Request> RequestOf(const TokenFields& fields) noexcept;

// What comparing a token's signature with a key found. An enum, not a bool, so that no caller
// can take "could not check" for a match.
enum class SignatureCheck : std::uint8_t {
    Matches,
    DoesNotMatch,
    CannotCheck,  // the fields describe no request (see RequestOf), or the key cannot sign
};

// Whether sign is the signature that the Base64 key text gives the other fields, compared in
// time that does not depend on where they differ. To accept a token, use Verify
// (miraveltoken/verify.h), which also holds it to being well-formed and to its expiry.
MIRAVELTOKEN_API SignatureCheck CheckSignature(const TokenFields& fields, std::string_view key);
// The same with a prepared key, for checking many tokens against one key.
MIRAVELTOKEN_API SignatureCheck CheckSignature(const TokenFields& fields, const PreparedKey& key);

}  // namespace miraveltoken
