// Turning text fields into the engine's request, with a clear message for each bad field.
#include "token_request.h"

#include <algorithm>
#include <iostream>
#include <iterator>
#include <vector>

#include <miraveltoken/expiry.h>
#include <miraveltoken/problem.h>

#include "exit_codes.h"
#include "local_time.h"
#include "message_text.h"
#include "time_text.h"

namespace miraveltoken::cli {
namespace {

// An expiry written in a form, read by the engine, its refusal worded for the option or column.
std::uint32_t ParseExpiry(ExpiryForm form, std::string_view text, const std::string& label) {
    std::uint32_t et = 0;
    // The engine reports through its result and writes the seconds to et, so et goes back only
    // after Ok. The clock is read on every call and is where a lifetime starts: 12h read at second
    // 1000000 stands for 1043200.
    if (const ExpiryText check = ExpiryFromText(form, text, SecondsNow(), et);
        check != ExpiryText::Ok) {
        throw BadInput(CodeOf(check), label, text);
    }
    return et;
}

// Names are matched as every field is read: without the white space around them.
std::string TrimmedName(std::string name) {
    // TrimText gives a view into name, which ends with this call, so the result has to be a copy.
    return std::string(TrimText(name));
}

}  // namespace

// The options write straight into text's fields, so text must outlive the parse. The three expiry
// fields stay without a value unless their option is given, which is how ExpiryOf tells them
// apart.
void AddRequestOptions(CLI::App& command, RequestText& text) {
    // The check compares trimmed names but leaves the stored text alone: " mqtt " passes with its
    // blanks, and ToRequest trims it again. The default shown in the help is whatever text.type
    // holds at this point, so it must be set before this call.
    command.add_option("--type", text.type, "Application type")
        ->check(CLI::IsMember(RowNames(kAppTypes), TrimmedName))
        ->capture_default_str();
    // The identifiers are not marked as required for the parser, since which ones are needed
    // depends on the type; ToRequest decides that once the type is known.
    command.add_option("--product-id", text.productId, "Product ID (required for type mqtt)");
    command.add_option("--device-name", text.deviceName, "Device name (required for type mqtt)");
    command.add_option("--user-id", text.userId, "User ID (required for type user)");
    command.add_option("--project-id", text.projectId, "Project ID (required for type group)");
    command.add_option("--group-id", text.groupId, "Group ID (required for type group)");
    command.add_option("--method", text.method, "Signature method")
        ->check(CLI::IsMember(RowNames(kMethods), TrimmedName))
        ->capture_default_str();
    auto* expires = command
                        .add_option("--expires", text.expires,
                                    "Expiry date, midnight China Standard Time (default: the "
                                    "local date a year from now)")
                        ->type_name("YYYY-MM-DD");
    auto* et = command.add_option("--et", text.et, "Expiry as seconds since 1970-01-01 00:00 UTC")
                   ->type_name("SECONDS")
                   ->excludes(expires);
    // An exclusion works in both directions, so the one on --et and the two here cover all three
    // pairs of expiry options.
    command
        .add_option("--expires-in", text.expiresIn,
                    "Expiry after a lifetime from now: a whole number and s, m, h, d or w")
        ->type_name("DURATION")
        ->excludes(expires)
        ->excludes(et);
}

// The text goes to the engine as it comes; ExpiryOf trims before calling this or ParseEt.
std::uint32_t ParseExpires(std::string_view text, const std::string& label) {
    return ParseExpiry(ExpiryForm::Date, text, label);
}

std::uint32_t ParseEt(std::string_view text, const std::string& label) {
    return ParseExpiry(ExpiryForm::Seconds, text, label);
}

// The first field that has a value wins, in the order expiresIn, et, expires. The parser lets only
// one through, but a RequestText filled in another way depends on this order. A field that is
// present but blank is still parsed and does not fall back to the default.
std::uint32_t ExpiryOf(const RequestText& text, FieldNaming naming) {
    if (text.expiresIn) {
        // Both spellings are written out here and for expires, because the label made from
        // Field::Expiry serves the et form.
        return ParseExpiry(ExpiryForm::Lifetime, TrimText(*text.expiresIn),
                           naming == FieldNaming::Option ? "--expires-in" : "expires_in");
    }
    if (text.et) {
        return ParseEt(TrimText(*text.et), LabelOf(Field::Expiry, naming));
    }
    if (text.expires) {
        return ParseExpires(TrimText(*text.expires),
                            naming == FieldNaming::Option ? "--expires" : "expires");
    }
    const std::int64_t now = SecondsNow();
    std::uint32_t et = 0;
    // A default that does not fit is an error and is not cut back to the last date, so nobody gets
    // a shorter expiry than the help promises without being told.
    if (!localtime::LocalDefaultExpiry(now, et)) {
        throw BadInput("default expiry date: a year from now is after " +
                       FormatDate(kLastExpiryDate) + ", past what et holds; give --et");
    }
    return et;
}

std::string LabelOf(Field field, FieldNaming naming) {
    std::string name(NameOf(field));
    if (naming == FieldNaming::Option) {
        std::replace(name.begin(), name.end(), '_', '-');
        name = "--" + name;
    }
    return name;
}

// The values are matched to FieldTexts by position, and all are string views, so a swapped pair
// would still compile: keep the order of the declaration. The views point into text, which must
// outlive them.
FieldTexts TextsOf(const RequestText& text) {
    return {text.type,      text.productId, text.deviceName, text.userId,
            text.projectId, text.groupId,   text.method};
}

namespace {

std::string_view IdentifierText(const FieldTexts& texts, Field field) {
    switch (field) {
        case Field::ProductId:
            return texts.productId;
        case Field::DeviceName:
            return texts.deviceName;
        case Field::UserId:
            return texts.userId;
        case Field::ProjectId:
            return texts.projectId;
        case Field::GroupId:
            return texts.groupId;
        // Field::None and fields that are not identifiers read as blank. An identifier added to
        // the engine needs a case here, or it would be reported as missing even when given.
        default:
            return {};
    }
}

}  // namespace

std::vector<Field> MissingIdentifiers(const FieldTexts& texts, AppType type) {
    std::vector<Field> missing;
    const AppTypeInfo& info = InfoOf(type);
    for (const Field field : {info.first, info.second}) {
        // A type with one identifier has None as its second, which is skipped. White space alone
        // counts as blank, so a device name of two spaces is listed.
        if (field != Field::None && TrimText(IdentifierText(texts, field)).empty()) {
            missing.push_back(field);
        }
    }
    return missing;
}

// Expects at least one entry in missing. A row of type user without its ID gives "user_id is
// required for type user: the cell is blank and --user-id is not given"; two entries are joined
// with "and" and take the plural.
std::string RequiredMessage(const std::vector<Field>& missing, AppType type, FieldNaming naming) {
    const auto labels = [&missing](FieldNaming how) {
        std::string names;
        for (const Field field : missing) {
            names += (names.empty() ? "" : " and ") + LabelOf(field, how);
        }
        return names;
    };
    const bool one = missing.size() == 1;
    std::string message = labels(naming) + (one ? " is" : " are") + " required for " +
                          LabelOf(Field::Type, naming) + " " + std::string(InfoOf(type).name);
    if (naming == FieldNaming::Column) {
        message += one ? ": the cell is blank and " : ": the cells are blank and ";
        message += labels(FieldNaming::Option) + (one ? " is" : " are") + " not given";
    }
    return message;
}

// Type, method and identifiers are checked in that order and the first failure throws. The type
// has to come first, because it decides which identifiers are needed.
Request ToRequest(const FieldTexts& texts, std::uint32_t et, std::string_view key,
                  FieldNaming naming) {
    Request request;
    const std::string_view type = TrimText(texts.type);
    const std::optional<AppType> appType = AppTypeFromName(type);
    if (!appType) {
        throw BadInput(ProblemCode::UnknownType, LabelOf(Field::Type, naming), type);
    }
    const std::string_view method = TrimText(texts.method);
    const std::optional<Method> signMethod = MethodFromName(method);
    if (!signMethod) {
        throw BadInput(ProblemCode::UnknownMethod, LabelOf(Field::Method, naming), method);
    }
    // Only the second identifier may be None. Every type needs a first one: None there would read
    // as blank, while the list built below would have no entry for front().
    const AppTypeInfo& info = InfoOf(*appType);
    // Checked without building a list first: a batch asks this of every row.
    if (TrimText(IdentifierText(texts, info.first)).empty() ||
        (info.second != Field::None && TrimText(IdentifierText(texts, info.second)).empty())) {
        // The same tests run again to collect every blank identifier. The message names them all,
        // but the error's field is the first one.
        const std::vector<Field> missing = MissingIdentifiers(texts, *appType);
        throw CommandError(kExitBadInput, RequiredMessage(missing, *appType, naming),
                           ProblemCode::EmptyIdentifier, LabelOf(missing.front(), naming));
    }
    request.type = *appType;
    request.method = *signMethod;
    request.et = et;
    // The identifiers go on as given, blanks included; the trimming above only decided whether
    // they are empty.
    request.productId = texts.productId;
    request.deviceName = texts.deviceName;
    request.userId = texts.userId;
    request.projectId = texts.projectId;
    request.groupId = texts.groupId;
    request.key = key;
    return request;
}

Request ToRequest(const RequestText& text, std::string_view key, FieldNaming naming) {
    // The expiry is worked out before the other ToRequest starts, so a bad expiry is reported
    // ahead of a bad type, method or identifier.
    return ToRequest(TextsOf(text), ExpiryOf(text, naming), key, naming);
}

void ThrowRefusal(Refusal refusal, FieldNaming naming) {
    throw BadInput(ProblemOf(refusal).code, LabelOf(refusal.field, naming));
}

namespace {

Token TokenOrThrow(TokenResult result, FieldNaming naming) {
    if (!result.ok()) {
        ThrowRefusal(result.refusal, naming);
    }
    // Reached only with a good result, since ThrowRefusal does not return. The result is this
    // function's own copy, so its token can be moved out.
    return std::move(result.token);
}

}  // namespace

Token MakeTokenOrThrow(const Request& request, FieldNaming naming) {
    return TokenOrThrow(MakeToken(request), naming);
}

Token MakeTokenOrThrow(const Request& request, const PreparedKey& key, FieldNaming naming) {
    return TokenOrThrow(MakeToken(request, key), naming);
}

namespace {

void ThrowUnlessUsable(Refusal refusal, std::string_view key, const std::string& what) {
    if (refusal.ok()) {
        return;
    }
    const ProblemCode code = ProblemOf(refusal).code;
    // The value is left empty so that the key's text does not reach the message; what says which
    // key is meant.
    std::string problem = DescribeProblem(code, what, {});
    if (code == ProblemCode::KeyTooLong) {
        // The length is counted after trimming, so a line break at the end of a key file does not
        // add to it.
        problem += "; this one has " + std::to_string(TrimText(key).size());
    }
    // The key may come from an option, a file or the environment: the field is the key's.
    throw CommandError(kExitBadInput, problem, code, std::string(NameOf(refusal.field)));
}

}  // namespace

void CheckUsableKey(std::string_view key, const std::string& what) {
    ThrowUnlessUsable(CheckKeyText(key), key, what);
}

void PrepareUsableKey(PreparedKey& prepared, std::string_view key, const std::string& what) {
    ThrowUnlessUsable(prepared.prepare(key), key, what);
}

void WarnIfShortKey(std::string_view key, const std::string& origin) {
    if (IsShortKey(key)) {
        // This goes to stderr, which keeps standard output free for results, and the caller
        // carries on.
        std::cerr << "miraveltoken: warning: the key from " << origin << " is shorter than "
                  << kShortKeyBytes
                  << " bytes, which is easy to guess; the token is signed all the same\n";
    }
}

}  // namespace miraveltoken::cli
