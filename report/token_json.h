// A token's report as JSON: what the command line's --json prints and the web build returns.
// Scripts read it, so its shape changes only with kJsonSchemaVersion.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <miraveltoken/token_text.h>
#include <miraveltoken/verify.h>

namespace miraveltoken::report {

// The version of the JSON shape below; it changes only when a script would have to.
inline constexpr int kJsonSchemaVersion = 1;

// "2023-10-22T16:00:00Z"
std::string IsoUtc(std::uint32_t et);
// "2023-10-23T00:00:00+08:00"
std::string IsoChinaStandardTime(std::uint32_t et);

// An expiry as the report gives it: {utc, utc_plus_8, expired, seconds_left}.
nlohmann::json ExpiryJson(std::uint32_t et, std::int64_t now);

// The object every JSON output of a token starts from, the same in compute, inspect, verify and
// batch: schema, token (the text), type, version, res and sign (plain), et (a number), expiry
// {utc, utc_plus_8, expired, seconds_left} and method. Without fields (a token that cannot be
// read) all but schema and token are null.
nlohmann::json TokenJson(std::string_view text, const TokenFields* fields, std::int64_t now);

// TokenJson of a token the engine made: the one way from a made token to its report.
nlohmann::json TokenJson(const Token& token, std::int64_t now);

// The reader's problems in its order, with a MoreProblems entry for those past the listed ones.
std::vector<Problem> ListedProblems(const ParsedToken& parsed);

// The reader's problems in English, in its order; only those that leave the text unreadable,
// when onlyUnreadable. Quoted values never show a key (knownKeys: those the caller was given).
std::vector<std::string> ProblemMessages(std::string_view text, const ParsedToken& parsed,
                                         const std::vector<std::string>& knownKeys = {},
                                         bool onlyUnreadable = false);

// A problem as reports give it: {code, field, at, length, message, arguments}, code the table's
// name, at the offset in text, arguments the values its text names (for a translation).
nlohmann::json ProblemJson(const Problem& problem, std::string_view text,
                           const std::vector<std::string>& knownKeys = {});
// A problem with an argument a caller names itself, given value: {code, field, message,
// arguments}, field the argument's name; a known key in value is not shown.
nlohmann::json ProblemJson(ProblemCode code, std::string_view argument, std::string_view value,
                           const std::vector<std::string>& knownKeys = {});

// TokenJson of what the reader made of text, with readable, well_formed, problems (English
// messages) and problem_details (ProblemJson of each): what inspect prints, and verify starts
// from. A text that holds a key (HoldsKey) has token null.
nlohmann::json ReportJson(std::string_view text, const ParsedToken& parsed, std::int64_t now,
                          const std::vector<std::string>& knownKeys = {});

// ReportJson with the verdict: valid (accepted), verdict (its name), problem (ProblemJson of why
// it was refused; null when accepted), and signature_matches (null for a token that is not
// well-formed, whose signature is not checked).
nlohmann::json VerifyJson(std::string_view text, const Verification& verification, std::int64_t now,
                          const std::vector<std::string>& knownKeys = {});

// Serialises JSON for output, indented by indent spaces a level (-1: on one line, for programs).
// Bytes that are not UTF-8 (an identifier may hold any bytes) are replaced, so output never
// fails half-way.
std::string DumpJson(const nlohmann::json& value, int indent = 2);

}  // namespace miraveltoken::report
