// Reading token text from the command line or stdin, and describing a token's expiry.
#include "token_report.h"

#include <iostream>
#include <iterator>

#include <miraveltoken/expiry.h>
#include <miraveltoken/problem.h>
#include <miraveltoken/token.h>

#include "exit_codes.h"
#include "message_text.h"
#include "time_text.h"

namespace miraveltoken::cli {
namespace {

// Tokens are a few hundred bytes; anything much larger is not a token and is not read whole.
constexpr std::size_t kMaxTokenBytes = 64 * 1024;

}  // namespace

bool TokenFromStdin(const std::string& argument, bool given) {
    return !given || argument == "-";
}

std::string ReadTokenText(const std::string& argument, bool given) {
    std::string text;
    if (!TokenFromStdin(argument, given)) {
        text = TrimText(argument);
    } else {
        text.assign(kMaxTokenBytes + 1, '\0');
        std::cin.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(std::cin.gcount()));
        if (text.size() > kMaxTokenBytes) {
            throw BadInput("token on standard input: larger than " +
                           std::to_string(kMaxTokenBytes) + " bytes, too large to be a token");
        }
        text = TrimText(text);
    }
    // A report on it would quote a key given in the token's place.
    if (LooksLikeKey(text)) {
        throw BadInput("what was given as the token looks like a key, not a token; not shown");
    }
    return text;
}

nlohmann::json ErrorJson(const CommandError& error, std::string_view extraKey) {
    const bool refusal = error.problem() != ProblemCode::Ok;
    return {{"code", refusal ? nlohmann::json(InfoOf(error.problem()).name) : nullptr},
            {"field", refusal && !error.field().empty() ? nlohmann::json(error.field()) : nullptr},
            {"message", WithoutKeys(error.what(), extraKey)}};
}

std::uint32_t ExpiryOf(const TokenFields& fields) {
    // A readable token's et is seconds, as the engine reads them.
    return ParseExpirySeconds(fields.et).value_or(0);
}

std::string DescribeExpiry(std::uint32_t et, std::int64_t now) {
    return HasExpired(et, now) ? "expired " + DescribeSpan(now - et) + " ago"
                               : "expires in " + DescribeSpan(et - now);
}

std::vector<std::string> ProblemMessages(std::string_view text, const ParsedToken& parsed,
                                         bool onlyUnreadable) {
    return report::ProblemMessages(text, parsed, KnownKeys(), onlyUnreadable);
}

nlohmann::json ReportJson(std::string_view text, const ParsedToken& parsed, std::int64_t now) {
    return report::ReportJson(text, parsed, now, KnownKeys());
}

nlohmann::json VerifyJson(std::string_view text, const Verification& verification,
                          std::int64_t now) {
    return report::VerifyJson(text, verification, now, KnownKeys());
}

std::string UnreadableReason(std::string_view text, const ParsedToken& parsed) {
    std::string reason;
    for (const std::string& message : ProblemMessages(text, parsed, true)) {
        reason += (reason.empty() ? "" : "; ") + message;
    }
    return "the token cannot be read: " + reason;
}

}  // namespace miraveltoken::cli
