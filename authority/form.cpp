// libmicrohttpd reads forms and queries too, but gives no value's length (a "%00" cuts it short)
// and keeps the last of a repeated field: authd reads both itself, one way.
#include "form.h"

#include <algorithm>

#include <miraveltoken/token_text.h>

namespace miraveltoken::authority {
namespace {

// The text a form's name or value stands for: "+" a space, then the token's own "%XX" decoding;
// false for a broken escape or a NUL.
bool Decode(std::string_view written, std::string& plain) {
    std::string spaced(written);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return UnescapeTokenField(spaced, plain) && plain.find('\0') == std::string::npos;
}

}  // namespace

std::string ReadForm(std::string_view text, Params& params) {
    std::string name;
    std::string value;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('&'), text.size());
        const std::string_view pair = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (pair.empty()) {
            continue;
        }
        const std::size_t equals = pair.find('=');
        if (!Decode(pair.substr(0, equals), name) ||
            !Decode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1),
                    value)) {
            return "a parameter with a NUL byte, or a \"%\" not followed by two hex digits";
        }
        if (!params.emplace(name, value).second) {
            return "a parameter given twice";
        }
    }
    return "";
}

}  // namespace miraveltoken::authority
