// Token text parsing: splitting, unescaping and the checks that tell a token of this system.
#include "token_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "base64.h"
#include "token_params.h"

namespace miravel {
namespace {

// Reads a token text back into its fields and judges them. ParseToken rejects empty or non-UTF-8
// text, splits the rest into named fields, unescapes res and sign, and checks the values once
// nothing fatal stands in the way. Findings go through ProblemList into the result's own list, and
// readable() is derived from that list, so a fatal finding also controls which stages still run.
// SignatureMatches is a separate step that recomputes the signature from the parsed fields and a
// key.
constexpr std::array<std::string_view, 5> kFieldNames = {"version", "res", "et", "method", "sign"};
// These are the values VersionForAppType can return; a version added there has to be added here
// too, or its tokens are reported as odd.
constexpr std::string_view kVersions[] = {"2018-10-31", "2020-05-29"};

std::string Quoted(std::string_view text) {
    // Long values are cut in messages; a message is for a person, not a copy of the input.
    constexpr std::size_t kShown = 40;
    // A text of exactly 40 bytes is shown whole; from 41 on, the first 40 are followed by an
    // ellipsis.
    return "\"" + std::string(text.substr(0, kShown)) + (text.size() > kShown ? "…\"" : "\"");
}

// Offset of the first byte that does not belong to well-formed UTF-8, if any.
std::optional<std::size_t> FirstNonUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        // The smallest code point that needs this many bytes; anything below it was encoded too
        // long.
        std::uint32_t lowest = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            lowest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            lowest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            lowest = 0x10000;
        } else {
            return i;
        }
        // Checked before the continuation bytes are read, so a sequence cut off by the end of the
        // text is refused without reading past it.
        if (i + length > text.size()) {
            return i;
        }
        // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
        // and 4. For C3 A9 this gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
        std::uint32_t codePoint = lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return i;
            }
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past Unicode are not UTF-8 either.
        if (codePoint < lowest || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return i;
        }
        i += length;
    }
    return std::nullopt;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The order matters: at most ten characters, all digits, are certain before std::stoull runs, so
// it can neither throw nor overflow. 4294967295 passes and 4294967296 does not. Leading zeros
// count towards the ten.
bool IsExpirySeconds(std::string_view et) {
    return !et.empty() && et.size() <= 10 &&
           std::all_of(et.begin(), et.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           std::stoull(std::string(et)) <= 0xFFFFFFFFull;
}

// Holds a reference, so the vector must outlive it. A fatal entry makes readable() false, an odd
// one leaves it as it was.
class ProblemList {
  public:
    explicit ProblemList(std::vector<TokenProblem>& problems) : problems_(problems) {}
    void fatal(std::string message) { problems_.push_back({true, std::move(message)}); }
    void odd(std::string message) { problems_.push_back({false, std::move(message)}); }

  private:
    std::vector<TokenProblem>& problems_;
};

// The checks of field values that only make sense once every field was read.
void CheckValues(const TokenFields& fields, ProblemList& problems) {
    // The one fatal check among the values; a token that was readable until here can still become
    // unreadable.
    if (!IsExpirySeconds(fields.et)) {
        problems.fatal("et " + Quoted(fields.et) +
                       " is not a number of seconds from 0 to 4294967295");
    }
    if (std::find(std::begin(kVersions), std::end(kVersions), fields.version) ==
        std::end(kVersions)) {
        problems.odd("version " + Quoted(fields.version) +
                     " is neither of the two this system signs with, 2018-10-31 and 2020-05-29");
    }
    if (std::find(std::begin(kMethodNames), std::end(kMethodNames), fields.method) ==
        std::end(kMethodNames)) {
        problems.odd("method " + Quoted(fields.method) +
                     " is not md5, sha1 or sha256 (such a token is signed with SHA-256)");
    }
    // An unknown method name selects SHA-256, so 44 characters are expected for it.
    const std::size_t expected = SignatureLength(SignMethodFor(fields.method));
    if (fields.sign.size() != expected) {
        problems.odd("sign has " + std::to_string(fields.sign.size()) + " characters; method " +
                     Quoted(fields.method) + " makes signatures of " + std::to_string(expected));
    } else if (!IsStrictBase64(fields.sign.data(), fields.sign.size())) {
        problems.odd("sign is not Base64 text");
    }
    // The type is inferred from the path because a token does not carry it. A products path with
    // version 2020-05-29 is odd, as that type takes 2018-10-31.
    const std::optional<AppType> type = AppTypeOfResource(fields.res);
    if (!type) {
        problems.odd("res " + Quoted(fields.res) +
                     " has none of the shapes products/…/devices/…, userid/… and "
                     "projectid/…/groupid/…");
    } else if (fields.version != VersionForAppType(*type)) {
        problems.odd("version " + Quoted(fields.version) + " does not fit res " +
                     Quoted(fields.res) + ", which takes version " + VersionForAppType(*type));
    }
}

}  // namespace

