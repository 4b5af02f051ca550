// Turning text fields into the engine's request, with a clear message for each bad field.
#include "token_request.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include <miraveltoken/expiry.h>

#include "exit_codes.h"
#include "local_time.h"
#include "message_text.h"
#include "time_text.h"

namespace miraveltoken::cli {
namespace {

bool IsDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class Table>
std::string NamesOf(const Table& table) {
    std::string names;
    for (const auto& row : table) {
        names += (names.empty() ? "" : ", ") + std::string(row.name);
    }
    return names;
}

std::uint32_t ExpiryOfDate(const CalendarDate& date, std::string_view text,
                           const std::string& label) {
    std::uint32_t et = 0;
    switch (ExpiryFromDate(date, et)) {
        case DateCheck::Impossible:
            throw BadInput(label + ": " + Quoted(text) + " is not a date of the calendar");
        case DateCheck::OutOfRange:
            throw BadInput(label + ": " + Quoted(text) + " is out of range: tokens expire from " +
                           FormatDate(kFirstExpiryDate) + " to " + FormatDate(kLastExpiryDate));
        case DateCheck::Ok:
            break;
    }
    return et;
}

// A lifetime: a whole number and a unit, s, m, h, d or w.
std::uint32_t ParseLifetime(std::string_view text, const std::string& label) {
    struct Unit {
        char suffix;
        std::uint64_t seconds;
    };
    constexpr Unit kUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 604800}};
    const auto* unit = text.empty()
                           ? std::end(kUnits)
                           : std::find_if(std::begin(kUnits), std::end(kUnits),
                                          [&](const Unit& u) { return u.suffix == text.back(); });
    const std::string_view number = text.substr(0, text.empty() ? 0 : text.size() - 1);
    const std::optional<std::uint32_t> count = ParseExpirySeconds(number);
    if (unit == std::end(kUnits) || !count) {
        throw BadInput(label + ": " + Quoted(text) +
                       " is not a lifetime: a whole number and s, m, h, d or w, such as 90d");
    }
    const std::uint64_t et = static_cast<std::uint64_t>(SecondsNow()) + *count * unit->seconds;
    if (et > 0xFFFFFFFFu) {
        throw BadInput(label + ": " + Quoted(text) + " ends after 2106-02-07, past what et holds");
    }
    return static_cast<std::uint32_t>(et);
}

template <class Table>
std::vector<std::string> NameList(const Table& table) {
    std::vector<std::string> names;
    for (const auto& row : table) {
        names.emplace_back(row.name);
    }
    return names;
}

// Names are matched as every field is read: without the white space around them.
std::string TrimmedName(std::string name) {
    return std::string(TrimText(name));
}

}  // namespace

void AddRequestOptions(CLI::App& command, RequestText& text) {
    command.add_option("--type", text.type, "Application type")
        ->check(CLI::IsMember(NameList(kAppTypes), TrimmedName))
        ->capture_default_str();
    command.add_option("--product-id", text.productId, "Product ID (type mqtt)")
        ->capture_default_str();
    command.add_option("--device-name", text.deviceName, "Device name (type mqtt)")
        ->capture_default_str();
    command.add_option("--user-id", text.userId, "User ID (type user)");
    command.add_option("--project-id", text.projectId, "Project ID (type group)");
    command.add_option("--group-id", text.groupId, "Group ID (type group)");
    command.add_option("--method", text.method, "Signature method")
        ->check(CLI::IsMember(NameList(kMethods), TrimmedName))
        ->capture_default_str();
    auto* expires = command
                        .add_option("--expires", text.expires,
                                    "Expiry date, midnight China Standard Time (default: the "
                                    "local date a year from now)")
                        ->type_name("YYYY-MM-DD");
    auto* et = command.add_option("--et", text.et, "Expiry as seconds since 1970-01-01 00:00 UTC")
                   ->type_name("SECONDS")
                   ->excludes(expires);
    command
        .add_option("--expires-in", text.expiresIn,
                    "Expiry after a lifetime from now: a whole number and s, m, h, d or w")
        ->type_name("DURATION")
        ->excludes(expires)
        ->excludes(et);
}

