// Token text parsing: splitting, unescaping and the checks that tell a token of this system.
#include "miraveltoken/token_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>

#include "layout.h"
#include "miraveltoken/base64.h"
#include "miraveltoken/expiry.h"
#include "request_checks.h"
#include "signing.h"
#include "string_sink.h"
#include "text.h"
#include "wipe.h"

namespace miraveltoken {
namespace {

// Takes both letter cases, unlike the upper-case-only reading in verify.cpp, so an escape in small
// letters still decodes here and is judged later by comparing spellings. -1 marks any other
// character.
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

// Where a token first differs from the text this system writes for the same fields, and how:
// an escape in small letters, a character left unescaped or escaped needlessly, or et with
// leading zeros.
Problem WrittenOtherwise(std::string_view text, std::string_view canonical) {
    // Ends as the length of the common start. When one text is a prefix of the other, at is the
    // shorter one's size, and piece() below then gives an empty view for it.
    std::size_t at = 0;
    while (at < text.size() && at < canonical.size() && text[at] == canonical[at]) {
        ++at;
    }
    // A difference inside an escape is shown from its "%".
    for (std::size_t back = 1; back <= 2 && at >= back; ++back) {
        // With "%3d" against "%3D" the texts part at the "d", two past the "%", so back = 2 moves
        // at onto the "%". Both texts agree before at, so the step back lands on the same "%" in
        // each.
        if (text[at - back] == '%') {
            at -= back;
            break;
        }
    }
    const std::size_t fieldStart =
        text.rfind('&', at) == std::string_view::npos ? 0 : text.rfind('&', at) + 1;
    const std::string_view name = text.substr(fieldStart, text.find('=', fieldStart) - fieldStart);
    const auto field = std::find_if(std::begin(kTokenFields), std::end(kTokenFields),
                                    [name](Field f) { return NameOf(f) == name; });
    // One written unit at i: a whole escape of three characters, or a single character. Past the
    // end it is empty.
    const auto piece = [](std::string_view in, std::size_t i) {
        return i >= in.size() ? std::string_view() : in.substr(i, in[i] == '%' ? 3 : 1);
    };
    Problem problem;
    problem.field = field != std::end(kTokenFields) ? *field : Field::None;
    // et is laid out again from its number, so "060" comes back as "60". The span covers the whole
    // value rather than the first differing digit.
    if (problem.field == Field::Expiry) {
        const std::size_t value = fieldStart + name.size() + 1;
        problem.code = ProblemCode::EtLeadingZeros;
        problem.offset = static_cast<std::uint32_t>(value);
        // The "&" is there to find: this runs only when no problem was added, so all fields are
        // present and in order, and method follows et.
        problem.length = static_cast<std::uint32_t>(text.find('&', value) - value);
        return problem;
    }
    const std::string_view have = piece(text, at);
    const std::string_view want = piece(canonical, at);
    problem.offset = static_cast<std::uint32_t>(at);
    problem.length = static_cast<std::uint32_t>(have.size());
    // Against "%3D", a "%3d" is an escape in small letters and a bare "=" is not escaped. A "%41"
    // against "A" is a needless escape. Two single characters, or a text that has ended, fall to
    // the last case.
    problem.code = have.size() == 3 && want.size() == 3 ? ProblemCode::EscapeInSmallLetters
                   : want.size() == 3                   ? ProblemCode::NotEscaped
                   : have.size() == 3                   ? ProblemCode::NeedlessEscape
                                                        : ProblemCode::WrittenOtherwise;
    return problem;
}

// Whether the fields of canonical, a token the engine wrote, decode to the fields read.
bool SameValues(std::string_view canonical, const TokenFields& fields) {
    // Must list the fields in the order of kTokenFields, the order in which the token is written.
    // The assert below checks only their count.
    const std::string* read[] = {&fields.version, &fields.res, &fields.et, &fields.method,
                                 &fields.sign};
    static_assert(std::size(read) == std::size(kTokenFields));
    std::string plain;
    std::size_t start = 0;
    for (const std::string* value : read) {
        // The last field has no "&" after it, so find gives npos and min turns that into the end
        // of the text.
        const std::size_t end = std::min(canonical.find('&', start), canonical.size());
        const std::string_view item = canonical.substr(start, end - start);
        start = end + 1;
        if (!UnescapeTokenField(item.substr(item.find('=') + 1), plain) || plain != *value) {
            return false;
        }
    }
    return true;
}

// The request that the fields describe, with the identifiers exactly as res holds them.
std::optional<Request> RequestAsWritten(const TokenFields& fields) noexcept {
    // An empty result means that et, the method or res did not parse, or that the version is not
    // the one belonging to the type of res. The request's key is left unset.
    const std::optional<std::uint32_t> et = ParseExpirySeconds(fields.et);
    const std::optional<Method> method = MethodFromName(fields.method);
    const std::optional<ResourcePath> resource = ReadResource(fields.res);
    if (!et || !method || !resource || InfoOf(resource->type).version != fields.version) {
        return std::nullopt;
    }
    Request request;
    request.type = resource->type;
    request.method = *method;
    request.et = *et;
    const AppTypeInfo& info = InfoOf(resource->type);
    // The identifiers are views into fields.res, not copies, so fields must stay alive and
    // unchanged while the request is used. CheckValues also relies on this to work out an
    // identifier's offset within res.
    request.*detail::IdentifierMember(info.first) = resource->first;
    if (info.second != Field::None) {
        request.*detail::IdentifierMember(info.second) = resource->second;
    }
    return request;
}

// Puts the given signature in as it stands and signs nothing, so no key is needed. The result
// shows how the token would be spelled, not whether its signature is right.
std::string CanonicalText(const Request& request, std::string_view sign) {
    std::string text;
    detail::StringSink sink(text);
    detail::PutToken(request, sign, sink);
    return text;
}

// Adds problems to a token's reading, keeping the first few and counting the rest.
class ProblemList {
  public:
    explicit ProblemList(ParsedToken& parsed) : parsed_(parsed) {}

