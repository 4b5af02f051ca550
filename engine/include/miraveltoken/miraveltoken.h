/* The token engine for C and for device firmware: the caller's buffers, status codes, no heap,
 * no global state, reentrant. C99; usable from C++ as well. This is the interface the shared
 * library (libmiraveltoken.so.1, pkg-config miraveltoken-c) exports, and all it exports; the
 * static library has it too.
 *
 * A device computes its MQTT password like this:
 *
 *     mt_request request = MT_REQUEST_INIT;
 *     request.product_id = "TQ5378xxxx";
 *     request.device_name = "xxx-0001";
 *     request.key = provisioned_key_text;      (Base64)
 *     request.et = now + 24 * 3600;
 *     char password[MT_TOKEN_MAX_LENGTH + 1];
 *     size_t length;
 *     if (mt_token(&request, password, sizeof password, &length, NULL) != MT_OK) { ... }
 */
#ifndef MIRAVELTOKEN_MIRAVELTOKEN_H
#define MIRAVELTOKEN_MIRAVELTOKEN_H

#include <stddef.h>
#include <stdint.h>

#include "miraveltoken/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this interface, which is the library's (the build reads it from here).
 * MT_VERSION_MAJOR changes only when a program built against an older header could break;
 * otherwise the interface only grows: enums gain values at their end, structs with a size field
 * gain members at their end, and new functions come. */
#define MT_VERSION_MAJOR 1
#define MT_VERSION_MINOR 4
#define MT_VERSION_PATCH 0
#define MT_VERSION ((MT_VERSION_MAJOR << 16) | (MT_VERSION_MINOR << 8) | MT_VERSION_PATCH)

/* The MT_VERSION of the library linked in, which may be newer than the header's. */
MIRAVELTOKEN_API uint32_t mt_version(void);

typedef enum mt_app_type {
    MT_APP_MQTT_PASSWORD = 0,         /* res "products/<product_id>/devices/<device_name>" */
    MT_APP_API_USER = 1,              /* res "userid/<user_id>" */
    MT_APP_API_GROUP = 2,             /* res "projectid/<project_id>/groupid/<group_id>" */
    MT_APP_TYPE_MAX_ENUM = 0x7FFFFFFF /* the enums are int-sized where enums may be shorter */
} mt_app_type;

typedef enum mt_method {
    MT_METHOD_MD5 = 0,
    MT_METHOD_SHA1 = 1,
    MT_METHOD_SHA256 = 2,
    MT_METHOD_MAX_ENUM = 0x7FFFFFFF
} mt_method;

/* The input a refusal is about. */
typedef enum mt_field {
    MT_FIELD_NONE = 0,
    MT_FIELD_TYPE,
    MT_FIELD_METHOD,
    MT_FIELD_EXPIRY,
    MT_FIELD_KEY,
    MT_FIELD_PRODUCT_ID,
    MT_FIELD_DEVICE_NAME,
    MT_FIELD_USER_ID,
    MT_FIELD_PROJECT_ID,
    MT_FIELD_GROUP_ID,
    MT_FIELD_VERSION, /* the fields of a token's text (since 1.4); method and et are above */
    MT_FIELD_RES,
    MT_FIELD_SIGN,
    MT_FIELD_MAX_ENUM = 0x7FFFFFFF
} mt_field;

/* Statuses, whose values never change; new ones are added at the end. Each is one code of the
 * engine's problem table (the C++ interface's Refusal::code()), but that MT_ERROR_EMPTY stands
 * for both an empty identifier and an empty key. */
typedef enum mt_status {
    MT_OK = 0,
    MT_ERROR_UNKNOWN_TYPE,            /* type is not an mt_app_type */
    MT_ERROR_UNKNOWN_METHOD,          /* not an mt_method, or one this build leaves out */
    MT_ERROR_EMPTY,                   /* an identifier the type uses, or the key, is empty */
    MT_ERROR_HAS_SLASH,               /* an identifier holds "/" */
    MT_ERROR_NOT_TEXT,                /* an identifier is not UTF-8 or holds a control byte */
    MT_ERROR_KEY_TOO_LONG,            /* over MT_KEY_TEXT_MAX_LENGTH characters */
    MT_ERROR_KEY_NOT_BASE64,          /* not canonical Base64 */
    MT_ERROR_STRING_TO_SIGN_TOO_LONG, /* over MT_STRING_TO_SIGN_MAX_LENGTH bytes */
    MT_ERROR_BUFFER_TOO_SMALL,        /* *length tells how long the text is */
    MT_ERROR_NULL_ARGUMENT,           /* a pointer that must not be NULL is */
    MT_ERROR_DATE_IMPOSSIBLE,         /* not a day of the Gregorian calendar */
    MT_ERROR_DATE_OUT_OF_RANGE,       /* before 1970-01-02 or after 2106-02-07 */
    MT_ERROR_IDENTIFIER_IS_KEY,       /* an identifier is the key text, which res would show */
    MT_ERROR_STRUCT_SIZE,             /* a struct's size member is below its first version's */
    MT_STATUS_MAX_ENUM = 0x7FFFFFFF
} mt_status;

