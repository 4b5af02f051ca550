// The verifier: reader, policy, key, signature and expiry, in that order.
#include "miraveltoken/verify.h"

#include <algorithm>
#include <iterator>

#include "miraveltoken/base64.h"
#include "miraveltoken/expiry.h"
#include "token_core.h"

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
    if (text.substr(0, name.size()) != name || text.size() == name.size() ||
        text[name.size()] != '=') {
        return false;
    }
    text.remove_prefix(name.size() + 1);
    const std::size_t end = last ? text.size() : text.find('&');
    if (end == std::string_view::npos) {
        return false;
    }
    value = text.substr(0, end);
    text.remove_prefix(last ? end : end + 1);
    return value.find('&') == std::string_view::npos;
}

// The value of an upper-case hex digit, or -1: the engine writes no other.
int UpperHexValue(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// Unescapes a field written exactly as the engine escapes it: "%" and two upper-case hex digits
// for each byte the token escapes, and every other byte as it is; runs of plain bytes at once.
bool UnescapeCanonical(std::string_view escaped, std::string& plain) {
    plain.clear();
    plain.reserve(escaped.size());  // one allocation at most
    for (std::size_t i = 0; i < escaped.size();) {
        std::size_t run = i;
        while (run < escaped.size() && !detail::IsEscapedInToken(escaped[run])) {
            ++run;
        }
        plain.append(escaped.data() + i, run - i);
        if (run == escaped.size()) {
            break;
        }
        const int high = run + 1 < escaped.size() ? UpperHexValue(escaped[run + 1]) : -1;
        const int low = run + 2 < escaped.size() ? UpperHexValue(escaped[run + 2]) : -1;
        const char byte = static_cast<char>(high * 16 + low);
        if (escaped[run] != '%' || high < 0 || low < 0 || !detail::IsEscapedInToken(byte)) {
            return false;  // a byte the token escapes, left plain; or an escape written otherwise
        }
        plain += byte;
        i = run + 3;
    }
    return true;
}

// Reads a token that is exactly as the engine writes it into the verification's fields and
// request, in one pass and without the reader's list of problems: the path of every valid
// token. Anything else returns false, and the full reader says what is wrong with it.
bool ReadCanonical(std::string_view text, Verification& result) {
    TokenFields& fields = result.parsed.fields;
    std::string_view version, res, et, method, sign;
    const auto& names = detail::kTokenFieldNames;  // in the order of the values taken
    if (!TakeField(text, names[0], false, version) || !TakeField(text, names[1], false, res) ||
        !TakeField(text, names[2], false, et) || !TakeField(text, names[3], false, method) ||
        !TakeField(text, names[4], true, sign) || !UnescapeCanonical(res, fields.res) ||
        !UnescapeCanonical(sign, fields.sign)) {
        return false;
    }
    const std::optional<Method> signMethod = MethodFromName(method);
    char canonicalEt[11];
    const std::optional<std::uint32_t> seconds = ParseExpirySeconds(et);
    if (!signMethod || !seconds || detail::FormatExpiry(*seconds, canonicalEt) != et ||
        fields.sign.size() != InfoOf(*signMethod).signatureLength ||
        !IsCanonicalBase64(fields.sign)) {
        return false;
    }
    fields.version = version;
    fields.et = et;
    fields.method = method;
    // The shape of res, its version and its identifiers, as the reader holds them.
    const std::optional<Request> request = RequestOf(fields);
    if (!request || !detail::CheckIdentifiers(*request).ok() ||
        !detail::CheckStringToSignLength(*request).ok()) {
        return false;
    }
    result.request = *request;
    return true;
}

// The verdicts in their order, with the key's part left to checkKeys: it gives NoKey,
// SignatureMismatch or Accepted for a well-formed token of a type and method the policy takes.
// Signs a token's scope as the reader took it from a well-formed token, whose type, method,
// identifiers and length are the engine's: only the key text is checked, and that no identifier
// is its text, as Sign checks them.
Refusal SignScope(const Request& scope, Signature& signature) noexcept {
    Request keyed = scope;
    keyed.key = TrimText(scope.key);
    if (const Refusal refusal = CheckKeyText(keyed.key); !refusal.ok()) {
        return refusal;
    }
    const AppTypeInfo& type = InfoOf(keyed.type);
    for (const Field field : {type.first, type.second}) {
        if (field != Field::None && IdentifierOf(keyed, field) == keyed.key) {
            return {Status::IdentifierIsKey, field};
        }
    }
    std::uint8_t digest[detail::kMaxDigestSize];
    const std::size_t digestSize = detail::MacOfStringToSign(keyed, digest);
    signature.length = Base64Encode(digest, digestSize, signature.text, sizeof signature.text);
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

template <class CheckKeys>
Verification VerifyWith(std::string_view text, std::int64_t now, const VerifyPolicy& policy,
                        CheckKeys checkKeys) {
    Verification result;
    if (!ReadCanonical(text, result)) {
        result.parsed = ParseToken(text);
        const std::optional<Request> read =
            result.parsed.wellFormed() ? RequestOf(result.parsed.fields) : std::nullopt;
        if (!read) {
            result.verdict = Verdict::Malformed;
            result.problem = result.parsed.problems.empty() ? Problem{ProblemCode::Malformed}
                                                            : result.parsed.problems.front();
            return result;
        }
        result.request = *read;
    }
    const Request* request = &result.request;
    if ((policy.types & MaskOf(request->type)) == 0) {
        Refuse(text, Verdict::WrongType, Field::Resource, result);
    } else if ((policy.methods & MaskOf(request->method)) == 0) {
        Refuse(text, Verdict::MethodNotAllowed, Field::Method, result);
    } else if (const Verdict keys = checkKeys(result); keys != Verdict::Accepted) {
        Refuse(text, keys, keys == Verdict::NoKey ? Field::Resource : Field::Signature, result);
    } else if (HasExpired(request->et, now) && !policy.ignoreExpiry) {
        Refuse(text, Verdict::Expired, Field::Expiry, result);
    } else {
        result.verdict = Verdict::Accepted;
    }
    return result;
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
    return VerifyWith(text, now, policy, [&keys](const Verification& token) {
        // The scope read, signed with the key found: a key that cannot sign is none.
        Request request = token.request;
        request.key = keys.keyFor(token.request);
        Signature expected;
        const Refusal signing = SignScope(request, expected);
        if (signing.field == Field::Key) {
            return Verdict::NoKey;
        }
        return signing.ok() && detail::SameSignature(expected, token.parsed.fields.sign)
                   ? Verdict::Accepted
                   : Verdict::SignatureMismatch;
    });
}

Verification Verify(std::string_view text, const PreparedKeyLookup& keys, std::int64_t now,
                    const VerifyPolicy& policy) {
    return VerifyWith(text, now, policy, [&keys](const Verification& token) {
        const ScopeKeys found = keys.keysFor(token.request);
        bool anyKey = false;
        bool matches = false;
        // Every key is tried, so that the time taken does not say which one matched.
        for (std::size_t i = 0; i < found.count && i < ScopeKeys::kMaxKeys; ++i) {
            const PreparedKey* key = found.keys[i];
            if (key == nullptr || !key->ready()) {
                continue;
            }
            anyKey = true;
            Signature expected;
            detail::SignChecked(token.request, *key, expected);
            matches = detail::SameSignature(expected, token.parsed.fields.sign) || matches;
        }
        if (!anyKey) {
            return Verdict::NoKey;
        }
        return matches ? Verdict::Accepted : Verdict::SignatureMismatch;
    });
}

}  // namespace miraveltoken
