// The C interface: mt_request in, the engine's core out, statuses for refusals.
#include "miraveltoken/miraveltoken.h"

#include <cstring>

#include "c_api_request.h"
#include "layout.h"
#include "miraveltoken/expiry.h"
#include "miraveltoken/token.h"
#include "request_checks.h"
#include "signing.h"

namespace miraveltoken {
namespace {

// The C enums mirror the engine's, value for value.
static_assert(MT_APP_API_GROUP == static_cast<int>(AppType::ApiGroup));
// Report and ToRequest cast between the two sets of enums without a translation table, so a value
// added on one side alone would silently change the meaning of a status or field. These checks
// turn that into a build error.
static_assert(MT_METHOD_SHA256 == static_cast<int>(Method::Sha256));
static_assert(MT_FIELD_GROUP_ID == static_cast<int>(Field::GroupId));
static_assert(MT_ERROR_BUFFER_TOO_SMALL == static_cast<int>(detail::Status::BufferTooSmall));
static_assert(MT_ERROR_IDENTIFIER_IS_KEY == static_cast<int>(detail::Status::IdentifierIsKey));
static_assert(MT_ERROR_NULL_ARGUMENT == detail::kNullArgumentStatus);
static_assert(MT_ERROR_DATE_IMPOSSIBLE == detail::kImpossibleDateStatus);
static_assert(MT_ERROR_DATE_OUT_OF_RANGE == detail::kDateOutOfRangeStatus);
static_assert(MT_ERROR_STRUCT_SIZE == detail::kStructSizeStatus);
static_assert(MT_FIELD_SIGN == static_cast<int>(Field::Signature));
static_assert(MT_KEY_TEXT_MAX_LENGTH == kMaxKeyTextLength);
static_assert(MT_STRING_TO_SIGN_MAX_LENGTH == kMaxStringToSignLength);
static_assert(MT_SIGNATURE_MAX_LENGTH == kMaxSignatureLength);

static_assert(MT_TOKEN_MAX_LENGTH == kMaxTokenLength);

// Writes text the same way the core's writers do, for the signature, which Sign keeps in its
// own small buffer.
Refusal CopyOut(std::string_view text, char* out, std::size_t capacity, std::size_t* length) {
    // Set before the room is tested, so a call refused for a small or null buffer still learns the
    // text's length, which leaves out the terminating zero.
    if (length != nullptr) {
        *length = text.size();
    }
    // Equality is refused too, because the zero needs a byte of its own: a text of 32 characters
    // takes a capacity of at least 33. A refusal leaves out untouched.
    if (out == nullptr || capacity <= text.size()) {
        return {detail::Status::BufferTooSmall, Field::None};
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        out[i] = text[i];
    }
    out[text.size()] = '\0';
    return {};
}

}  // namespace
}  // namespace miraveltoken

using namespace miraveltoken;
using detail::NullArgument;
using detail::Report;
using detail::ToRequest;
using detail::View;

extern "C" {

uint32_t mt_version(void) {
    return MT_VERSION;
}

mt_status mt_token(const mt_request* request, char* out, size_t capacity, size_t* length,
                   mt_field* field) {
    if (request == nullptr) {
        return NullArgument(field);
    }
    // The engine's request views the caller's strings rather than owning copies, so they must stay
    // unchanged until the call returns. A null string becomes an empty view.
    const Request engineRequest = ToRequest(*request);
    Signature signature;
    // Signing comes first because the token carries the signature; a refusal here returns before
    // out or length is written.
    if (const Refusal refusal = Sign(engineRequest, signature); !refusal.ok()) {
        return Report(refusal, field);
    }
    return Report(WriteToken(engineRequest, signature, out, capacity, length), field);
}

mt_status mt_signature(const mt_request* request, char* out, size_t capacity, size_t* length,
                       mt_field* field) {
    if (request == nullptr) {
        return NullArgument(field);
    }
    Signature signature;
    if (const Refusal refusal = Sign(ToRequest(*request), signature); !refusal.ok()) {
        return Report(refusal, field);
    }
    return Report(
        CopyOut(std::string_view(signature.text, signature.length), out, capacity, length), field);
}

// Needs no Signature: the text is written from the request alone, straight into the caller's
// buffer.
mt_status mt_string_to_sign(const mt_request* request, char* out, size_t capacity, size_t* length,
                            mt_field* field) {
    if (request == nullptr) {
        return NullArgument(field);
    }
    return Report(WriteStringToSign(ToRequest(*request), out, capacity, length), field);
}

mt_status mt_check_request(const mt_request* request, mt_field* field) {
    if (request == nullptr) {
        return NullArgument(field);
    }
    return Report(CheckRequest(ToRequest(*request)), field);
}

// A null key is checked as empty text. With a single argument there is no field to tell apart, so
// Report gets null and skips it.
mt_status mt_check_key(const char* key) {
    return Report(CheckKeyText(View(key)), nullptr);
}

// On failure *et keeps its old value. Impossible dates are found before the range is tested, so 29
// February 2023 gives MT_ERROR_DATE_IMPOSSIBLE whatever years are allowed.
mt_status mt_expiry_from_date(int year, int month, int day, uint32_t* et) {
    if (et == nullptr) {
        return MT_ERROR_NULL_ARGUMENT;
    }
    switch (ExpiryFromDate({year, month, day}, *et)) {
        case DateCheck::Impossible:
            return MT_ERROR_DATE_IMPOSSIBLE;
        case DateCheck::OutOfRange:
            return MT_ERROR_DATE_OUT_OF_RANGE;
        case DateCheck::Ok:
            break;
    }
    return MT_OK;
}

const char* mt_status_text(mt_status status) {
    // Any int may reach here in the enum; its bits are read as one.
    int value = 0;
    // Copies sizeof(int) bytes, so the enum must be as wide as an int.
    std::memcpy(&value, &status, sizeof value);
    return detail::StatusTextOf(value);
}

// The returned text has static storage: it stays valid after the call and must not be freed.
const char* mt_field_name(mt_field field) {
    // The engine's names are literals, so their data are zero-terminated.
    return NameOf(static_cast<Field>(field)).data();
}

}  // extern "C"