    // A span must be a view into the text given to setText, since its offset is the distance
    // between the two pointers; a view into a decoded field would give a meaningless one. An empty
    // span leaves offset and length at their defaults.
    void add(ProblemCode code, Field field, std::string_view span = {}, std::uint32_t number = 0,
             std::uint32_t expected = 0) {
        // Set before the cap is looked at, so a problem that is only counted still stops the
        // reading.
        parsed_.unreadable = parsed_.unreadable || InfoOf(code).unreadable;
        // With ten problems, eight are listed and moreProblems ends at 2.
        if (parsed_.problems.size() >= kListed) {
            ++parsed_.moreProblems;
            return;
        }
        Problem problem;
        problem.code = code;
        problem.field = field;
        if (!span.empty()) {
            problem.offset = static_cast<std::uint32_t>(span.data() - text_.data());
            problem.length = static_cast<std::uint32_t>(span.size());
        }
        problem.number = number;
        problem.expected = expected;
        parsed_.problems.push_back(problem);
    }
    // Rebuilds the span from the offset, so the problem must have been made against the same text.
    // Its number and expected are not carried over.
    void add(const Problem& problem) {
        add(problem.code, problem.field, text_.substr(problem.offset, problem.length));
    }
    // A note leaves empty() and anyUnreadable() as they were, so it does not count against the
    // token.
    void note(const Problem& problem) { parsed_.notes.push_back(problem); }
    void setText(std::string_view text) { text_ = text; }
    bool empty() const { return parsed_.problems.empty() && parsed_.moreProblems == 0; }
    bool anyUnreadable() const { return parsed_.unreadable; }