// Computed afresh on each call, so ParseToken can use it as a gate between stages. An empty list
// counts as readable.
bool ParsedToken::readable() const {
    return std::none_of(problems.begin(), problems.end(),
                        [](const TokenProblem& p) { return p.fatal; });
}

// The view must not refer to plain, which is cleared first. On failure plain keeps what was
// decoded before the broken escape. A "+" stays a plus sign and does not become a space.
bool UnescapeTokenField(std::string_view escaped, std::string& plain) {
    plain.clear();
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '%') {
            plain += escaped[i];
            continue;
        }
        // The bounds are tested before each digit is read, so a text ending in "%" or "%2" yields
        // -1 and fails.
        const int high = i + 1 < escaped.size() ? HexValue(escaped[i + 1]) : -1;
        const int low = i + 2 < escaped.size() ? HexValue(escaped[i + 2]) : -1;
        if (high < 0 || low < 0) {
            return false;
        }
        plain += static_cast<char>(high * 16 + low);
        // Together with the loop's own step this passes the whole escape, and the decoded byte is
        // not examined again: "%252F" becomes "%2F", not "/".
        i += 2;
    }
    return true;
}

ParsedToken ParseToken(std::string_view text) {
    ParsedToken parsed;
    ProblemList problems(parsed.problems);
    if (text.empty()) {
        problems.fatal("the token is empty");
        return parsed;
    }
    if (const auto bad = FirstNonUtf8(text)) {
        problems.fatal("the token is not UTF-8 text: byte " + std::to_string(*bad + 1) +
                       " does not fit");
        return parsed;
    }

    // The views point into the caller's text; the values are copied into strings before the
    // function returns.
    std::array<std::optional<std::string_view>, kFieldNames.size()> values;
    std::vector<std::size_t> order;
    std::size_t start = 0;
    // The end is clamped to the text size, so after the last part start is size + 1 and the loop
    // stops. A trailing "&" leaves start equal to the size, which gives one more, empty part that
    // is reported as fatal.
    for (std::size_t part = 1; start <= text.size(); ++part) {
        const std::size_t end = std::min(text.find('&', start), text.size());
        const std::string_view item = text.substr(start, end - start);
        start = end + 1;
        // Just the first "=" separates name and value, so unescaped padding in "sign=ab==" stays
        // in the value.
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            problems.fatal("part " + std::to_string(part) + " " + Quoted(item) +
                           " is not a field: it has no \"=\"");
            continue;
        }
        const std::string_view name = item.substr(0, equals);
        const auto known = std::find(kFieldNames.begin(), kFieldNames.end(), name);
        if (known == kFieldNames.end()) {
            problems.odd("field " + Quoted(name) + " is not one of version, res, et, method, sign");
            continue;
        }
        const auto index = static_cast<std::size_t>(known - kFieldNames.begin());
        if (values[index]) {
            problems.fatal("field " + std::string(name) + " appears more than once");
            continue;
        }
        values[index] = item.substr(equals + 1);
        order.push_back(index);
    }
    // The indices were stored in order of arrival: et before res gives 2, 1, which is not sorted.
    if (!std::is_sorted(order.begin(), order.end())) {
        problems.odd("the fields are out of order: tokens list version, res, et, method, sign");
    }
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
        if (!values[i]) {
            problems.fatal("field " + std::string(kFieldNames[i]) + " is missing");
        }
    }
    // Missing fields are fatal, so beyond this point all five optionals hold a value and may be
    // dereferenced.
    if (!parsed.readable()) {
        return parsed;
    }

    TokenFields& fields = parsed.fields;
    // The fixed indices follow the order of kFieldNames and must change with it. Just res and sign
    // are unescaped, the two fields BuildToken escapes.
    fields.version = std::string(*values[0]);
    fields.et = std::string(*values[2]);
    fields.method = std::string(*values[3]);
    if (!UnescapeTokenField(*values[1], fields.res)) {
        problems.fatal("field res has a broken %-escape: \"%\" must be followed by two hex digits");
    }
    if (!UnescapeTokenField(*values[4], fields.sign)) {
        problems.fatal(
            "field sign has a broken %-escape: \"%\" must be followed by two hex digits");
    }
    if (parsed.readable()) {
        CheckValues(fields, problems);
    }
    return parsed;
}

// The key has to pass CheckKeyText first, as SignString requires. The fields must be in unescaped
// form, since that is what was signed.
bool SignatureMatches(const TokenFields& fields, std::string_view key) {
    const std::string expected = SignString(
        key, fields.method, StringToSign(fields.et, fields.method, fields.res, fields.version));
    // The loop below indexes both strings by the expected length, so the sizes must agree first.
    if (expected.size() != fields.sign.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Differences are collected instead of returning at the first one, so the number of steps
        // does not reveal where a mismatch lies.
        difference |= static_cast<unsigned char>(expected[i] ^ fields.sign[i]);
    }
    return difference == 0;
}

}  // namespace miravel