// Strictly YYYY-MM-DD: a looser form would let a typo pass as some other date.
std::uint32_t ParseExpires(std::string_view text, const std::string& label) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !IsDigits(text.substr(0, 4)) ||
        !IsDigits(text.substr(5, 2)) || !IsDigits(text.substr(8, 2))) {
        throw BadInput(label + ": " + Quoted(text) + " is not a date in the form YYYY-MM-DD");
    }
    const std::string digits(text);
    const CalendarDate date{std::stoi(digits.substr(0, 4)), std::stoi(digits.substr(5, 2)),
                            std::stoi(digits.substr(8, 2))};
    return ExpiryOfDate(date, text, label);
}

std::uint32_t ParseEt(std::string_view text, const std::string& label) {
    const std::optional<std::uint32_t> et = ParseExpirySeconds(text);
    if (!et) {
        throw BadInput(label + ": " + Quoted(text) + " is not a number of seconds from 0 to " +
                       std::to_string(0xFFFFFFFFu));
    }
    return *et;
}

std::uint32_t ExpiryOf(const RequestText& text, FieldNaming naming) {
    if (text.expiresIn) {
        return ParseLifetime(TrimText(*text.expiresIn),
                             naming == FieldNaming::Option ? "--expires-in" : "expires_in");
    }
    if (text.et) {
        return ParseEt(TrimText(*text.et), LabelOf(Field::Expiry, naming));
    }
    if (text.expires) {
        return ParseExpires(TrimText(*text.expires),
                            naming == FieldNaming::Option ? "--expires" : "expires");
    }
    const CalendarDate date = LocalDateFromNow(kDefaultLifetimeSeconds);
    return ExpiryOfDate(date, FormatDate(date), "default expiry date");
}

std::string LabelOf(Field field, FieldNaming naming) {
    std::string name(NameOf(field));
    if (naming == FieldNaming::Option) {
        std::replace(name.begin(), name.end(), '_', '-');
        name = "--" + name;
    }
    return name;
}

FieldTexts TextsOf(const RequestText& text) {
    return {text.type,      text.productId, text.deviceName, text.userId,
            text.projectId, text.groupId,   text.method};
}

Request ToRequest(const FieldTexts& texts, std::uint32_t et, std::string_view key,
                  FieldNaming naming) {
    Request request;
    const std::string_view type = TrimText(texts.type);
    const std::optional<AppType> appType = AppTypeFromName(type);
    if (!appType) {
        throw BadInput(LabelOf(Field::Type, naming) + ": " + Quoted(type) + " is not a type: use " +
                       NamesOf(kAppTypes));
    }
    const std::string_view method = TrimText(texts.method);
    const std::optional<Method> signMethod = MethodFromName(method);
    if (!signMethod) {
        throw BadInput(LabelOf(Field::Method, naming) + ": " + Quoted(method) +
                       " is not a method: use " + NamesOf(kMethods));
    }
    request.type = *appType;
    request.method = *signMethod;
    request.et = et;
    request.productId = texts.productId;
    request.deviceName = texts.deviceName;
    request.userId = texts.userId;
    request.projectId = texts.projectId;
    request.groupId = texts.groupId;
    request.key = key;
    return request;
}

Request ToRequest(const RequestText& text, std::string_view key, FieldNaming naming) {
    return ToRequest(TextsOf(text), ExpiryOf(text, naming), key, naming);
}

void ThrowRefusal(Refusal refusal, FieldNaming naming) {
    throw BadInput(LabelOf(refusal.field, naming) + ": " + DescribeProblem(refusal.status));
}

namespace {

Token TokenOrThrow(TokenResult result, FieldNaming naming) {
    if (!result.ok()) {
        ThrowRefusal(result.refusal, naming);
    }
    return std::move(result.token);
}

}  // namespace

Token MakeTokenOrThrow(const Request& request, FieldNaming naming) {
    return TokenOrThrow(MakeToken(request), naming);
}

Token MakeTokenOrThrow(const Request& request, const PreparedKey& key, FieldNaming naming) {
    return TokenOrThrow(MakeToken(request, key), naming);
}

void CheckUsableKey(std::string_view key, const std::string& what) {
    const Refusal refusal = CheckKeyText(key);
    if (refusal.ok()) {
        return;
    }
    std::string problem = DescribeProblem(refusal.status);
    if (refusal.status == Status::KeyTooLong) {
        problem += "; this one has " + std::to_string(TrimText(key).size());
    }
    throw BadInput(what + ": " + problem);
}

}  // namespace miraveltoken::cli
