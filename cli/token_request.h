// A token request as text fields, as the command line and CSV rows give it, and its checks.
#pragma once

#include <string>

#include "token_params.h"

namespace miravel::cli {

// The dialog's opening state supplies the defaults.
struct TokenRequest {
    std::string type = "mqtt";
    std::string productId = kSampleProductId;
    std::string deviceName = kSampleDeviceName;
    std::string userId;
    std::string projectId;
    std::string groupId;
    std::string method = "md5";
    std::string expires;  // YYYY-MM-DD; empty: 365 days from now, local date
    std::string et;       // decimal seconds; wins over expires when given
};

// The names the command line uses for the application types, in AppType order.
inline constexpr const char* kTypeNames[] = {"mqtt", "user", "group"};

// Trims every field, checks it and fills a record ready for BuildToken. fieldPrefix goes in
// front of a field's name in messages ("--" for options, "" for CSV columns). Throws CommandError
// with a message naming the field; the key is checked by the caller.
TokenParams ToTokenParams(const TokenRequest& request, std::string key,
                          const std::string& fieldPrefix);

// Builds the token; a refusal becomes a CommandError naming the problem.
void BuildTokenOrThrow(TokenParams& params);

}  // namespace miravel::cli
