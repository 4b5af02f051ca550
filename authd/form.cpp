// libmicrohttpd reads forms and queries too, but gives no value's length (a "%00" cuts it short)
// and keeps the last of a repeated field: authd reads both itself, one way.
#include "form.h"

#include <algorithm>

namespace miraveltoken::authd {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The text a form's name or value stands for; false for a broken escape or a NUL.
bool Decode(std::string_view written, std::string& plain) {
    plain.clear();
    for (std::size_t i = 0; i < written.size(); ++i) {
        char c = written[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            const bool whole = i + 2 < written.size();
            const int high = whole ? HexValue(written[i + 1]) : -1;
            const int low = whole ? HexValue(written[i + 2]) : -1;
            if (high < 0 || low < 0) {
                return false;
            }
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (c == '\0') {
            return false;
        }
        plain += c;
    }
    return true;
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

}  // namespace miraveltoken::authd
