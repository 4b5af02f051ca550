// The C interface's verifier, over the engine's one verification rule.
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>

#include "miraveltoken/miraveltoken.h"
#include "miraveltoken/verify.h"

namespace miraveltoken {
namespace {

static_assert(MT_VERDICT_EXPIRED == static_cast<int>(Verdict::Expired));

// A C caller's lookup, given each scope as an mt_request of zero-terminated texts.
class CLookup final : public KeyLookup {
  public:
    CLookup(mt_key_lookup lookup, void* context) : lookup_(lookup), context_(context) {}

    std::string_view keyFor(const Request& scope) const override {
        const std::string texts[] = {std::string(scope.productId), std::string(scope.deviceName),
                                     std::string(scope.userId), std::string(scope.projectId),
                                     std::string(scope.groupId)};
        mt_request request = MT_REQUEST_INIT;
        request.type = static_cast<mt_app_type>(scope.type);
        request.method = static_cast<mt_method>(scope.method);
        request.et = scope.et;
        request.product_id = texts[0].c_str();
        request.device_name = texts[1].c_str();
        request.user_id = texts[2].c_str();
        request.project_id = texts[3].c_str();
        request.group_id = texts[4].c_str();
        const char* key = lookup_(context_, &request);
        return key != nullptr ? std::string_view(key) : std::string_view();
    }

  private:
    mt_key_lookup lookup_;
    void* context_;
};

constexpr int kAnyType = -1;

// The members of the caller's options that its size covers, the defaults for the rest, as a
// policy: MT_OK, or the status of a value that names no type or method. A value outside the enums
// is refused, never narrowed onto one that exists.
mt_status PolicyOf(const mt_verify_options* options, VerifyPolicy& policy) {
    mt_verify_options known = MT_VERIFY_OPTIONS_INIT;
    if (options != nullptr) {
        std::memcpy(&known, options, options->size < sizeof known ? options->size : sizeof known);
    }
    if (known.type != kAnyType &&
        (known.type < MT_APP_MQTT_PASSWORD || known.type > MT_APP_API_GROUP)) {
        return MT_ERROR_UNKNOWN_TYPE;
    }
    if ((known.methods & ~VerifyPolicy{}.methods) != 0) {  // a bit beyond every method's
        return MT_ERROR_UNKNOWN_METHOD;
    }
    if (known.type != kAnyType) {
        policy.types = MaskOf(static_cast<AppType>(known.type));
    }
    policy.methods = known.methods;
    policy.ignoreExpiry = known.ignore_expiry != 0;
    return MT_OK;
}

// The first version of mt_verification ends with group_id: a caller's size below it is refused.
constexpr std::size_t kFirstVerificationSize =
    offsetof(mt_verification, group_id) + sizeof(mt_text_view);

mt_text_view ViewOf(std::string_view text) {
    return {text.data(), text.size()};
}

// The C finding of a verification of text.
mt_verification FindingOf(std::string_view text, const Verification& verification) {
    mt_verification finding = MT_VERIFICATION_INIT;
    finding.verdict = static_cast<mt_verdict>(verification.verdict);
    const Problem& problem = verification.problem;
    finding.problem = static_cast<std::uint32_t>(problem.code);
    finding.problem_field = static_cast<mt_field>(problem.field);
    finding.problem_offset = problem.offset;
    finding.problem_length = problem.length;
    finding.problem_number = problem.number;
    finding.problem_expected = problem.expected;
    if (verification.verdict == Verdict::Malformed) {
        return finding;
    }
    const Request& scope = verification.request;
    finding.has_scope = 1;
    finding.type = static_cast<mt_app_type>(scope.type);
    finding.method = static_cast<mt_method>(scope.method);
    finding.et = scope.et;
    const std::string_view res = FieldValueOf(text, Field::Resource);
    finding.res = ViewOf(res);
    // The identifiers view the unescaped res the verification holds; the token's own bytes for
    // them are found through the escapes.
    const std::string& plain = verification.parsed.fields.res;
    const auto inToken = [&](Field field) {
        const std::string_view identifier = IdentifierOf(scope, field);
        return identifier.empty()
                   ? mt_text_view{res.data(), 0}
                   : ViewOf(EscapedSpan(res,
                                        static_cast<std::size_t>(identifier.data() - plain.data()),
                                        identifier.size()));
    };
    finding.product_id = inToken(Field::ProductId);
    finding.device_name = inToken(Field::DeviceName);
    finding.user_id = inToken(Field::UserId);
    finding.project_id = inToken(Field::ProjectId);
    finding.group_id = inToken(Field::GroupId);
    return finding;
}

}  // namespace
}  // namespace miraveltoken

