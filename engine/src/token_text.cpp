// Token text parsing: splitting, unescaping and the checks that tell a token of this system.
#include "miraveltoken/token_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "miraveltoken/base64.h"
#include "miraveltoken/expiry.h"
#include "string_sink.h"
#include "text.h"
#include "token_core.h"
#include "wipe.h"

namespace miraveltoken {
namespace {

constexpr std::array<std::string_view, 5> kFieldNames = {"version", "res", "et", "method", "sign"};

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

// res split into its type and identifiers, which hold no "/".
struct Resource {
    AppType type;
    std::string_view first;
    std::string_view second;
};

std::optional<Resource> ReadResource(std::string_view res) {
    for (const AppTypeInfo& info : kAppTypes) {
        if (res.substr(0, info.head.size()) != info.head) {
            continue;
        }
        const std::string_view rest = res.substr(info.head.size());
        const std::size_t slash = rest.find('/');
        if (info.second == Field::None) {
            if (slash == std::string_view::npos) {
                return Resource{info.type, rest, {}};
            }
            continue;
        }
        if (slash != std::string_view::npos &&
            rest.substr(slash, info.middle.size()) == info.middle) {
            const std::string_view second = rest.substr(slash + info.middle.size());
            if (second.find('/') == std::string_view::npos) {
                return Resource{info.type, rest.substr(0, slash), second};
            }
        }
    }
    return std::nullopt;
}

// Where a token first differs from the text this system writes for the same fields, and how:
// an escape in small letters, a character left unescaped or escaped needlessly, or et with
// leading zeros.
std::string WrittenOtherwise(std::string_view text, std::string_view canonical) {
    std::size_t at = 0;
    while (at < text.size() && at < canonical.size() && text[at] == canonical[at]) {
        ++at;
    }
    // A difference inside an escape is shown from its "%".
    for (std::size_t back = 1; back <= 2 && at >= back; ++back) {
        if (text[at - back] == '%') {
            at -= back;
            break;
        }
    }
    const std::size_t fieldStart =
        text.rfind('&', at) == std::string_view::npos ? 0 : text.rfind('&', at) + 1;
    const std::string_view field = text.substr(fieldStart, text.find('=', fieldStart) - fieldStart);
    const auto piece = [](std::string_view in, std::size_t i) {
        return i >= in.size() ? std::string_view() : in.substr(i, in[i] == '%' ? 3 : 1);
    };
    const std::string_view have = piece(text, at);
    const std::string_view want = piece(canonical, at);
    const std::string where =
        std::string(field) + ": " + QuoteForMessage(have) + " at byte " + std::to_string(at + 1);
    if (field == kFieldNames[2]) {
        const std::size_t value = fieldStart + field.size() + 1;
        const auto valueIn = [value](std::string_view in) {
            return in.substr(value, in.find('&', value) - value);
        };
        return "et: " + QuoteForMessage(valueIn(text)) + " has leading zeros: tokens write " +
               QuoteForMessage(valueIn(canonical));
    }
    if (have.size() == 3 && want.size() == 3) {
        return where + " is an escape in small letters: tokens write " + QuoteForMessage(want);
    }
    if (want.size() == 3) {
        return where + " is not escaped: tokens write it as " + QuoteForMessage(want);
    }
    if (have.size() == 3) {
        return where + " is an escape of " + QuoteForMessage(want) +
               ", which tokens write as it is";
    }
    return where + " differs from what tokens hold there: " + QuoteForMessage(want);
}

// The request that the fields describe, with the identifiers exactly as res holds them.
std::optional<Request> RequestAsWritten(const TokenFields& fields) noexcept {
    const std::optional<std::uint32_t> et = ParseExpirySeconds(fields.et);
    const std::optional<Method> method = MethodFromName(fields.method);
    const std::optional<Resource> resource = ReadResource(fields.res);
    if (!et || !method || !resource || InfoOf(resource->type).version != fields.version) {
        return std::nullopt;
    }
    Request request;
    request.type = resource->type;
    request.method = *method;
    request.et = *et;
    const AppTypeInfo& info = InfoOf(resource->type);
    request.*detail::IdentifierMember(info.first) = resource->first;
    if (info.second != Field::None) {
        request.*detail::IdentifierMember(info.second) = resource->second;
    }
    return request;
}

std::string CanonicalText(const Request& request, std::string_view sign) {
    std::string text;
    detail::StringSink sink(text);
    detail::PutToken(request, sign, sink);
    return text;
}

// Keeps the first problems and counts the rest, so that a long run of junk makes a short report.
class ProblemList {
  public:
    explicit ProblemList(std::vector<TokenProblem>& problems) : problems_(problems) {}
    ~ProblemList() {
        if (omitted_ > 0) {
            problems_.push_back({omittedFatal_, "and " + std::to_string(omitted_) +
                                                    " more problems of the same kinds"});
        }
    }
    ProblemList(const ProblemList&) = delete;
    ProblemList& operator=(const ProblemList&) = delete;