  private:
    static constexpr std::size_t kListed = 8;
    // Problems go straight into the caller's reading, which must outlive this list.
    ParsedToken& parsed_;
    std::string_view text_;
};

// The field values as they stand in the text, escaped.
using FieldValues = std::array<std::string_view, std::size(kTokenFields)>;

// The checks of field values that only make sense once every field was read.
void CheckValues(std::string_view text, const TokenFields& fields, const FieldValues& values,
                 ProblemList& problems) {
    // These are the escaped pieces of the text, used only for spans; the decisions are made on the
    // decoded fields.
    const std::string_view version = values[0], res = values[1], et = values[2], method = values[3];
    if (!ParseExpirySeconds(fields.et)) {
        problems.add(ProblemCode::NotSeconds, Field::Expiry, et);
        return;
    }
    const auto knownVersion =
        std::find_if(std::begin(kAppTypes), std::end(kAppTypes),
                     [&](const AppTypeInfo& info) { return info.version == fields.version; });
    if (knownVersion == std::end(kAppTypes)) {
        problems.add(ProblemCode::UnknownVersion, Field::Version, version);
    }
    const std::optional<Method> signMethod = MethodFromName(fields.method);
    if (!signMethod) {
        // The length to expect depends on the method, so the signature is looked at only when the
        // method is known. Its problems carry no span, only the length found and the length
        // expected.
        problems.add(ProblemCode::UnknownMethod, Field::Method, method);
    } else if (const std::size_t expected = InfoOf(*signMethod).signatureLength;
               fields.sign.size() != expected) {
        problems.add(ProblemCode::SignatureLength, Field::Signature, {},
                     static_cast<std::uint32_t>(fields.sign.size()),
                     static_cast<std::uint32_t>(expected));
    } else if (!IsCanonicalBase64(fields.sign)) {
        problems.add(ProblemCode::SignatureNotBase64, Field::Signature);
    }
    const std::optional<AppType> type = AppTypeOfResource(fields.res);
    if (!type) {
        problems.add(ProblemCode::UnknownResource, Field::Resource, res);
        return;
    }
    if (fields.version != InfoOf(*type).version) {
        problems.add(ProblemCode::VersionMismatch, Field::Version, version);
    }
    const std::optional<Request> request = RequestAsWritten(fields);
    // Nothing goes unreported here: et and res have parsed by now, so what is left is an unknown
    // method or a version that does not fit, and both were added above.
    if (!request) {
        return;
    }
    // The engine trims what it signs, so white space at either end of an identifier is never
    // in a token it writes.
    const AppTypeInfo& info = InfoOf(request->type);
    // An identifier's place is known in the decoded res, while a problem's span must lie in the
    // escaped text, so the offset is carried over by EscapedSpan.
    const auto spanOf = [&](Field field) {
        const std::string_view identifier = IdentifierOf(*request, field);
        return EscapedSpan(res, static_cast<std::size_t>(identifier.data() - fields.res.data()),
                           identifier.size());
    };
    for (const Field field : {info.first, info.second}) {
        const std::string_view identifier = IdentifierOf(*request, field);
        if (field != Field::None && TrimText(identifier).size() != identifier.size()) {
            problems.add(ProblemCode::IdentifierWhiteSpace, field, spanOf(field));
        }
    }
    // At most one of these is reported: an identifier's refusal, else the length's, else a
    // difference in spelling. The spelling is compared only when nothing else is wrong, as any
    // earlier problem could itself make the texts differ.
    if (const Refusal refusal = detail::CheckIdentifiers(*request); !refusal.ok()) {
        problems.add(ProblemOf(refusal).code, refusal.field, spanOf(refusal.field));
    } else if (const Refusal length = detail::CheckStringToSignLength(*request); !length.ok()) {
        problems.add(ProblemOf(length).code, length.field, spanOf(length.field));
    } else if (problems.empty()) {
        if (const std::string canonical = CanonicalText(*request, fields.sign); canonical != text) {
            const Problem written = WrittenOtherwise(text, canonical);
            // "%3d" for "%3D" decodes to the same value and is only noted. An et of "060" against
            // "60" differs as decoded text too, so it becomes a problem.
            if (SameValues(canonical, fields)) {
                problems.note(written);
            } else {
                problems.add(written);
            }
        }
    }
}

}  // namespace

// Gives false at the first "%" without two hex digits after it, with plain holding what was
// decoded before it. A "+" stays a "+" and is not read as a space. escaped must not be a view of
// plain, which is cleared first.
bool UnescapeTokenField(std::string_view escaped, std::string& plain) {
    plain.clear();
    // Runs without a "%" go whole, as most names have none: a key store reads millions.
    for (std::size_t i = 0;;) {
        const std::size_t percent = escaped.find('%', i);
        const std::size_t runEnd = percent == std::string_view::npos ? escaped.size() : percent;
        plain.append(escaped.data() + i, runEnd - i);
        if (runEnd == escaped.size()) {
            return true;
        }
        // The bounds are checked for each digit, so a text ending in "%" or "%4" gives -1 instead
        // of reading past the end.
        const int high = percent + 1 < escaped.size() ? HexValue(escaped[percent + 1]) : -1;
        const int low = percent + 2 < escaped.size() ? HexValue(escaped[percent + 2]) : -1;
        if (high < 0 || low < 0) {
            return false;
        }
        // "%2F" gives 2 * 16 + 15 = 47, which is "/".
        plain += static_cast<char>(high * 16 + low);
        i = percent + 3;
    }
}

namespace {

// Works in stages, from the whole text to its fields, their escapes and their values. The checks
// on the whole text each return at once with a single problem, since splitting such a text would
// only add problems that follow from it.
void ReadToken(std::string_view text, TokenFields& fields, ProblemList& problems) {
    // Has to come before any add, which measures offsets from this text.
    problems.setText(text);
    // Also guards the front() and back() calls below, which need at least one character.
    if (text.empty()) {
        problems.add(ProblemCode::EmptyToken, Field::None);
        return;
    }
    if (const auto bad = detail::FirstNonUtf8(text)) {
        problems.add(ProblemCode::TokenNotUtf8, Field::None, text.substr(*bad, 1));
        return;
    }

    // What a paste brings along: quote marks around the token, or a label before it.
    if (text.front() == '"' || text.front() == '\'' || text.back() == '"' || text.back() == '\'') {
        problems.add(ProblemCode::TokenInQuotes, Field::None);
        return;
    }
    // A label ends before the first field; fields before version hold an "&" after them.
    const std::string kStart = std::string(NameOf(Field::Version)) + "=";
    // In "token: version=..." the name is found at 7 with no "&" before it, so the first seven
    // characters are a label. In "res=...&version=..." there is an "&", so the text goes on to the
    // check of the order.
    if (const std::size_t start = text.find(kStart);
        start != 0 && start != std::string_view::npos &&
        text.substr(0, start).find('&') == std::string_view::npos) {
        problems.add(ProblemCode::TextBeforeToken, Field::None, text.substr(0, start));
        return;
    }

    // Nothing in a token but its first field holds "version=": res and sign escape "=".
    const std::size_t first = text.find(kStart);
    if (const std::size_t second =
            first == std::string_view::npos ? first : text.find(kStart, first + 1);
        second != std::string_view::npos) {
        problems.add(ProblemCode::TwoTokens, Field::None, text.substr(second));
        return;
    }

    FieldValues values;
    std::array<bool, std::size(kTokenFields)> seen = {};
    std::vector<std::size_t> order;
    std::size_t start = 0;
    // Runs while start <= size, so that a closing "&" yields one more, empty item, reported as not
    // a field. That item has no span, and its part number, counted from 1, is what locates it.
    // After the last item start is size + 1, which ends the loop.
    for (std::uint32_t part = 1; start <= text.size(); ++part) {
        const std::size_t end = std::min(text.find('&', start), text.size());
        const std::string_view item = text.substr(start, end - start);
        start = end + 1;
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            problems.add(ProblemCode::NotAField, Field::None, item, part);
            continue;
        }
        const std::string_view name = item.substr(0, equals);
        const auto known = std::find_if(std::begin(kTokenFields), std::end(kTokenFields),
                                        [name](Field field) { return NameOf(field) == name; });
        if (known == std::end(kTokenFields)) {
            problems.add(ProblemCode::UnknownField, Field::None, name);
            continue;
        }
        const auto index = static_cast<std::size_t>(known - std::begin(kTokenFields));
        // The first value of a repeated field is the one kept; later ones are reported and stay
        // out of the order check.
        if (seen[index]) {
            problems.add(ProblemCode::RepeatedField, *known, item);
            continue;
        }
        seen[index] = true;
        values[index] = item.substr(equals + 1);
        order.push_back(index);
    }
    // Fields read as res, version, et give 1, 0, 2, which is not sorted. Missing fields leave gaps
    // but do not break the order.
    if (!std::is_sorted(order.begin(), order.end())) {
        problems.add(ProblemCode::FieldsOutOfOrder, Field::None);
    }
    for (std::size_t i = 0; i < std::size(kTokenFields); ++i) {
        if (!seen[i]) {
            problems.add(ProblemCode::MissingField, kTokenFields[i]);
        }
    }
    if (problems.anyUnreadable()) {
        return;
    }

