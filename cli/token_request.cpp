// Turning text fields into a token record, with a clear message for each bad field.
#include "token_request.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string_view>

#include "exit_codes.h"
#include "expiry.h"
#include "local_time.h"

namespace miravel::cli {
namespace {

constexpr long long kDefaultLifetimeSeconds = 365LL * 24 * 60 * 60;

bool IsDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

std::int32_t ParseType(const std::string& text, const std::string& field) {
    const auto* found = std::find(std::begin(kTypeNames), std::end(kTypeNames), text);
    if (found == std::end(kTypeNames)) {
        throw BadInput(field + ": " + Quoted(text) + " is not a type: use mqtt, user or group");
    }
    return static_cast<std::int32_t>(found - std::begin(kTypeNames));
}

std::string CheckMethod(const std::string& text, const std::string& field) {
    if (std::find(std::begin(kMethodNames), std::end(kMethodNames), text) ==
        std::end(kMethodNames)) {
        throw BadInput(field + ": " + Quoted(text) + " is not a method: use md5, sha1 or sha256");
    }
    return text;
}

std::string FormatDate(const CalendarDate& date) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
    return text;
}

std::string ExpiryOfDate(const CalendarDate& date, const std::string& text,
                         const std::string& field) {
    switch (CheckExpiryDate(date.year, date.month, date.day)) {
        case ExpiryDateCheck::Impossible:
            throw BadInput(field + ": " + Quoted(text) + " is not a date of the calendar");
        case ExpiryDateCheck::OutOfRange:
            throw BadInput(field + ": " + Quoted(text) + " is out of range: tokens expire from " +
                           FormatDate(kFirstExpiryDate) + " to " + FormatDate(kLastExpiryDate));
        case ExpiryDateCheck::Ok:
            break;
    }
    return std::to_string(ExpiryFromDate(date.year, date.month, date.day));
}

// Strictly YYYY-MM-DD: a looser form would let a typo pass as some other date.
std::string ParseExpires(const std::string& text, const std::string& field) {
    const std::string_view view = text;
    if (view.size() != 10 || view[4] != '-' || view[7] != '-' || !IsDigits(view.substr(0, 4)) ||
        !IsDigits(view.substr(5, 2)) || !IsDigits(view.substr(8, 2))) {
        throw BadInput(field + ": " + Quoted(text) + " is not a date in the form YYYY-MM-DD");
    }
    const CalendarDate date{std::stoi(text.substr(0, 4)), std::stoi(text.substr(5, 2)),
                            std::stoi(text.substr(8, 2))};
    return ExpiryOfDate(date, text, field);
}

std::string ParseEt(const std::string& text, const std::string& field) {
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    // Eleven digits or more cannot be in range; checking the length first keeps stoull safe.
    if (!IsDigits(text) || text.size() > 10 || std::stoull(text) > kMax) {
        throw BadInput(field + ": " + Quoted(text) + " is not a number of seconds from 0 to " +
                       std::to_string(kMax));
    }
    return std::to_string(std::stoull(text));
}

}  // namespace

TokenParams ToTokenParams(const TokenRequest& request, std::string key,
                          const std::string& fieldPrefix) {
    TokenParams params;
    params.appType = ParseType(TrimText(request.type), fieldPrefix + "type");
    params.productId = TrimText(request.productId);
    params.deviceName = TrimText(request.deviceName);
    params.userId = TrimText(request.userId);
    params.projectId = TrimText(request.projectId);
    params.groupId = TrimText(request.groupId);
    params.method = CheckMethod(TrimText(request.method), fieldPrefix + "method");
    params.version = VersionForAppType(params.appType);
    const std::string et = TrimText(request.et);
    const std::string expires = TrimText(request.expires);
    if (!et.empty()) {
        params.et = ParseEt(et, fieldPrefix + "et");
    } else if (!expires.empty()) {
        params.et = ParseExpires(expires, fieldPrefix + "expires");
    } else {
        const CalendarDate date = LocalDateFromNow(kDefaultLifetimeSeconds);
        params.et = ExpiryOfDate(date, FormatDate(date), "default expiry date");
    }
    params.key = std::move(key);
    return params;
}

void BuildTokenOrThrow(TokenParams& params) {
    const TokenStatus status = BuildToken(params);
    if (status != TokenStatus::Ok) {
        throw BadInput(DescribeTokenStatus(status));
    }
}

}  // namespace miravel::cli
