// The JSON of a token's report, built once for every front end that prints or returns one.
#include "token_json.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <miraveltoken/expiry.h>
#include <miraveltoken/token.h>

namespace miraveltoken::report {
namespace {

// Builds the JSON that describes a token, in layers. TokenJson lays down a fixed set of keys as
// null and fills in what the fields give; ReportJson adds readability, problems and notes, and
// VerifyJson puts the verdict on top. Problems of both kinds are shaped by ProblemBody, so they
// share code, field, message and arguments. The caller's known keys travel down to the functions
// that quote text, so that a key is not shown. Nothing is kept between calls, and the time comes
// in as now, in the same seconds as et.
std::string Iso(std::uint32_t et, std::int32_t offset, const char* zone) {
    // The offset moves the clock and zone only labels it, so a caller must pass two that agree:
    // 1697990400 with 0 and "Z" reads 16:00:00Z, and with eight hours and "+08:00" it reads
    // 00:00:00 on the next day.
    const DateTime t = DateTimeOfExpiry(et, offset);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%s", t.date.year, t.date.month,
                  t.date.day, t.hour, t.minute, t.second, zone);
    return text;
}

}  // namespace

std::string IsoUtc(std::uint32_t et) {
    return Iso(et, 0, "Z");
}

std::string IsoChinaStandardTime(std::uint32_t et) {
    // The zone written from its offset: "+08:00".
    char zone[8];
    // Eight hours are 480 minutes, giving 08 and 00. The sign is written once and the parts from
    // absolute values, so -330 minutes would read "-05:30".
    const int minutes = kExpiryZoneOffsetSeconds / 60;
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", minutes < 0 ? '-' : '+', std::abs(minutes) / 60,
                  std::abs(minutes) % 60);
    return Iso(et, kExpiryZoneOffsetSeconds, zone);
}

nlohmann::json ExpiryJson(std::uint32_t et, std::int64_t now) {
    // seconds_left turns negative after the expiry: an et of 1697990400 asked about at 1697990460
    // gives -60.
    return {{"utc", IsoUtc(et)},
            {"utc_plus_8", IsoChinaStandardTime(et)},
            {"expired", HasExpired(et, now)},
            {"seconds_left", static_cast<std::int64_t>(et) - now}};
}

nlohmann::json TokenJson(std::string_view text, const TokenFields* fields, std::int64_t now) {
    nlohmann::json json = {{"schema", kJsonSchemaVersion}, {"token", text}};
    // Set to null first, so that each key is present whatever the token lacks and a script need
    // not test for it.
    for (const char* name : {"type", "version", "res", "et", "expiry", "method", "sign"}) {
        json[name] = nullptr;
    }
    // The identifiers of the token's scope, as the engine reads them out of res, so that a
    // caller looking up the scope's key never takes res apart itself.
    constexpr Field kIdentifiers[] = {Field::ProductId, Field::DeviceName, Field::UserId,
                                      Field::ProjectId, Field::GroupId};
    for (const Field field : kIdentifiers) {
        json[std::string(NameOf(field))] = nullptr;
    }
    if (fields == nullptr) {
        return json;
    }
    // The type is read from res alone, apart from RequestOf below, so it can be given while the
    // identifiers stay null.
    const std::optional<AppType> type = AppTypeOfResource(fields->res);
    if (type) {
        json["type"] = InfoOf(*type).name;
    }
    if (const std::optional<Request> scope = RequestOf(*fields)) {
        const AppTypeInfo& info = InfoOf(scope->type);
        for (const Field field : {info.first, info.second}) {
            // A type with fewer than two identifiers marks the unused place with Field::None,
            // which has no key in the report.
            if (field != Field::None) {
                json[std::string(NameOf(field))] = IdentifierOf(*scope, field);
            }
        }
    }
    json["version"] = fields->version;
    json["res"] = fields->res;
    json["method"] = fields->method;
    json["sign"] = fields->sign;
    // An et that does not parse leaves both et and expiry null, while the other fields are still
    // reported as written.
    if (const std::optional<std::uint32_t> et = ParseExpirySeconds(fields->et)) {
        json["et"] = *et;
        json["expiry"] = ExpiryJson(*et, now);
    }
    return json;
}

nlohmann::json TokenJson(const Token& token, std::int64_t now) {
    // The made token is put back into text fields so that both overloads share one path; et
    // becomes digits here and is parsed again there.
    const TokenFields fields{std::string(token.version), token.res, std::to_string(token.et),
                             std::string(InfoOf(token.method).name), token.signature};
    return TokenJson(token.text, &fields, now);
}

