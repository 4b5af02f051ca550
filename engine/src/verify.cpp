// The verifier: reader, policy, key, signature and expiry, in that order.
#include "miraveltoken/verify.h"

#include "miraveltoken/expiry.h"

namespace miraveltoken {

std::string_view DescribeVerdict(Verdict verdict) noexcept {
    switch (verdict) {
        case Verdict::Accepted:
            return "accepted";
        case Verdict::Malformed:
            return "not a well-formed token";
        case Verdict::WrongType:
            return "a token of another type";
        case Verdict::MethodNotAllowed:
            return "signed with a method that is not allowed";
        case Verdict::NoKey:
            return "no key is known for its scope";
        case Verdict::SignatureMismatch:
            return "the signature does not match the key";
        case Verdict::Expired:
            return "expired";
    }
    return "unknown verdict";
}

Verification Verify(std::string_view text, const KeyLookup& keys, std::int64_t now,
                    const VerifyPolicy& policy) {
    Verification result;
    result.parsed = ParseToken(text);
    const std::optional<Request> request =
        result.parsed.wellFormed() ? RequestOf(result.parsed.fields) : std::nullopt;
    if (!request) {
        result.verdict = Verdict::Malformed;
        return result;
    }
    result.request = *request;
    if (policy.type && request->type != *policy.type) {
        result.verdict = Verdict::WrongType;
        return result;
    }
    if ((policy.methods & (1u << static_cast<unsigned>(request->method))) == 0) {
        result.verdict = Verdict::MethodNotAllowed;
        return result;
    }
    const std::string_view key = keys.keyFor(*request);
    if (!CheckKeyText(key).ok()) {
        result.verdict = Verdict::NoKey;
        return result;
    }
    if (CheckSignature(result.parsed.fields, key) != SignatureCheck::Matches) {
        result.verdict = Verdict::SignatureMismatch;
        return result;
    }
    result.verdict =
        HasExpired(request->et, now) && !policy.ignoreExpiry ? Verdict::Expired : Verdict::Accepted;
    return result;
}

}  // namespace miraveltoken
