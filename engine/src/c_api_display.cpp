// The C interface's part for front ends that show a token's parts as they are typed: res without
// a key, and the expiry texts, default and test every front end shares. Hosted builds only.
#include "c_api_request.h"
#include "miraveltoken/expiry.h"
#include "miraveltoken/miraveltoken.h"
#include "miraveltoken/problem.h"
#include "miraveltoken/token.h"

namespace miraveltoken {
namespace {

// The readings mirror the engine's, value for value.
static_assert(MT_EXPIRY_NOT_A_DATE == static_cast<int>(ExpiryText::NotADate));
static_assert(MT_EXPIRY_TOO_LATE == static_cast<int>(ExpiryText::TooLate));
static_assert(MT_EXPIRY_NOT_SECONDS == static_cast<int>(ExpiryText::NotSeconds));
// One past the last reading, which CodeOf gives as UnknownExpiryForm.
static_assert(MT_EXPIRY_UNKNOWN_FORM == static_cast<int>(ExpiryText::NotSeconds) + 1);
static_assert(MT_EXPIRY_SECONDS == static_cast<int>(ExpiryForm::Seconds));

}  // namespace
}  // namespace miraveltoken

using namespace miraveltoken;

extern "C" {

mt_status mt_res(const mt_request* request, char* out, size_t capacity, size_t* length,
                 mt_field* field) {
    if (request == nullptr) {
        return detail::NullArgument(field);
    }
    return detail::Report(WriteResource(detail::ToRequest(*request), out, capacity, length), field);
}

mt_expiry_reading mt_expiry_from_text(mt_expiry_form form, const char* text, int64_t now,
                                      uint32_t* et) {
    if (text == nullptr || et == nullptr) {
        return MT_EXPIRY_UNKNOWN_FORM;
    }
    // The form's bits as an int: C lets any value into the enum.
    int formValue = 0;
    std::memcpy(&formValue, &form, sizeof formValue);
    if (formValue < MT_EXPIRY_DATE || formValue > MT_EXPIRY_SECONDS) {
        return MT_EXPIRY_UNKNOWN_FORM;
    }
    return static_cast<mt_expiry_reading>(
        ExpiryFromText(static_cast<ExpiryForm>(formValue), detail::View(text), now, *et));
}

const char* mt_expiry_reading_text(mt_expiry_reading reading) {
    int value = 0;
    std::memcpy(&value, &reading, sizeof value);
    if (value < MT_EXPIRY_OK || value > MT_EXPIRY_UNKNOWN_FORM) {
        return "unknown reading";
    }
    // The problem table's few words, which are literals and so zero-terminated.
    return InfoOf(CodeOf(static_cast<ExpiryText>(value))).brief.data();
}

mt_status mt_default_expiry(int64_t now, int32_t utc_offset_seconds, uint32_t* et) {
    if (et == nullptr) {
        return MT_ERROR_NULL_ARGUMENT;
    }
    return DefaultExpiry(now, utc_offset_seconds, *et) == DateCheck::Ok
               ? MT_OK
               : MT_ERROR_DATE_OUT_OF_RANGE;
}

int mt_has_expired(uint32_t et, int64_t now) {
    return HasExpired(et, now) ? 1 : 0;
}

}  // extern "C"