std::vector<Problem> ListedProblems(const ParsedToken& parsed) {
    // Works on a copy, so parsed keeps its own list. With 3 problems listed and 2 more counted,
    // the result has 4 entries, the last with number 2.
    std::vector<Problem> problems = parsed.problems;
    if (parsed.moreProblems > 0) {
        Problem more;
        more.code = ProblemCode::MoreProblems;
        more.number = parsed.moreProblems;
        problems.push_back(more);
    }
    return problems;
}

std::vector<std::string> ProblemMessages(std::string_view text, const ParsedToken& parsed,
                                         const std::vector<std::string>& knownKeys,
                                         bool onlyUnreadable) {
    std::vector<std::string> messages;
    for (const Problem& problem : ListedProblems(parsed)) {
        // The MoreProblems entry passes the filter too, since its count does not say whether the
        // problems behind it leave the text unreadable.
        if (!onlyUnreadable || InfoOf(problem.code).unreadable ||
            problem.code == ProblemCode::MoreProblems) {
            messages.push_back(DescribeProblem(problem, text, knownKeys));
        }
    }
    return messages;
}

namespace {

// A problem's code, its field's name, its English text and the values the text names.
nlohmann::json ProblemBody(ProblemCode code, std::string_view field,
                           const ProblemArguments& values) {
    // Starts as an object, so that a problem without values gives {} and not null.
    nlohmann::json arguments = nlohmann::json::object();
    for (const auto& [name, value] : values) {
        arguments[std::string(name)] = value;
    }
    return {{"code", InfoOf(code).name},
            {"field", field},
            {"message", FillTemplate(InfoOf(code).text, values)},
            {"arguments", arguments}};
}

}  // namespace

nlohmann::json ProblemJson(const Problem& problem, std::string_view text,
                           const std::vector<std::string>& knownKeys) {
    nlohmann::json json =
        ProblemBody(problem.code, NameOf(problem.field), ArgumentsOf(problem, text, knownKeys));
    // Only a problem found in the token's text has a place; the overload for a caller's argument
    // leaves at and length out.
    json["at"] = problem.offset;
    json["length"] = problem.length;
    return json;
}

nlohmann::json ProblemJson(ProblemCode code, std::string_view argument, std::string_view value,
                           const std::vector<std::string>& knownKeys) {
    return ProblemBody(code, argument, ArgumentsOf(code, argument, value, knownKeys));
}

nlohmann::json ReportJson(std::string_view text, const ParsedToken& parsed, std::int64_t now,
                          const std::vector<std::string>& knownKeys) {
    // Fields of an unreadable text are held back, so a half-read token does not show up as if its
    // parts were known.
    nlohmann::json report = TokenJson(text, parsed.readable() ? &parsed.fields : nullptr, now);
    if (HoldsKey(text, knownKeys)) {
        report["token"] = nullptr;  // a key given as the token is not echoed
    }
    report["readable"] = parsed.readable();
    report["well_formed"] = parsed.wellFormed();
    nlohmann::json messages = nlohmann::json::array();
    nlohmann::json details = nlohmann::json::array();
    for (const Problem& problem : ListedProblems(parsed)) {
        details.push_back(ProblemJson(problem, text, knownKeys));
        // Taken from the detail just added, so entry i of problems and entry i of problem_details
        // are the same problem.
        messages.push_back(details.back()["message"]);
    }
    report["problems"] = messages;
    report["problem_details"] = details;
    // Escaping otherwise than this system's, which changes no signed value: said, not refused.
    nlohmann::json notes = nlohmann::json::array();
    for (const Problem& note : parsed.notes) {
        notes.push_back(ProblemJson(note, text, knownKeys));
    }
    report["notes"] = notes;
    return report;
}

nlohmann::json VerifyJson(std::string_view text, const Verification& verification, std::int64_t now,
                          const std::vector<std::string>& knownKeys) {
    nlohmann::json report = ReportJson(text, verification.parsed, now, knownKeys);
    // The explicit json(nullptr) gives both branches of the conditional one type.
    report["problem"] = verification.accepted()
                            ? nlohmann::json(nullptr)
                            : ProblemJson(verification.problem, text, knownKeys);
    report["valid"] = verification.accepted();
    switch (verification.verdict) {
        case Verdict::Accepted:
        // An expired token is reported as matching, which holds only as long as the verifier
        // compares the signature before it looks at the time.
        case Verdict::Expired:
            report["signature_matches"] = true;
            break;
        case Verdict::SignatureMismatch:
            report["signature_matches"] = false;
            break;
        default:  // refused before the signature was compared
            report["signature_matches"] = nullptr;
            break;
    }
    report["verdict"] = VerdictName(verification.verdict);
    return report;
}

std::string DumpJson(const nlohmann::json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace miraveltoken::report
