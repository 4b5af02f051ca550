// Reading a token's text back into its fields, for inspection and verification.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace miravel {

// The five fields of a token, with res and sign unescaped.
struct TokenFields {
    std::string version;
    std::string res;
    std::string et;
    std::string method;
    std::string sign;
};

struct TokenProblem {
    bool fatal;  // the text cannot be read as a token: a field is missing, repeated or unreadable
    std::string message;
};

struct ParsedToken {
    TokenFields fields;  // meaningful only when readable()
    std::vector<TokenProblem> problems;

    bool readable() const;
    // Readable, and nothing in it that this system's tokens never hold.
    bool wellFormed() const { return problems.empty(); }
};

// Splits token text into its fields and lists every way in which it differs from the tokens
// BuildToken makes: missing, unknown, repeated or reordered fields, an unknown version or method,
// a signature whose length does not fit its method, a version that does not fit the resource,
// a broken %-escape, text that is not UTF-8. Messages never quote the whole token.
ParsedToken ParseToken(std::string_view text);

// Reverses EscapeTokenField, decoding every "%XX" with two hex digits. Returns false, leaving
// plain unspecified, when a "%" is not followed by two hex digits.
bool UnescapeTokenField(std::string_view escaped, std::string& plain);

// Whether sign is the signature that the Base64 key text gives the other fields. The key must
// pass CheckKeyText. The comparison takes the same time wherever the signatures differ.
bool SignatureMatches(const TokenFields& fields, std::string_view key);

}  // namespace miravel
