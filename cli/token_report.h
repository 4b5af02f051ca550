// What inspect and verify read and say about a token: its text, its expiry, its problems.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <miraveltoken/token_text.h>

#include "exit_codes.h"
#include "token_json.h"

namespace miraveltoken::cli {

// Whether the token comes from standard input: no argument, or "-".
bool TokenFromStdin(const std::string& argument, bool given);

// The token given as an argument, or else read from standard input; trimmed.
std::string ReadTokenText(const std::string& argument, bool given);

// A refusal as JSON output shows it: {code, field, message}; code and field are null for an
// error that is not one of the engine's refusals (a file that cannot be read, a CSV row).
nlohmann::json ErrorJson(const CommandError& error, std::string_view extraKey = {});

// The `et` of a readable token as a number.
std::uint32_t ExpiryOf(const TokenFields& fields);

// "expired 3 days 2 hours ago" or "expires in 5 hours 1 minute".
std::string DescribeExpiry(std::uint32_t et, std::int64_t now);

// The report's JSON, as every front end lays it out.
using report::DumpJson;
using report::IsoChinaStandardTime;
using report::IsoUtc;
using report::TokenJson;

// The problems' messages as the command line shows them, without any key it was given; those
// that leave the text unreadable only, when onlyUnreadable.
std::vector<std::string> ProblemMessages(std::string_view text, const ParsedToken& parsed,
                                         bool onlyUnreadable = false);

// inspect's report: ReportJson without any key the command line was given.
nlohmann::json ReportJson(std::string_view text, const ParsedToken& parsed, std::int64_t now);
// verify's report: VerifyJson likewise.
nlohmann::json VerifyJson(std::string_view text, const Verification& verification,
                          std::int64_t now);

// Why a token cannot be read: its problems that leave it unreadable, joined.
std::string UnreadableReason(std::string_view text, const ParsedToken& parsed);

}  // namespace miraveltoken::cli