using namespace miraveltoken;

extern "C" {

mt_status mt_verify(const char* token, size_t length, mt_key_lookup lookup, void* context,
                    int64_t now, const mt_verify_options* options, mt_verdict* verdict) {
    if (verdict == nullptr) {
        return MT_ERROR_NULL_ARGUMENT;
    }
    mt_verification result = MT_VERIFICATION_INIT;
    const mt_status status = mt_verify_token(token, length, lookup, context, now, options, &result);
    if (status == MT_OK) {
        *verdict = result.verdict;
    }
    return status;
}

mt_status mt_verify_token(const char* token, size_t length, mt_key_lookup lookup, void* context,
                          int64_t now, const mt_verify_options* options, mt_verification* result) {
    if (token == nullptr || lookup == nullptr || result == nullptr) {
        return MT_ERROR_NULL_ARGUMENT;
    }
    if (result->size < kFirstVerificationSize) {
        return MT_ERROR_STRUCT_SIZE;
    }
    VerifyPolicy policy;
    if (const mt_status status = PolicyOf(options, policy); status != MT_OK) {
        return status;
    }
    const std::string_view text(token, length);
    const mt_verification finding =
        FindingOf(text, Verify(text, CLookup(lookup, context), now, policy));
    const std::size_t size = result->size;
    std::memcpy(result, &finding, size < sizeof finding ? size : sizeof finding);
    result->size = size;
    return MT_OK;
}

const char* mt_problem_name(uint32_t problem) {
    if (problem >= std::size(kProblems)) {
        return "unknown_problem";
    }
    // The table's names are literals, so their data are zero-terminated.
    return kProblems[problem].name.data();
}

mt_status mt_verification_text(const char* token, size_t token_length,
                               const mt_verification* result, char* out, size_t capacity,
                               size_t* length) {
    if (token == nullptr || result == nullptr || (out == nullptr && capacity > 0)) {
        return MT_ERROR_NULL_ARGUMENT;
    }
    if (result->size < kFirstVerificationSize) {
        return MT_ERROR_STRUCT_SIZE;
    }
    Problem problem;
    problem.code =
        static_cast<ProblemCode>(result->problem < std::size(kProblems) ? result->problem : 0);
    problem.field = static_cast<Field>(result->problem_field);
    // A finding that points past the token points nowhere.
    if (result->problem_offset <= token_length &&
        result->problem_length <= token_length - result->problem_offset) {
        problem.offset = static_cast<std::uint32_t>(result->problem_offset);
        problem.length = static_cast<std::uint32_t>(result->problem_length);
    }
    problem.number = result->problem_number;
    problem.expected = result->problem_expected;
    const std::string text = problem.code == ProblemCode::Ok
                                 ? std::string(DescribeVerdict(Verdict::Accepted))
                                 : DescribeProblem(problem, std::string_view(token, token_length));
    if (length != nullptr) {
        *length = text.size();
    }
    if (text.size() >= capacity) {
        return MT_ERROR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return MT_OK;
}

const char* mt_verdict_text(mt_verdict verdict) {
    // Read as an int: a value outside the enum may be any the caller's int held.
    int value = 0;
    std::memcpy(&value, &verdict, sizeof value);
    if (value < MT_ACCEPTED || value > MT_VERDICT_EXPIRED) {
        return "unknown verdict";
    }
    // The engine's texts are literals, so their data are zero-terminated.
    return DescribeVerdict(static_cast<Verdict>(value)).data();
}

}  // extern "C"
