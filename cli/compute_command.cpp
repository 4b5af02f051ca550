// `miraveltoken compute`: options in, the token text and a newline out.
#include "compute_command.h"

#include <iostream>
#include <ostream>

#include <miraveltoken/expiry.h>

#include "time_text.h"
#include "token_report.h"

namespace miraveltoken::cli {

// Turns one set of command-line options into one signed token, printed as bare text or as JSON.
// The constructor binds the options to request_, keySource_ and json_, so they hold the user's
// values only once CLI11 has parsed the arguments. run hands the work to compute and, under
// --json, prints a refusal as JSON too; the expiry warning goes to stderr, which leaves stdout to
// the result.
ComputeCommand::ComputeCommand(CLI::App& app)
    : Command(app, "compute", "Compute a token and print it on stdout") {
    auto& sub = *subcommand_;
    AddRequestOptions(sub, request_);
    keySource_.addOptions(sub);
    sub.add_flag(
        "--json", json_,
        "Print the token as JSON (docs/command-line.md gives the shape), with its string_to_sign; "
        "never the key");
    sub.footer(
        "Examples:\n"
        "  miraveltoken compute --key-file device.key --product-id P1 --device-name d-01\n"
        "  MIRAVELTOKEN_KEY=... miraveltoken compute --type user --user-id 42 --method sha256\n"
        "  miraveltoken compute --type group --project-id p --group-id g --expires 2030-01-01 "
        "--key-file -\n"
        "  miraveltoken compute --key-file device.key --product-id P1 --device-name d-01 --json\n"
        "Each identifier the type signs must be given: there is no default device.");
}

int ComputeCommand::run(std::ostream& out) {
    if (!json_) {
        return compute(out);
    }
    // A script that asked for JSON gets it for a refusal too, with the engine's code.
    try {
        return compute(out);
    } catch (const CommandError& error) {
        // The rethrow below follows the printing, so the JSON accompanies the failure and does not
        // replace it. Errors with another exit code pass through with no JSON.
        if (error.code() == kExitBadInput) {
            out << DumpJson({{"schema", report::kJsonSchemaVersion}, {"error", ErrorJson(error)}})
                << '\n';
        }
        throw;
    }
}

int ComputeCommand::compute(std::ostream& out) {
    // Comes before the key is resolved, so a mistaken option is refused without touching the key
    // source.
    RefuseIdentifiersNotSigned();
    const KeySource::Key key = keySource_.resolveUsable();
    const Token token =
        MakeTokenOrThrow(ToRequest(request_, key.text, FieldNaming::Option), FieldNaming::Option);
    WarnIfShortKey(key.text, key.origin);
    const std::int64_t now = SecondsNow();
    // The second test, at now itself, only picks the wording. Either way the token is still
    // printed and the exit code stays kExitOk.
    if (HasExpired(token.et, now + 1)) {  // expired by the time anyone can use it
        std::cerr << "miraveltoken: warning: "
                  << (HasExpired(token.et, now)
                          ? "the token has already expired: it " + DescribeExpiry(token.et, now)
                          : std::string("the token expires within a second, before it can be "
                                        "used"))
                  << " (" << IsoChinaStandardTime(token.et) << ")\n";
    }
    if (!json_) {
        out << token.text << '\n';
        return kExitOk;
    }
    nlohmann::json json = TokenJson(token, now);
    json["string_to_sign"] = token.stringToSign;
    out << DumpJson(json) << '\n';
    return kExitOk;
}

// An identifier the type does not sign would be dropped without a word: `--type user
// --product-id P1` is more likely a slip than a wish.
void ComputeCommand::RefuseIdentifiersNotSigned() const {
    const AppTypeInfo& type = InfoOf(*AppTypeFromName(TrimText(request_.type)));
    std::string signs = LabelOf(type.first, FieldNaming::Option);
    if (type.second != Field::None) {
        signs += " and " + LabelOf(type.second, FieldNaming::Option);
    }
    // The order here decides which of several is reported: `--type user` with both --device-name
    // and --product-id names --product-id.
    for (const Field field :
         {Field::ProductId, Field::DeviceName, Field::UserId, Field::ProjectId, Field::GroupId}) {
        const std::string option = LabelOf(field, FieldNaming::Option);
        // count asks whether the option was given, not whether its text is empty, so an empty
        // value is refused too. CLI11 throws for a name that was never registered, so the labels
        // must match the options AddRequestOptions adds.
        if (subcommand_->count(option) > 0 && field != type.first && field != type.second) {
            throw CommandError(kExitBadInput,
                               DescribeProblem(ProblemCode::IdentifierNotSigned, option, {}) +
                                   ": a " + std::string(type.name) + " token signs " + signs,
                               ProblemCode::IdentifierNotSigned, option);
        }
    }
}

}  // namespace miraveltoken::cli