    // Indexes 1 and 4 are res and the signature. Form decoders read a "+" as a space, so a bare
    // one is reported, once for each field at its first place, even though unescaping keeps it.
    for (const std::size_t escaped : {std::size_t{1}, std::size_t{4}}) {
        if (const std::size_t plus = values[escaped].find('+'); plus != std::string_view::npos) {
            problems.add(ProblemCode::PlusInField, kTokenFields[escaped],
                         values[escaped].substr(plus, 1));
        }
    }
    // Every field is read decoded, as URL encoders may escape any byte; the signature's text is
    // never quoted.
    std::string* decoded[] = {&fields.version, &fields.res, &fields.et, &fields.method,
                              &fields.sign};
    // Only the count is checked: decoded must also follow the order of kTokenFields, as values
    // does.
    static_assert(std::size(decoded) == std::size(kTokenFields));
    for (std::size_t i = 0; i < std::size(kTokenFields); ++i) {
        // The loop carries on after a broken escape so that each such field is reported.
        if (!UnescapeTokenField(values[i], *decoded[i])) {
            problems.add(ProblemCode::BrokenEscape, kTokenFields[i],
                         kTokenFields[i] == Field::Signature ? std::string_view() : values[i]);
        }
    }
    if (!problems.anyUnreadable()) {
        CheckValues(text, fields, values, problems);
    }
}

}  // namespace