    void fatal(std::string message) { add(true, std::move(message)); }
    void odd(std::string message) { add(false, std::move(message)); }
    bool empty() const { return problems_.empty() && omitted_ == 0; }
    bool anyFatal() const {
        return omittedFatal_ || std::any_of(problems_.begin(), problems_.end(),
                                            [](const TokenProblem& p) { return p.fatal; });
    }

  private:
    static constexpr std::size_t kListed = 8;
    void add(bool isFatal, std::string message) {
        if (problems_.size() < kListed) {
            problems_.push_back({isFatal, std::move(message)});
        } else {
            ++omitted_;
            omittedFatal_ = omittedFatal_ || isFatal;
        }
    }
    std::vector<TokenProblem>& problems_;
    std::size_t omitted_ = 0;
    bool omittedFatal_ = false;
};

// The checks of field values that only make sense once every field was read.
void CheckValues(std::string_view text, const TokenFields& fields, ProblemList& problems) {
    const std::optional<std::uint32_t> et = ParseExpirySeconds(fields.et);
    if (!et) {
        problems.fatal("et " + QuoteForMessage(fields.et) +
                       " is not a number of seconds from 0 to 4294967295");
        return;
    }
    const auto knownVersion =
        std::find_if(std::begin(kAppTypes), std::end(kAppTypes),
                     [&](const AppTypeInfo& info) { return info.version == fields.version; });
    if (knownVersion == std::end(kAppTypes)) {
        problems.odd("version " + QuoteForMessage(fields.version) +
                     " is not one this system signs with");
    }
    const std::optional<Method> method = MethodFromName(fields.method);
    if (!method) {
        problems.odd("method " + QuoteForMessage(fields.method) + " is not md5, sha1 or sha256");
    } else if (const std::size_t expected = InfoOf(*method).signatureLength;
               fields.sign.size() != expected) {
        problems.odd("sign has " + std::to_string(fields.sign.size()) + " characters; method " +
                     fields.method + " makes signatures of " + std::to_string(expected));
    } else if (!IsCanonicalBase64(fields.sign)) {
        problems.odd("sign is not canonical Base64 text");
    }
    const std::optional<AppType> type = AppTypeOfResource(fields.res);
    if (!type) {
        problems.odd("res " + QuoteForMessage(fields.res) +
                     " has none of the shapes products/…/devices/…, userid/… and "
                     "projectid/…/groupid/…");
        return;
    }
    if (fields.version != InfoOf(*type).version) {
        problems.odd("version " + QuoteForMessage(fields.version) + " does not fit res " +
                     QuoteForMessage(fields.res) + ", which takes version " +
                     std::string(InfoOf(*type).version));
    }
    const std::optional<Request> request = RequestAsWritten(fields);
    if (!request) {
        return;
    }
    // The engine trims what it signs, so white space at either end of an identifier is never
    // in a token it writes.
    const AppTypeInfo& info = InfoOf(request->type);
    for (const Field field : {info.first, info.second}) {
        const std::string_view identifier = IdentifierOf(*request, field);
        if (field != Field::None && TrimText(identifier).size() != identifier.size()) {
            problems.odd("res: " + std::string(NameOf(field)) +
                         ": white space at an end, which this system trims before signing");
        }
    }
    if (const Refusal refusal = detail::CheckIdentifiers(*request); !refusal.ok()) {
        problems.odd("res: " + Describe(refusal));
    } else if (const Refusal length = detail::CheckStringToSignLength(*request); !length.ok()) {
        problems.odd("res: " + Describe(length));
    } else if (problems.empty()) {
        if (const std::string canonical = CanonicalText(*request, fields.sign); canonical != text) {
            problems.odd(WrittenOtherwise(text, canonical));
        }
    }
}

}  // namespace

std::string QuoteForMessage(std::string_view text) {
    // A message is for a person, not a copy of the input: long values are cut, between
    // characters rather than inside one.
    constexpr std::size_t kShown = 60;
    std::size_t cut = text.size();
    if (cut > kShown) {
        cut = kShown;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
            --cut;
        }
    }
    // Control characters are spelt out, so that a message stays on its one line.
    std::string quoted = "\"";
    for (const char c : text.substr(0, cut)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    quoted += cut < text.size() ? "…\" (" + std::to_string(text.size()) + " bytes)" : "\"";
    return quoted;
}

bool ParsedToken::readable() const {
    return std::none_of(problems.begin(), problems.end(),
                        [](const TokenProblem& p) { return p.fatal; });
}

bool UnescapeTokenField(std::string_view escaped, std::string& plain) {
    plain.clear();
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '%') {
            plain += escaped[i];
            continue;
        }
        const int high = i + 1 < escaped.size() ? HexValue(escaped[i + 1]) : -1;
        const int low = i + 2 < escaped.size() ? HexValue(escaped[i + 2]) : -1;
        if (high < 0 || low < 0) {
            return false;
        }
        plain += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

namespace {

void ReadToken(std::string_view text, TokenFields& fields, ProblemList& problems) {
    if (text.empty()) {
        problems.fatal("the token is empty");
        return;
    }
    if (const auto bad = detail::FirstNonUtf8(text)) {
        problems.fatal("the token is not UTF-8 text: byte " + std::to_string(*bad + 1) +
                       " does not fit");
        return;
    }

    // What a paste brings along: quote marks around the token, or a label before it.
    if (text.front() == '"' || text.front() == '\'' || text.back() == '"' || text.back() == '\'') {
        problems.fatal("the token is in quote marks, which are not part of it: remove them");
        return;
    }
    // A label ends before the first field; fields before version hold an "&" after them.
    constexpr std::string_view kStart = "version=";
    if (const std::size_t start = text.find(kStart);
        start != 0 && start != std::string_view::npos &&
        text.substr(0, start).find('&') == std::string_view::npos) {
        problems.fatal("the token starts at \"version=\"; remove what stands before it: " +
                       QuoteForMessage(text.substr(0, start)));
        return;
    }

    // Nothing in a token but its first field holds "version=": res and sign escape "=".
    const std::size_t first = text.find(kStart);
    if (const std::size_t second =
            first == std::string_view::npos ? first : text.find(kStart, first + 1);
        second != std::string_view::npos) {
        problems.fatal("two tokens were given (the second starts at byte " +
                       std::to_string(second + 1) + "): give one at a time");
        return;
    }

    std::array<std::optional<std::string_view>, kFieldNames.size()> values;
    std::vector<std::size_t> order;
    std::size_t start = 0;
    for (std::size_t part = 1; start <= text.size(); ++part) {
        const std::size_t end = std::min(text.find('&', start), text.size());
        const std::string_view item = text.substr(start, end - start);
        start = end + 1;
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            problems.fatal("part " + std::to_string(part) + " " + QuoteForMessage(item) +
                           " is not a field: it has no \"=\"");
            continue;
        }
        const std::string_view name = item.substr(0, equals);
        const auto known = std::find(kFieldNames.begin(), kFieldNames.end(), name);
        if (known == kFieldNames.end()) {
            problems.odd("field " + QuoteForMessage(name) +
                         " is not one of version, res, et, method, sign");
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
    if (!std::is_sorted(order.begin(), order.end())) {
        problems.odd("the fields are out of order: tokens list version, res, et, method, sign");
    }
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
        if (!values[i]) {
            problems.fatal("field " + std::string(kFieldNames[i]) + " is missing");
        }
    }
    if (problems.anyFatal()) {
        return;
    }

    for (const std::size_t escaped : {std::size_t{1}, std::size_t{4}}) {
        if (values[escaped]->find('+') != std::string_view::npos) {
            problems.odd("field " + std::string(kFieldNames[escaped]) +
                         " holds a \"+\", which tokens always escape (as %2B; a space as %20): a "
                         "\"+\" for a space comes from form encoding, not from a token's writer");
        }
    }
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
    if (!problems.anyFatal()) {
        CheckValues(text, fields, problems);
    }
}

}  // namespace

ParsedToken ParseToken(std::string_view text) {
    ParsedToken parsed;
    {
        ProblemList problems(parsed.problems);  // adds its count of omitted problems at the end
        ReadToken(text, parsed.fields, problems);
    }
    return parsed;
}

std::optional<AppType> AppTypeOfResource(std::string_view res) noexcept {
    const std::optional<Resource> resource = ReadResource(res);
    return resource ? std::optional<AppType>(resource->type) : std::nullopt;
}

std::optional<Request> RequestOf(const TokenFields& fields) noexcept {
    const std::optional<Request> request = RequestAsWritten(fields);
    if (!request) {
        return std::nullopt;
    }
    const AppTypeInfo& info = InfoOf(request->type);
    for (const Field field : {info.first, info.second}) {
        const std::string_view identifier = IdentifierOf(*request, field);
        if (TrimText(identifier).size() != identifier.size()) {
            return std::nullopt;
        }
    }
    return request;
}

namespace {

SignatureCheck Compare(const Refusal& signing, const Signature& expected, std::string_view sign) {
    if (!signing.ok()) {
        return SignatureCheck::CannotCheck;
    }
    return detail::SameSignature(expected, sign) ? SignatureCheck::Matches
                                                 : SignatureCheck::DoesNotMatch;
}

}  // namespace

SignatureCheck CheckSignature(const TokenFields& fields, std::string_view key) {
    std::optional<Request> request = RequestOf(fields);
    if (!request) {
        return SignatureCheck::CannotCheck;
    }
    request->key = key;
    Signature expected;
    const Refusal signing = Sign(*request, expected);
    return Compare(signing, expected, fields.sign);
}

SignatureCheck CheckSignature(const TokenFields& fields, const PreparedKey& key) {
    const std::optional<Request> request = RequestOf(fields);
    if (!request) {
        return SignatureCheck::CannotCheck;
    }
    Signature expected;
    const Refusal signing = Sign(*request, key, expected);
    return Compare(signing, expected, fields.sign);
}

namespace detail {

bool SameSignature(const Signature& expected, std::string_view sign) noexcept {
    if (expected.length != sign.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.length; ++i) {
        difference |= static_cast<unsigned char>(expected.text[i] ^ sign[i]);
    }
    return difference == 0;
}

}  // namespace detail
}  // namespace miraveltoken
