// The placeholder key and tokens made with it, shared by the tests; Python's hmac module made the
// expected tokens independently of this code.
#pragma once

#include <string>
#include <vector>

#include <miraveltoken/token.h>

namespace miraveltoken::test {

// The key the front ends show when none is configured: no one's key.
inline const std::string kPlaceholderKey(miraveltoken::kPlaceholderKey);

// The dialog's opening defaults with et 1697990400 (2023-10-23 at UTC+8), md5.
inline const std::string kDefaultsToken =
    "version=2018-10-31&res=products%2FTQ5378xxxx%2Fdevices%2Fxxx-0001&et=1697990400&"
    "method=md5&sign=3zJnDh3IEZkS1v5qzlVPDw%3D%3D";

// The identifiers of kDefaultsToken's device as compute's options, appended to args: the command
// line signs for no device it is not told.
inline std::vector<std::string> ForSampleDevice(std::vector<std::string> args) {
    args.insert(args.end(), {"--product-id", "TQ5378xxxx", "--device-name", "xxx-0001"});
    return args;
}

// User 42 with et 1697990400, sha1.
inline const std::string kUserToken =
    "version=2020-05-29&res=userid%2F42&et=1697990400&method=sha1&"
    "sign=oxslhJMLDE79%2B6rtqPwpBohqUA4%3D";

}  // namespace miraveltoken::test