/* Limits. Buffers of these lengths plus one for the terminating zero always suffice. */
#define MT_KEY_TEXT_MAX_LENGTH 80
#define MT_STRING_TO_SIGN_MAX_LENGTH 511
#define MT_SIGNATURE_MAX_LENGTH 44
/* As if every byte of res and of the longest signature were escaped. */
#define MT_TOKEN_MAX_LENGTH 1653

/* One token's inputs. Texts are zero-terminated UTF-8; NULL reads as empty. White space at
 * either end of a text is ignored. Identifiers the type does not use are not read. */
typedef struct mt_request {
    mt_app_type type;
    mt_method method;
    uint32_t et; /* expiry: seconds since 1970-01-01 00:00 UTC */
    const char* product_id;
    const char* device_name;
    const char* user_id;
    const char* project_id;
    const char* group_id;
    const char* key; /* the access key as Base64 text */
} mt_request;

/* An MQTT password request signed with md5, every text NULL and et 0. */
#define MT_REQUEST_INIT \
    { MT_APP_MQTT_PASSWORD, MT_METHOD_MD5, 0, NULL, NULL, NULL, NULL, NULL, NULL }

/* The three writers check the request, then write one text and its terminating zero into
 * out[0..capacity) and store the text's length in *length (length may be NULL). A buffer that
 * is too small gets nothing written and MT_ERROR_BUFFER_TOO_SMALL, with *length set, so capacity
 * 0 asks for the length. A refused request gets its status, and *field (field may be NULL) names
 * the input; MT_FIELD_NONE otherwise. Decoded key bytes, HMAC pads and digest states are wiped
 * before any function here returns. */

/* "version=…&res=…&et=…&method=…&sign=…" */
MIRAVELTOKEN_API mt_status mt_token(const mt_request* request, char* out, size_t capacity,
                                    size_t* length, mt_field* field);
/* The signature as plain Base64, as it stands unescaped in the token. */
MIRAVELTOKEN_API mt_status mt_signature(const mt_request* request, char* out, size_t capacity,
                                        size_t* length, mt_field* field);
/* The four lines that are signed: et, method, res and version. The key is not read (it may be
 * empty), except that an identifier may not be its text. */
MIRAVELTOKEN_API mt_status mt_string_to_sign(const mt_request* request, char* out, size_t capacity,
                                             size_t* length, mt_field* field);

/* Whether the request makes a token, without signing it. */
MIRAVELTOKEN_API mt_status mt_check_request(const mt_request* request, mt_field* field);
/* Whether key text can sign: MT_OK, MT_ERROR_EMPTY, MT_ERROR_KEY_TOO_LONG or
 * MT_ERROR_KEY_NOT_BASE64. */
MIRAVELTOKEN_API mt_status mt_check_key(const char* key);

/* The et of 00:00 China Standard Time (UTC+8) on a date, written to *et when the status is
 * MT_OK. */
MIRAVELTOKEN_API mt_status mt_expiry_from_date(int year, int month, int day, uint32_t* et);

/* For front ends that show a token's parts as they are typed. Hosted builds only (since 1.3). */

/* res as it is signed, unescaped; like mt_string_to_sign, without the key. */
MIRAVELTOKEN_API mt_status mt_res(const mt_request* request, char* out, size_t capacity,
                                  size_t* length, mt_field* field);

/* The forms an expiry is written in. */
typedef enum mt_expiry_form {
    MT_EXPIRY_DATE = 0,     /* "2030-01-01": 00:00 UTC+8 that day, written strictly so */
    MT_EXPIRY_LIFETIME = 1, /* "90d", "12h": a whole number and s, m, h, d or w after now */
    MT_EXPIRY_SECONDS = 2,  /* "1893427200": et itself, one to ten digits */
    MT_EXPIRY_FORM_MAX_ENUM = 0x7FFFFFFF
} mt_expiry_form;

