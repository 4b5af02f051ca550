// What inspect and verify read and say about a token: its text, its expiry, its problems.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <miraveltoken/token_text.h>

#include "token_json.h"

namespace miraveltoken::cli {

// Whether the token comes from standard input: no argument, or "-".
bool TokenFromStdin(const std::string& argument, bool given);

// The token given as an argument, or else read from standard input; trimmed.
std::string ReadTokenText(const std::string& argument, bool given);

// The `et` of a readable token as a number.
std::uint32_t ExpiryOf(const TokenFields& fields);

// "expired 3 days 2 hours ago" or "expires in 5 hours 1 minute".
std::string DescribeExpiry(std::uint32_t et, std::int64_t now);

// The report's JSON, as every front end lays it out.
using report::DumpJson;
using report::IsoChinaStandardTime;
using report::IsoUtc;
using report::TokenJson;

// The problems' messages as the command line shows them, without any key it was given; fatal
// ones only, when onlyFatal.
std::vector<std::string> ProblemMessages(const ParsedToken& parsed, bool onlyFatal = false);

// inspect's report: ReportJson with the problems as shown.
nlohmann::json ReportJson(std::string_view text, const ParsedToken& parsed, std::int64_t now);

// Why a token cannot be read: its fatal problems, joined.
std::string UnreadableReason(const ParsedToken& parsed);

}  // namespace miraveltoken::cli