// Gives back a reading even for a text that is no token, and then fields may be empty or partly
// filled, so the problems must be looked at before the fields are used.
ParsedToken ParseToken(std::string_view text) {
    ParsedToken parsed;
    ProblemList problems(parsed);
    ReadToken(text, parsed.fields, problems);
    return parsed;
}

std::string_view EscapedSpan(std::string_view escaped, std::size_t offset,
                             std::size_t length) noexcept {
    // plain counts decoded bytes while i walks the escaped text. For "a%2Fb" with offset 1 and
    // length 2, begin is set to 1, i goes to 4 and then 5, and the span is "%2Fb".
    std::size_t plain = 0;
    std::size_t begin = escaped.size();
    std::size_t i = 0;
    for (; i < escaped.size() && plain < offset + length; ++plain) {
        if (plain == offset) {
            begin = i;
        }
        // Any "%" counts as a whole escape without a look at its digits, so this is meant for text
        // that unescapes.
        i += escaped[i] == '%' ? 3 : 1;
    }
    // begin stays at the end when the offset is never reached or the length is zero, and the
    // result is then an empty view.
    return begin < escaped.size() ? escaped.substr(begin, std::min(i, escaped.size()) - begin)
                                  : std::string_view();
}

// Tries the types in table order and takes the first whose head and shape both fit. The path's
// parts are views into res, and an identifier can come out empty, as only the shape is tested
// here.
std::optional<ResourcePath> ReadResource(std::string_view res, ResourceShapes shapes) noexcept {
    for (const AppTypeInfo& info : kAppTypes) {
        if (res.substr(0, info.head.size()) != info.head) {
            continue;
        }
        const std::string_view rest = res.substr(info.head.size());
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) {
            if (info.second == Field::None) {
                return ResourcePath{info.type, rest, {}, false};
            }
            // A res that stops after the first identifier is taken for this type only when the
            // caller asks for that shape; otherwise the search goes on with the next type.
            if (info.type == AppType::MqttPassword && shapes == ResourceShapes::WithWholeProduct) {
                return ResourcePath{info.type, rest, {}, true};
            }
            continue;
        }
        // With a head "h/" and a middle "/m/", "h/a/m/b" leaves "a/m/b", whose first slash is at 1
        // where the middle starts, so the identifiers are "a" and "b". A further slash in the
        // second one rules the type out.
        if (info.second != Field::None && rest.substr(slash, info.middle.size()) == info.middle) {
            const std::string_view second = rest.substr(slash + info.middle.size());
            if (second.find('/') == std::string_view::npos) {
                return ResourcePath{info.type, rest.substr(0, slash), second, false};
            }
        }
    }
    return std::nullopt;
}