/* How an expiry text reads. Values never change; new ones are added at the end. */
typedef enum mt_expiry_reading {
    MT_EXPIRY_OK = 0,
    MT_EXPIRY_NOT_A_DATE,        /* not in the form YYYY-MM-DD */
    MT_EXPIRY_DATE_IMPOSSIBLE,   /* in the form, but not a day of the Gregorian calendar */
    MT_EXPIRY_DATE_OUT_OF_RANGE, /* before 1970-01-02 or after 2106-02-07 */
    MT_EXPIRY_NOT_A_LIFETIME,    /* not a whole number of at most ten digits and a unit */
    MT_EXPIRY_TOO_LATE,          /* a lifetime that ends after 2106-02-07 06:28:15 UTC */
    MT_EXPIRY_NOT_SECONDS,       /* not one to ten digits with a value that fits 32 bits */
    MT_EXPIRY_UNKNOWN_FORM,      /* form is not an mt_expiry_form */
    MT_EXPIRY_READING_MAX_ENUM = 0x7FFFFFFF
} mt_expiry_reading;

/* Reads text (zero-terminated; white space at either end ignored) in the given form, writing et
 * when the reading is MT_EXPIRY_OK. now (seconds since 1970-01-01 00:00 UTC) is where a lifetime
 * starts. A NULL text or et reads as MT_EXPIRY_UNKNOWN_FORM. */
MIRAVELTOKEN_API mt_expiry_reading mt_expiry_from_text(mt_expiry_form form, const char* text,
                                                       int64_t now, uint32_t* et);
/* "not a date", "too late", …: for logs. Never NULL. */
MIRAVELTOKEN_API const char* mt_expiry_reading_text(mt_expiry_reading reading);

/* The expiry a front end starts with: 00:00 UTC+8 on the local date a year after now, where
 * utc_offset_seconds is the local offset from UTC a year after now (east positive; it may
 * differ from today's where clocks change). Writes et and returns MT_OK, or returns
 * MT_ERROR_DATE_OUT_OF_RANGE; MT_ERROR_NULL_ARGUMENT for a NULL et. */
MIRAVELTOKEN_API mt_status mt_default_expiry(int64_t now, int32_t utc_offset_seconds, uint32_t* et);

/* 1 when a token with this et has expired at now: from the second after et on; 0 before. */
MIRAVELTOKEN_API int mt_has_expired(uint32_t et, int64_t now);

/* Checking tokens, where a broker or a gateway accepts them. Hosted builds only: the reader
 * behind it uses the heap, which the firmware build does without. */

/* The verdict on a token: accepted, or the first reason in this order that it is not. Values
 * never change; new ones are added at the end. */
typedef enum mt_verdict {
    MT_ACCEPTED = 0,
    MT_VERDICT_MALFORMED,          /* not a token as this system writes it */
    MT_VERDICT_WRONG_TYPE,         /* of another application type than options->type */
    MT_VERDICT_METHOD_NOT_ALLOWED, /* signed with a method options->methods leaves out */
    MT_VERDICT_NO_KEY,             /* the lookup knows no key that can sign for its scope */
    MT_VERDICT_SIGNATURE_MISMATCH, /* the signature is not the one the key gives */
    MT_VERDICT_EXPIRED,            /* the signature is the key's, but the token has expired */
    MT_VERDICT_MAX_ENUM = 0x7FFFFFFF
} mt_verdict;

/* Finds the key for a token's scope: scope holds its type, method, et and identifiers exactly
 * as signed (zero-terminated, valid during the call), and a NULL key. Returns the key as Base64
 * text, valid until mt_verify returns, or NULL when there is none. */
typedef const char* (*mt_key_lookup)(void* context, const mt_request* scope);

/* What a use of tokens accepts. Start from MT_VERIFY_OPTIONS_INIT: size tells the library which
 * members the caller knows of, so that the struct can grow. */
typedef struct mt_verify_options {
    size_t size;       /* sizeof(mt_verify_options) */
    int type;          /* an mt_app_type, or -1 for any */
    uint32_t methods;  /* a mask of 1 << mt_method */
    int ignore_expiry; /* nonzero: accept an expired token whose signature is the key's */
} mt_verify_options;

/* Any type, every method, expiry checked. */
#define MT_VERIFY_OPTIONS_INIT \
    { sizeof(mt_verify_options), -1, 7u, 0 }

