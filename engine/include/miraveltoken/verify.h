// Checking a token: the one rule by which every front end accepts a token or says why not.
#pragma once

#include "miraveltoken/export.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "miraveltoken/token.h"
#include "miraveltoken/token_text.h"

namespace miraveltoken {

// The verdict on a token: accepted, or the first reason in this order that it is not. The
// numbers are those of the C interface's mt_verdict; new reasons are only ever added at the end.
enum class Verdict : std::uint8_t {
    Accepted,
    Malformed,          // not a token as this system writes it (ParseToken lists why)
    WrongType,          // a token of another application type than the use takes
    MethodNotAllowed,   // signed with a method the use does not accept
    NoKey,              // no key that can sign is known for the token's scope
    SignatureMismatch,  // the signature is not the one the key gives
    Expired,            // the signature is the key's, but the token has expired
};

// A refusal's code in the problem table (Ok for Accepted); nothing for a value that is no verdict.
MIRAVELTOKEN_API std::optional<ProblemCode> CodeOf(Verdict verdict) noexcept;
// "accepted", "not a well-formed token", …: for messages and logs.
MIRAVELTOKEN_API std::string_view DescribeVerdict(Verdict verdict) noexcept;
// "accepted", "signature_mismatch", …: the verdict's stable name, as scripts, reports and
// metrics match it.
MIRAVELTOKEN_API std::string_view VerdictName(Verdict verdict) noexcept;

// A type's or a method's bit in a policy's masks.
constexpr unsigned MaskOf(AppType type) noexcept {
    return 1u << static_cast<unsigned>(type);
}
constexpr unsigned MaskOf(Method method) noexcept {
    return 1u << static_cast<unsigned>(method);
}

// What a use of tokens accepts.
struct VerifyPolicy {
    unsigned types = 0b111;     // a mask of MaskOf(AppType)
    unsigned methods = 0b111;   // a mask of MaskOf(Method)
    bool ignoreExpiry = false;  // accept an expired token whose signature is the key's
};

// Finds the key for a token's scope: its type and identifiers, exactly as they were signed
// (the request has no key). Returns the key as Base64 text, or an empty view when there is none.
// The text must stay valid until Verify returns.
class KeyLookup {
  public:
    virtual std::string_view keyFor(const Request& scope) const = 0;

  protected:
    ~KeyLookup() = default;
};

// One key for every scope.
class OneKey final : public KeyLookup {
  public:
    explicit OneKey(std::string_view key) : key_(key) {}
    std::string_view keyFor(const Request&) const override { return key_; }

  private:
    std::string_view key_;
};

// A key as a verifier holds it. Prepared, a signature hashes only its string to sign. As its
// HMAC states for one method (PrepareKeyStates), the same for that method's tokens alone, in
// 32 to 64 bytes rather than a PreparedKey's 140. As its bytes (DecodeKey), the key's own room,
// and a signature also hashes the key's two pad blocks. Stores of millions of keys hold the last
// two.
class HeldKey {
  public:
    HeldKey() = default;                           // no key
    HeldKey(const PreparedKey* prepared) noexcept  // NOLINT: a prepared key is a held key
        : prepared_(prepared), form_(Form::Prepared) {}
    HeldKey(const std::uint8_t* bytes, std::size_t size) noexcept
        : bytes_(bytes), size_(size), form_(Form::Bytes) {}
    HeldKey(Method method, const std::uint8_t* states) noexcept
        : bytes_(states), size_(KeyStatesSize(method)), form_(Form::States), method_(method) {}

    // Whether it signs tokens of the method: a prepared key that is ready, one byte or more, or
    // the states of that method.
    bool canSign(Method method) const noexcept {
        switch (form_) {
            case Form::Prepared:
                return prepared_ != nullptr && prepared_->ready();
            case Form::Bytes:
                return bytes_ != nullptr && size_ > 0;
            case Form::States:
                return bytes_ != nullptr && method == method_;
            case Form::None:
                break;
        }
        return false;
    }

  private:
    friend struct detail::PreparedKeyAccess;
    enum class Form : std::uint8_t { None, Prepared, Bytes, States };
    const PreparedKey* prepared_ = nullptr;
    const std::uint8_t* bytes_ = nullptr;  // the key's bytes, or its states
    std::size_t size_ = 0;
    Form form_ = Form::None;
    Method method_ = Method::Sha256;  // of the states
};

// The keys of one scope, as a verifier that holds many keys keeps them: usually one; two while
// a key is being rotated, when a token signed with either is accepted.
struct ScopeKeys {
    static constexpr std::size_t kMaxKeys = 2;
    HeldKey keys[kMaxKeys];  // a key that cannot sign signs nothing
    std::size_t count = 0;
};

// Finds the held keys for a token's scope, as KeyLookup finds key text. The keys must stay
// valid until Verify returns.
class ScopeKeyLookup {
  public:
    virtual ScopeKeys keysFor(const Request& scope) const = 0;
    // Told once a token's scope is read, before the rest of the token is and keysFor is asked:
    // a table of millions of keys starts fetching the scope's memory meanwhile.
    virtual void expect(const Request& scope) const { static_cast<void>(scope); }

  protected:
    ~ScopeKeyLookup() = default;
};

struct Verification {
    Verdict verdict = Verdict::Malformed;
    // Why it was refused, with offsets into the text: the verdict's code and the field it turns
    // on, or for a token that is not well-formed the reader's first problem. Ok when accepted.
    Problem problem;
    ParsedToken parsed;  // what the reader made of the text, with its problems
    Request request;     // the token's scope, type, method and et; meaningful once well-formed
    bool accepted() const { return verdict == Verdict::Accepted; }
};

// The value of a token field in the text of a well-formed token, as it stands there (escaped).
MIRAVELTOKEN_API std::string_view FieldValueOf(std::string_view text, Field field) noexcept;

// Reads the token and checks it against the policy, the key that keys finds for its scope and
// the time now (seconds since 1970-01-01 00:00 UTC). Only a well-formed token can be accepted:
// one that the engine would write byte for byte, so what is compared is exactly what was
// signed. Signatures are compared in time that does not depend on where they differ.
MIRAVELTOKEN_API Verification Verify(std::string_view text, const KeyLookup& keys, std::int64_t now,
                                     const VerifyPolicy& policy = {});
// The same with keys held decoded or prepared, no Base64 decoded per token: every key
// of the scope is tried, and the token is accepted when its signature is any one's.
MIRAVELTOKEN_API Verification Verify(std::string_view text, const ScopeKeyLookup& keys,
                                     std::int64_t now, const VerifyPolicy& policy = {});
// The same into a verification that a thread keeps from one token to the next, reusing the
// storage of its fields: what verifiers that answer token after token call.
MIRAVELTOKEN_API void Verify(std::string_view text, const ScopeKeyLookup& keys, std::int64_t now,
                             const VerifyPolicy& policy, Verification& result);

}  // namespace miraveltoken
