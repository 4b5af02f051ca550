// The C interface's verifier, over the engine's one verification rule.
#include <cstring>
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

}  // namespace
}  // namespace miraveltoken

using namespace miraveltoken;

extern "C" {

mt_status mt_verify(const char* token, size_t length, mt_key_lookup lookup, void* context,
                    int64_t now, const mt_verify_options* options, mt_verdict* verdict) {
    if (token == nullptr || lookup == nullptr || verdict == nullptr) {
        return MT_ERROR_NULL_ARGUMENT;
    }
    VerifyPolicy policy;
    if (const mt_status status = PolicyOf(options, policy); status != MT_OK) {
        return status;
    }
    const Verification verification =
        Verify(std::string_view(token, length), CLookup(lookup, context), now, policy);
    *verdict = static_cast<mt_verdict>(verification.verdict);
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