/* Reads token[0..length) and writes the verdict to *verdict: MT_OK, or MT_ERROR_NULL_ARGUMENT
 * (token, lookup or verdict NULL; options may be NULL for the defaults), MT_ERROR_UNKNOWN_TYPE
 * (options->type is neither -1 nor an mt_app_type) or MT_ERROR_UNKNOWN_METHOD (options->methods
 * has a bit that is no mt_method's), which leave *verdict as it was. now is the time in
 * seconds since 1970-01-01 00:00 UTC. Signatures are compared in time that does not depend on
 * where they differ. */
MIRAVELTOKEN_API mt_status mt_verify(const char* token, size_t length, mt_key_lookup lookup,
                                     void* context, int64_t now, const mt_verify_options* options,
                                     mt_verdict* verdict);

/* "accepted", "expired", …, or "unknown verdict" for a value that is none: for logs. Never NULL. */
MIRAVELTOKEN_API const char* mt_verdict_text(mt_verdict verdict);

/* Since 1.4: verification that says why, and what the token grants, so that a gateway never reads
 * the token itself. */

/* Bytes of the token text given to mt_verify_token: not zero-terminated. */
typedef struct mt_text_view {
    const char* data;
    size_t length;
} mt_text_view;

/* What mt_verify_token found. Start from MT_VERIFICATION_INIT: size tells the library which
 * members the caller knows of, and the library writes those alone, so that the struct can grow. */
typedef struct mt_verification {
    size_t size; /* sizeof(mt_verification) */
    mt_verdict verdict;
    /* Why it was refused, as a code of the engine's problem table (mt_problem_name): the
     * verdict's own, or for a malformed token the reader's first problem; 0 when accepted. The
     * field it turns on, and where in the token (length 0: nowhere in particular). */
    uint32_t problem;
    mt_field problem_field;
    size_t problem_offset;
    size_t problem_length;
    uint32_t problem_number;   /* the sizes a few problems name, such as a signature's length */
    uint32_t problem_expected; /* and the length its method gives */
    /* The rest only when has_scope is nonzero, that is for a well-formed token whatever its
     * verdict: its type, method and et, and its res and identifiers as views into the token,
     * written as the token escapes them (as a keys file names them), the identifiers the type
     * does not use empty. */
    int has_scope;
    mt_app_type type;
    mt_method method;
    uint32_t et;
    mt_text_view res;
    mt_text_view product_id;
    mt_text_view device_name;
    mt_text_view user_id;
    mt_text_view project_id;
    mt_text_view group_id;
} mt_verification;

/* Nothing found yet: the verdict malformed, never accepted, until mt_verify_token writes one. */
#define MT_VERIFICATION_INIT                                                                    \
    {                                                                                           \
        sizeof(mt_verification), MT_VERDICT_MALFORMED, 0, MT_FIELD_NONE, 0, 0, 0, 0, 0,         \
            MT_APP_MQTT_PASSWORD, MT_METHOD_MD5, 0, {NULL, 0}, {NULL, 0}, {NULL, 0}, {NULL, 0}, \
            {NULL, 0}, {                                                                        \
            NULL, 0                                                                             \
        }                                                                                       \
    }

/* mt_verify with the whole finding: *result gets the verdict, the problem and the token's scope.
 * The statuses are mt_verify's, and MT_ERROR_STRUCT_SIZE for a result->size below this first
 * version's; on any status but MT_OK *result is left as it was. */
MIRAVELTOKEN_API mt_status mt_verify_token(const char* token, size_t length, mt_key_lookup lookup,
                                           void* context, int64_t now,
                                           const mt_verify_options* options,
                                           mt_verification* result);

/* A problem code's stable name ("signature_mismatch", "empty_identifier", …), or
 * "unknown_problem" for a value that is none: for logs and metrics. Never NULL. */
MIRAVELTOKEN_API const char* mt_problem_name(uint32_t problem);

/* The problem of a verification in English, for the token it was made from, as the writers above
 * write texts (MT_ERROR_BUFFER_TOO_SMALL with *length set when out is too small). It quotes at
 * most a short piece of the token and never a key's shape. MT_ERROR_NULL_ARGUMENT for a NULL
 * token or result, MT_ERROR_STRUCT_SIZE as for mt_verify_token. */
MIRAVELTOKEN_API mt_status mt_verification_text(const char* token, size_t token_length,
                                                const mt_verification* result, char* out,
                                                size_t capacity, size_t* length);

/* "ok", "empty", "buffer too small", …: for logs. Never NULL. */
MIRAVELTOKEN_API const char* mt_status_text(mt_status status);
/* "product_id", "key", …; "" for MT_FIELD_NONE. Never NULL. */
MIRAVELTOKEN_API const char* mt_field_name(mt_field field);

#ifdef __cplusplus
}
#endif

#endif
