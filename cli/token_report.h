// What inspect and verify read and say about a token: its text, its expiry, its problems.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include <miraveltoken/token_text.h>

namespace miraveltoken::cli {

// Whether the token comes from standard input: no argument, or "-".
bool TokenFromStdin(const std::string& argument, bool given);

// The token given as an argument, or else read from standard input; trimmed.
std::string ReadTokenText(const std::string& argument, bool given);

// The `et` of a readable token as a number.
std::uint32_t ExpiryOf(const TokenFields& fields);

// "expired 3 days 2 hours ago" or "expires in 5 hours 1 minute".
std::string DescribeExpiry(std::uint32_t et, std::int64_t now);

// The version of the JSON shape below; it changes only when a script would have to.
inline constexpr int kJsonSchemaVersion = 1;

// The object every JSON output of a token starts from, the same in compute, inspect, verify and
// batch: schema, token (the text), type, version, res and sign (plain), et (a number), expiry
// {utc, utc_plus_8, expired, seconds_left} and method. Without fields (a token that cannot be
// read) all but schema and token are null.
nlohmann::json TokenJson(std::string_view text, const TokenFields* fields, std::int64_t now);

// TokenJson of what the reader made of text, with readable, well_formed and problems: what
// inspect prints, and verify starts from.
nlohmann::json ReportJson(std::string_view text, const ParsedToken& parsed, std::int64_t now);

// The problems' messages; fatal ones only, when onlyFatal.
std::vector<std::string> ProblemMessages(const ParsedToken& parsed, bool onlyFatal = false);

// Why a token cannot be read: its fatal problems, joined.
std::string UnreadableReason(const ParsedToken& parsed);

// Serialises JSON for output. Bytes that are not UTF-8 (an identifier may hold any bytes) are
// replaced, so output never fails half-way.
std::string DumpJson(const nlohmann::json& value);

}  // namespace miraveltoken::cli
