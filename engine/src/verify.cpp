// The verifier: reader, policy, key, signature and expiry, in that order.
#include "miraveltoken/verify.h"

#include <algorithm>
#include <iterator>

#include "layout.h"
#include "miraveltoken/base64.h"
#include "miraveltoken/expiry.h"
#include "request_checks.h"
#include "signing.h"
#include "text.h"

namespace miraveltoken {

namespace {

// The verdicts' codes in the problem table, in the enum's order.
constexpr ProblemCode kVerdictProblems[] = {
    ProblemCode::Ok,        ProblemCode::Malformed,
    ProblemCode::WrongType, ProblemCode::MethodNotAllowed,
    ProblemCode::NoKey,     ProblemCode::SignatureMismatch,
    ProblemCode::Expired,
};
static_assert(std::size(kVerdictProblems) == static_cast<std::size_t>(Verdict::Expired) + 1);

constexpr std::string_view kAccepted = "accepted";

}  // namespace

std::optional<ProblemCode> CodeOf(Verdict verdict) noexcept {
    const auto index = static_cast<std::size_t>(verdict);
    if (index >= std::size(kVerdictProblems)) {
        return std::nullopt;
    }
    return kVerdictProblems[index];
}

std::string_view DescribeVerdict(Verdict verdict) noexcept {
    if (verdict == Verdict::Accepted) {
        return kAccepted;
    }
    const std::optional<ProblemCode> code = CodeOf(verdict);
    // Every verdict's text is its sentence after the empty subject.
    return code ? InfoOf(*code).text.substr(std::string_view("{subject}").size())
                : "unknown verdict";
}

std::string_view VerdictName(Verdict verdict) noexcept {
    if (verdict == Verdict::Accepted) {
        return kAccepted;
    }
    const std::optional<ProblemCode> code = CodeOf(verdict);
    return code ? InfoOf(*code).name : "unknown";
}

namespace {

// Takes "name=" and the value up to the next "&" (or the end, for the last field) off text.
bool TakeField(std::string_view& text, std::string_view name, bool last, std::string_view& value) {
    if (text.size() <= name.size() || text[name.size()] != '=') {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {  // names are short: no call to compare them
        if (text[i] != name[i]) {
            return false;
        }
    }
    text.remove_prefix(name.size() + 1);
    const std::size_t end = text.find('&');
    if (last ? end != std::string_view::npos : end == std::string_view::npos) {
        return false;
    }
    value = text.substr(0, end);
    text.remove_prefix(last ? text.size() : end + 1);
    return true;
}

// The value of an upper-case hex digit, or -1: the engine writes no other.
int UpperHexValue(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// Unescapes a field written exactly as the engine escapes it ("%" and two upper-case hex digits
// for each byte the token escapes, and every other byte as it is) into out, which holds capacity
// bytes and one more: the plain text's length, or nothing for a field written otherwise or
// longer.
std::optional<std::size_t> UnescapeCanonical(std::string_view escaped, char* out,
                                             std::size_t capacity) {
    std::size_t length = 0;
    while (length <= capacity) {
        // Copied as far as one byte past capacity, so that a longer run is seen to be longer.
        const std::size_t run =
            detail::CopyPlainRun(escaped.substr(0, capacity + 1 - length), out + length);
        length += run;
        escaped.remove_prefix(run);
        if (escaped.empty()) {
            return length <= capacity ? std::optional<std::size_t>(length) : std::nullopt;
        }
        if (run > 0 && !detail::IsEscapedInToken(escaped[0])) {
            continue;  // a lane of plain bytes, or a copy cut at capacity
        }
        const int high = escaped.size() > 1 ? UpperHexValue(escaped[1]) : -1;
        const int low = escaped.size() > 2 ? UpperHexValue(escaped[2]) : -1;
        const char byte = static_cast<char>(high * 16 + low);
        if (escaped[0] != '%' || high < 0 || low < 0 || !detail::IsEscapedInToken(byte) ||
            length >= capacity) {
            return std::nullopt;  // a byte the token escapes, left plain; or an escape otherwise
        }
        out[length++] = byte;
        escaped.remove_prefix(3);
    }
    return std::nullopt;
}

// Whether et, which RequestOf reads as decimal seconds within 32 bits, has no leading zero, as the
// engine writes it.
bool HasNoLeadingZero(std::string_view et) {
    return et.size() == 1 || (!et.empty() && et[0] != '0');
}

// Reads a token that is exactly as the engine writes it into the verification's fields and
// request, and lays out its string to sign, in one pass and without the reader's list of
// problems: the path of every valid token. Anything else returns false, and the full reader says
// what is wrong with it.
template <class Expect>
bool ReadCanonical(std::string_view text, Verification& result, detail::StringToSign& stringToSign,
                   Expect expect) {
    std::string_view version, res, et, method, sign;
    const auto& names = detail::kTokenFieldNames;  // in the order of the values taken
    if (!TakeField(text, names[0], false, version) || !TakeField(text, names[1], false, res) ||
        !TakeField(text, names[2], false, et) || !TakeField(text, names[3], false, method) ||
        !TakeField(text, names[4], true, sign)) {
        return false;
    }
    // A res whose plain text is longer than a string to sign holds is not the engine's either.
    char plainRes[kMaxStringToSignLength + 1];
    const std::optional<std::size_t> resLength =
        UnescapeCanonical(res, plainRes, kMaxStringToSignLength);
    const std::optional<Method> signMethod = MethodFromName(method);
    if (!resLength || !signMethod || !HasNoLeadingZero(et)) {
        return false;
    }
    TokenFields& fields = result.parsed.fields;
    fields.version = version;
    fields.res.assign(plainRes, *resLength);
    fields.et = et;
    fields.method = method;
    // The shape of res, its version and its identifiers, as the reader holds them.
    const std::optional<Request> request = RequestOf(fields);
    if (!request) {
        return false;
    }
    expect(*request);  // the scope's keys are fetched while the rest is read
    char plainSign[kMaxSignatureLength + 1];
    const std::optional<std::size_t> signLength =
        UnescapeCanonical(sign, plainSign, kMaxSignatureLength);
    if (!signLength || *signLength != InfoOf(*signMethod).signatureLength ||
        !IsCanonicalBase64(std::string_view(plainSign, *signLength))) {
        return false;
    }
    fields.sign.assign(plainSign, *signLength);
    if (!detail::CheckIdentifiers(*request).ok() || !stringToSign.layOut(*request)) {
        return false;
    }
    result.request = *request;
    return true;
}

// Signs a token's string to sign, as the reader took it from a well-formed token whose type,
// method, identifiers and length are the engine's, with key text: only the key text is checked,
// and that no identifier of the scope is its text, as Sign checks them.
Refusal SignScope(const Request& scope, std::string_view keyText,
                  const detail::StringToSign& stringToSign, Signature& signature) noexcept {
    Request keyed = scope;
    keyed.key = TrimText(keyText);
    if (const Refusal refusal = CheckKeyText(keyed.key); !refusal.ok()) {
        return refusal;
    }
    const AppTypeInfo& type = InfoOf(keyed.type);
    for (const Field field : {type.first, type.second}) {
        if (field != Field::None && IdentifierOf(keyed, field) == keyed.key) {
            return {detail::Status::IdentifierIsKey, field};
        }
    }
    detail::SignStringToSign(stringToSign.view(), keyed, signature);
    return {};
}

// A well-formed token refused: the verdict's code, on the field the verdict turns on.
void Refuse(std::string_view text, Verdict verdict, Field field, Verification& result) {
    result.verdict = verdict;
    result.problem.code = *CodeOf(verdict);
    result.problem.field = field;
    const std::string_view value = FieldValueOf(text, field);
    result.problem.offset = static_cast<std::uint32_t>(value.data() - text.data());
    result.problem.length = static_cast<std::uint32_t>(value.size());
}

// The verdicts in their order, with the key's part left to checkKeys(verification, string to
// sign): it gives NoKey, SignatureMismatch or Accepted for a well-formed token of a type and
// method the policy takes.
template <class CheckKeys, class Expect>
void VerifyWith(std::string_view text, std::int64_t now, const VerifyPolicy& policy,
                CheckKeys checkKeys, Expect expect, Verification& result) {
    // What a verification before left, cleared; the fields' storage kept.
    result.verdict = Verdict::Malformed;
    result.problem = {};
    result.parsed.problems.clear();
    result.parsed.notes.clear();
    result.parsed.moreProblems = 0;
    result.parsed.unreadable = false;
    result.request = {};
    detail::StringToSign stringToSign;
    if (!ReadCanonical(text, result, stringToSign, expect)) {
        result.parsed = ParseToken(text);
        const std::optional<Request> read =
            result.parsed.wellFormed() ? RequestOf(result.parsed.fields) : std::nullopt;
        if (!read) {
            result.verdict = Verdict::Malformed;
            result.problem = result.parsed.problems.empty() ? Problem{ProblemCode::Malformed}
                                                            : result.parsed.problems.front();
            return;
        }
        result.request = *read;
        stringToSign.layOut(result.request);  // fits: the reader holds it to its limit
    }
    const Request* request = &result.request;
    if ((policy.types & MaskOf(request->type)) == 0) {
        Refuse(text, Verdict::WrongType, Field::Resource, result);
    } else if ((policy.methods & MaskOf(request->method)) == 0) {
        Refuse(text, Verdict::MethodNotAllowed, Field::Method, result);
    } else if (const Verdict keys = checkKeys(result, stringToSign); keys != Verdict::Accepted) {
        Refuse(text, keys, keys == Verdict::NoKey ? Field::Resource : Field::Signature, result);
    } else if (HasExpired(request->et, now) && !policy.ignoreExpiry) {
        Refuse(text, Verdict::Expired, Field::Expiry, result);
    } else {
        result.verdict = Verdict::Accepted;
    }
}

}  // namespace

std::string_view FieldValueOf(std::string_view text, Field field) noexcept {
    for (const Field candidate : kTokenFields) {
        const std::size_t end = std::min(text.find('&'), text.size());
        const std::string_view item = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (candidate == field) {
            const std::size_t equals = item.find('=');
            return equals == std::string_view::npos ? item.substr(item.size())
                                                    : item.substr(equals + 1);
        }
    }
    return text.substr(0, 0);
}

Verification Verify(std::string_view text, const KeyLookup& keys, std::int64_t now,
                    const VerifyPolicy& policy) {
    Verification result;
    VerifyWith(
        text, now, policy,
        [&keys](const Verification& token, const detail::StringToSign& stringToSign) {
            // The scope read, signed with the key found: a key that cannot sign is none.
            Signature expected;
            const Refusal signing =
                SignScope(token.request, keys.keyFor(token.request), stringToSign, expected);
            if (signing.field == Field::Key) {
                return Verdict::NoKey;
            }
            return signing.ok() && detail::SameSignature(expected, token.parsed.fields.sign)
                       ? Verdict::Accepted
                       : Verdict::SignatureMismatch;
        },
        [](const Request&) {}, result);
    return result;
}

void Verify(std::string_view text, const ScopeKeyLookup& keys, std::int64_t now,
            const VerifyPolicy& policy, Verification& result) {
    VerifyWith(
        text, now, policy,
        [&keys](const Verification& token, const detail::StringToSign& stringToSign) {
            const ScopeKeys found = keys.keysFor(token.request);
            bool anyKey = false;
            bool matches = false;
            // Every key is tried, so that the time taken does not say which one matched.
            for (std::size_t i = 0; i < found.count && i < ScopeKeys::kMaxKeys; ++i) {
                const HeldKey& key = found.keys[i];
                if (!key.canSign(token.request.method)) {
                    continue;
                }
                anyKey = true;
                Signature expected;
                detail::SignStringToSign(stringToSign.view(), token.request.method, key, expected);
                matches = detail::SameSignature(expected, token.parsed.fields.sign) || matches;
            }
            if (!anyKey) {
                return Verdict::NoKey;
            }
            return matches ? Verdict::Accepted : Verdict::SignatureMismatch;
        },
        [&keys](const Request& scope) { keys.expect(scope); }, result);
}

Verification Verify(std::string_view text, const ScopeKeyLookup& keys, std::int64_t now,
                    const VerifyPolicy& policy) {
    Verification result;
    Verify(text, keys, now, policy, result);
    return result;
}

}  // namespace miraveltoken
