// `miraveltoken verify`: recomputes the signature from the token's own fields.
#include "verify_command.h"

#include <iostream>

#include <miraveltoken/expiry.h>
#include <miraveltoken/token_text.h>
#include <miraveltoken/verify.h>
#include "exit_codes.h"
#include "time_text.h"
#include "token_report.h"

namespace miraveltoken::cli {

// The parser writes into this object's members, so the object must stay in place until run has
// finished.
VerifyCommand::VerifyCommand(CLI::App& app)
    : Command(app, "verify", "Check a token's signature against a key, and its expiry") {
    // The option is kept because run asks for its count, which tells a token that was not given
    // from one given as empty text.
    tokenOption_ =
        subcommand_->add_option("token", token_, "The token ('-' or none: read from stdin)");
    keySource_.addOptions(*subcommand_);
    subcommand_->add_flag("--ignore-expiry", ignoreExpiry_,
                          "An expired token with a matching signature is valid");
    subcommand_->add_flag("--json", json_, "Print the verdict as JSON");
    // These codes describe what run returns or throws; change the two together.
    subcommand_->footer(
        "Exit codes: 0 valid; 1 the signature does not match; 2 a token that cannot be read or\n"
        "that holds anything inspect flags (only a token exactly as this system writes it can be\n"
        "valid), or an unusable key; 3 the signature matches but the token has expired (0 with\n"
        "--ignore-expiry); the rest as miraveltoken --help lists them.\n\n"
        "Examples:\n"
        "  MIRAVELTOKEN_KEY=... miraveltoken verify 'version=2018-10-31&res=...&sign=...'\n"
        "  miraveltoken verify --key-file device.key --ignore-expiry < token.txt");
}

int VerifyCommand::run(std::ostream& out) {
    // Token and key could both be asked for from stdin, which can be read only once, so this is
    // settled before either is read.
    if (TokenFromStdin(token_, tokenOption_->count() > 0)) {
        keySource_.refuseStdinBeside("the token");
    }
    // The key comes before the token, so a problem with the key is reported without waiting for a
    // token on stdin.
    const std::string key = keySource_.resolveUsable().text;
    const std::string text = ReadTokenText(token_, tokenOption_->count() > 0);
    // One reading of the clock serves the verdict, the JSON and the wording, so they cannot
    // disagree when the expiry second passes during the run.
    const std::int64_t now = SecondsNow();
    VerifyPolicy policy;
    policy.ignoreExpiry = ignoreExpiry_;
    const Verification verification = Verify(text, OneKey(key), now, policy);
    const ParsedToken& parsed = verification.parsed;
    if (verification.verdict == Verdict::Malformed) {
        // With --json a malformed token still gets its verdict on the output and the code is
        // returned; without it, the same case is thrown as an error message.
        if (json_) {
            out << DumpJson(VerifyJson(text, verification, now)) << '\n';
            return kExitBadInput;
        }
        // An unreadable token has a single reason. A readable one may have several problems, which
        // are joined with "; " so that all are shown at once.
        if (!parsed.readable()) {
            throw BadInput(UnreadableReason(text, parsed));
        }
        std::string problems;
        for (const std::string& message : ProblemMessages(text, parsed)) {
            problems += (problems.empty() ? "" : "; ") + message;
        }
        throw BadInput("the token is not valid: it holds what this system's tokens never hold: " +
                       problems);
    }

    // From here on the token is not malformed, so the fields in request can be used.
    const std::uint32_t et = verification.request.et;
    const std::string when = DescribeExpiry(et, now) + " (" + IsoChinaStandardTime(et) + ")";
    int code = kExitOk;
    std::string verdict;
    // The policy has already applied --ignore-expiry inside Verify, so an expired token comes here
    // as Accepted and keeps kExitOk, while when still states its expiry.
    switch (verification.verdict) {
        case Verdict::Expired:
            code = kExitExpired;
            verdict = "expired: the signature matches, but the token " + when;
            break;
        case Verdict::Accepted:
            verdict = "valid: the signature matches; the token " + when;
            break;
        // Any verdict without a case of its own ends here as a mismatch, so a new one needs its
        // own case.
        default:
            code = kExitSignatureMismatch;
            verdict = "invalid: the signature does not match this key";
            break;
    }
    // The code was chosen above, so both output forms exit alike; the sentence in verdict is for
    // the plain form only.
    if (json_) {
        out << DumpJson(VerifyJson(text, verification, now)) << '\n';
    } else {
        out << verdict << '\n';
    }
    return code;
}

}  // namespace miraveltoken::cli
