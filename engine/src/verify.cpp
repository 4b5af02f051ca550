// The verifier: reader, policy, key, signature and expiry, in that order.
#include "miraveltoken/verify.h"

#include "miraveltoken/expiry.h"
#include "token_core.h"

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

namespace {

// The verdicts in their order, with the key's part left to checkKeys: it gives NoKey,
// SignatureMismatch or Accepted for a well-formed token of a type and method the policy takes.
template <class CheckKeys>
Verification VerifyWith(std::string_view text, std::int64_t now, const VerifyPolicy& policy,
                        CheckKeys checkKeys) {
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
    if (const Verdict keys = checkKeys(result); keys != Verdict::Accepted) {
        result.verdict = keys;
        return result;
    }
    result.verdict =
        HasExpired(request->et, now) && !policy.ignoreExpiry ? Verdict::Expired : Verdict::Accepted;
    return result;
}

}  // namespace

Verification Verify(std::string_view text, const KeyLookup& keys, std::int64_t now,
                    const VerifyPolicy& policy) {
    return VerifyWith(text, now, policy, [&keys](const Verification& token) {
        const std::string_view key = keys.keyFor(token.request);
        if (!CheckKeyText(key).ok()) {
            return Verdict::NoKey;
        }
        return CheckSignature(token.parsed.fields, key) == SignatureCheck::Matches
                   ? Verdict::Accepted
                   : Verdict::SignatureMismatch;
    });
}

Verification Verify(std::string_view text, const DecodedKeyLookup& keys, std::int64_t now,
                    const VerifyPolicy& policy) {
    return VerifyWith(text, now, policy, [&keys](const Verification& token) {
        const ScopeKeys found = keys.keysFor(token.request);
        bool anyKey = false;
        bool matches = false;
        // Every key is tried, so that the time taken does not say which one matched.
        for (std::size_t i = 0; i < found.count && i < ScopeKeys::kMaxKeys; ++i) {
            const KeyBytes& key = found.keys[i];
            if (key.data == nullptr || key.size == 0 || key.size > kMaxKeyBytes) {
                continue;
            }
            anyKey = true;
            Signature expected;
            detail::SignWithKeyBytes(token.request, key.data, key.size, expected);
            matches = detail::SameSignature(expected, token.parsed.fields.sign) || matches;
        }
        if (!anyKey) {
            return Verdict::NoKey;
        }
        return matches ? Verdict::Accepted : Verdict::SignatureMismatch;
    });
}

}  // namespace miraveltoken