// The parts are views of the request's own identifiers and last no longer than what those point
// to.
ResourcePath ResourcePathOf(const Request& request) noexcept {
    const AppTypeInfo& info = InfoOf(request.type);
    return {request.type, IdentifierOf(request, info.first), IdentifierOf(request, info.second),
            false};
}

// The way back from ReadResource, as plain text: nothing is escaped or checked. A path for a whole
// product ends after its first identifier.
std::string ResourceText(const ResourcePath& path) {
    const AppTypeInfo& info = InfoOf(path.type);
    std::string text(info.head);
    text += path.first;
    if (info.second != Field::None && !path.wholeProduct) {
        text.append(info.middle).append(path.second);
    }
    return text;
}

std::optional<AppType> AppTypeOfResource(std::string_view res) noexcept {
    const std::optional<ResourcePath> resource = ReadResource(res);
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
        // Signing trims the identifiers, so one with white space at its ends would be signed as a
        // different text from the one in the token. Such fields give no request at all.
        if (TrimText(identifier).size() != identifier.size()) {
            return std::nullopt;
        }
    }
    return request;
}

namespace {

// A refusal to sign leaves nothing to compare with, so it is kept apart from a signature that was
// compared and differs.
SignatureCheck Compare(const Refusal& signing, const Signature& expected, std::string_view sign) {
    if (!signing.ok()) {
        return SignatureCheck::CannotCheck;
    }
    return detail::SameSignature(expected, sign) ? SignatureCheck::Matches
                                                 : SignatureCheck::DoesNotMatch;
}

}  // namespace

// Signs the decoded fields again with the key and compares the results. Expiry is not looked at,
// so an expired token can still match. A key text that Sign refuses gives CannotCheck, not
// DoesNotMatch.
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

// As with the key text, but the request's key stays unset and the prepared key is handed to Sign
// beside it.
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

// The loop has no early exit, so the time taken does not tell how many leading characters were
// right. Only a different length returns at once.
bool SameSignature(const Signature& expected, std::string_view sign) noexcept {
    if (expected.length != sign.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.length; ++i) {
        // Equal characters give 0, while "A" against "B" gives 3. A bit once set is never cleared
        // by the or, so the result is 0 only if every pair was equal.
        difference |= static_cast<unsigned char>(expected.text[i] ^ sign[i]);
    }
    return difference == 0;
}

}  // namespace detail
}  // namespace miraveltoken
