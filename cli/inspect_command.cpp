// `miraveltoken inspect`: the report on one token, as text or JSON.
#include "inspect_command.h"

#include <iomanip>
#include <optional>
#include <ostream>

#include <miraveltoken/token.h>
#include "exit_codes.h"
#include "time_text.h"
#include "token_report.h"

namespace miraveltoken::cli {
namespace {

// Indexed by the numeric value of AppType, so the order must follow its enumerators; a kind
// without an entry here would make PrintText read past the end.
constexpr const char* kKindDescriptions[] = {"MQTT password of a device", "API call as a user",
                                             "API call as a group"};

// Empty for an unreadable token, whose res is not consulted, and when AppTypeOfResource finds no
// kind; PrintText then shows res without a description.
std::optional<AppType> KindOf(const ParsedToken& parsed) {
    return parsed.readable() ? AppTypeOfResource(parsed.fields.res) : std::nullopt;
}

void PrintText(std::ostream& out, std::string_view text, const ParsedToken& parsed,
               std::int64_t now) {
    const TokenFields& f = parsed.fields;
    // The number serves the two time lines and the status; the et line prints the token's own text
    // instead.
    const std::uint32_t et = ExpiryOf(f);
    const std::optional<AppType> kind = KindOf(parsed);
    // setw holds for the next item only, so the name is padded and the value is not: "et" gets
    // eight spaces after it, "version" three.
    const auto line = [&out](const char* name, const std::string& value) {
        out << std::left << std::setw(10) << name << value << '\n';
    };
    line("version", f.version);
    line("res", f.res + (kind ? std::string(" (") +
                                    kKindDescriptions[static_cast<std::size_t>(*kind)] + ")"
                              : ""));
    line("et", f.et);
    line("UTC", IsoUtc(et));
    line("UTC+8", IsoChinaStandardTime(et));
    line("status", DescribeExpiry(et, now));
    line("method", f.method);
    line("sign", f.sign);
    // Notes alone leave the token well formed, so they are listed after "none" and do not change
    // the exit code.
    if (parsed.wellFormed()) {
        line("problems", "none");
        // Another encoder's escaping: the same values, so the token is taken as it is.
        for (const Problem& note : parsed.notes) {
            line("note", DescribeProblem(note, text) + " (the same value: accepted)");
        }
        return;
    }
    out << "problems\n";
    for (const std::string& message : ProblemMessages(text, parsed)) {
        out << "  - " << message << '\n';
    }
}

}  // namespace

InspectCommand::InspectCommand(CLI::App& app)
    : Command(app, "inspect", "Show a token's fields, expiry and anything odd about it") {
    tokenOption_ =
        subcommand_->add_option("token", token_, "The token ('-' or none: read from stdin)");
    subcommand_->add_flag("--json", json_, "Print the report as JSON");
    subcommand_->footer(
        "Exit codes: 0 a well-formed token; 2 a token that cannot be read, or that holds what\n"
        "this system's tokens never hold (the report lists why).\n\n"
        "Examples:\n"
        "  miraveltoken inspect 'version=2018-10-31&res=...&sign=...'\n"
        "  miraveltoken compute --key-file device.key --product-id P1 --device-name d-01 |\n"
        "    miraveltoken inspect --json");
}

int InspectCommand::run(std::ostream& out) {
    // The option's count tells an argument left out from one given as empty text, which token_
    // alone cannot.
    const std::string text = ReadTokenText(token_, tokenOption_->count() > 0);
    const ParsedToken parsed = ParseToken(text);
    const std::int64_t now = SecondsNow();
    // JSON is tried first because it reports unreadable tokens too; as text, such a token has no
    // fields to print and becomes an error on stderr. Both ways end in kExitBadInput.
    if (json_) {
        out << DumpJson(ReportJson(text, parsed, now)) << '\n';
    } else if (parsed.readable()) {
        PrintText(out, text, parsed, now);
    } else {
        throw BadInput(UnreadableReason(text, parsed));
    }
    // A readable token with problems still gets its whole report on stdout before the failing
    // code.
    return parsed.wellFormed() ? kExitOk : kExitBadInput;
}

}  // namespace miraveltoken::cli
