/* The C interface's hosted part, natively: every vector token is accepted under its own key and
 * scope and refused for each reason, with the problem's code and place and the token's scope in
 * the finding; a caller that knows fewer option members than the library gets the defaults for
 * the rest, and res and the string to sign come without a key. */
#include <miraveltoken/miraveltoken.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "c_checks.h"
#include "token_vectors.h"

/* Runs the verifying and display functions of the C interface over kTokenVectors and passes the
   outcomes to Check, with Finish giving the exit status. VectorKey is the key callback: its
   context is the vector under test, and it gives out the key only when the scope read from the
   token equals the vector's request, so a misread scope shows up as a missing key. VerdictOf calls
   mt_verify and mt_verify_token with the same arguments and turns a disagreement into
   MT_VERDICT_MAX_ENUM, which none of its callers expects. The checks on struct sizes, option
   values and null arguments call the library directly. SameText treats NULL as empty text. */
static int SameText(const char* a, const char* b) {
    return strcmp(a != NULL ? a : "", b != NULL ? b : "") == 0;
}

/* The vector's key for exactly the vector's scope, and none for any other. */
static const char* VectorKey(void* context, const mt_request* scope) {
    /* context must point at a token_vector. It is read before anything else, so a NULL context can
       only be passed where the library refuses the call without asking for a key. */
    const mt_request* expected = &((const token_vector*)context)->request;
    const int mqtt = expected->type == MT_APP_MQTT_PASSWORD;
    const int user = expected->type == MT_APP_API_USER;
    /* Identifiers count only for the type that uses them: product and device for MQTT, the user
       for an API user, project and group otherwise. scope->key must be NULL because supplying the
       key is this callback's job. */
    const int same = scope->type == expected->type && scope->method == expected->method &&
                     scope->et == expected->et && scope->key == NULL &&
                     (!mqtt || (SameText(scope->product_id, expected->product_id) &&
                                SameText(scope->device_name, expected->device_name))) &&
                     (!user || SameText(scope->user_id, expected->user_id)) &&
                     (mqtt || user ||
                      (SameText(scope->project_id, expected->project_id) &&
                       SameText(scope->group_id, expected->group_id)));
    /* A vector whose own key is NULL yields NULL even on a full match, which is how main provokes
       MT_VERDICT_NO_KEY. */
    return same ? expected->key : NULL;
}

/* Whether a view of the token holds the identifier as the token writes it: its bytes, with "%"
 * and two upper-case hex digits for each of the seven the token escapes. */
static int ViewHolds(mt_text_view view, const char* identifier) {
    char escaped[MT_TOKEN_MAX_LENGTH + 1];
    size_t length = 0;
    /* A NULL identifier counts as empty, so the view must then have length 0. VerdictOf relies on
       this for fields that the token's type does not carry. */
    for (const char* c = identifier != NULL ? identifier : ""; *c != '\0'; ++c) {
        /* strchr would also match a terminating zero, but the loop ends before *c can be one. For
           "a/b" the buffer becomes a%2Fb and length 5; the zero that sprintf appends is not
           counted. */
        if (strchr("+ /%#&=", *c) != NULL) {
            length += (size_t)sprintf(escaped + length, "%%%02X", (unsigned char)*c);
        } else {
            escaped[length++] = *c;
        }
    }
    /* The lengths are compared first, so memcmp stays inside the view, and an empty view may carry
       any data pointer. */
    return view.length == length && (length == 0 || memcmp(view.data, escaped, length) == 0);
}

/* The verdict of mt_verify, checked against mt_verify_token's finding: the same verdict, the
 * verdict's own problem code on a refusal of a well-formed token, and the token's scope. */
static mt_verdict VerdictOf(const char* token, const token_vector* v, int64_t now,
                            const mt_verify_options* options) {
    mt_verdict verdict = MT_VERDICT_MAX_ENUM;
    mt_verification found = MT_VERIFICATION_INIT;
    /* The cast drops const only because the callback's context is a plain void pointer; VectorKey
       does not write through it. */
    if (mt_verify(token, strlen(token), VectorKey, (void*)v, now, options, &verdict) != MT_OK ||
        mt_verify_token(token, strlen(token), VectorKey, (void*)v, now, options, &found) != MT_OK ||
        found.verdict != verdict) {
        return MT_VERDICT_MAX_ENUM;
    }
    /* A malformed token has no scope to compare, so this branch has to come before the comparisons
       below. It asks for a nonzero problem and for has_scope to be 0 instead. */
    if (verdict == MT_VERDICT_MALFORMED) {
        return found.has_scope == 0 && found.problem != 0 ? verdict : MT_VERDICT_MAX_ENUM;
    }
    const mt_request* r = &v->request;
    /* An identifier foreign to the type is expected as NULL, which means an empty view. res is
       compared by address: its view must point into the caller's own token, just past the 5
       characters of "&res=", and not at a copy. */
    const int scope =
        found.has_scope && found.type == r->type && found.method == r->method &&
        found.et == r->et &&
        ViewHolds(found.product_id, r->type == MT_APP_MQTT_PASSWORD ? r->product_id : NULL) &&
        ViewHolds(found.device_name, r->type == MT_APP_MQTT_PASSWORD ? r->device_name : NULL) &&
        ViewHolds(found.user_id, r->type == MT_APP_API_USER ? r->user_id : NULL) &&
        ViewHolds(found.project_id, r->type == MT_APP_API_GROUP ? r->project_id : NULL) &&
        ViewHolds(found.group_id, r->type == MT_APP_API_GROUP ? r->group_id : NULL) &&
        found.res.data == strstr(token, "&res=") + 5;
    /* An accepted token must report problem 0. For a refusal the verdict picks the expected name,
       and any verdict not listed falls through to "method_not_allowed". */
    const int problem =
        verdict == MT_ACCEPTED
            ? found.problem == 0
            : strcmp(mt_problem_name(found.problem),
                     verdict == MT_VERDICT_NO_KEY               ? "no_key"
                     : verdict == MT_VERDICT_SIGNATURE_MISMATCH ? "signature_mismatch"
                     : verdict == MT_VERDICT_EXPIRED            ? "expired"
                     : verdict == MT_VERDICT_WRONG_TYPE         ? "wrong_type"
                                                                : "method_not_allowed") == 0;
    return scope && problem ? verdict : MT_VERDICT_MAX_ENUM;
}

/* The finding's growth by size: a caller's smaller struct is refused, a larger one (from a newer
 * header) gets what this library knows, and the problem reads as text with its place. */
static void CheckFindings(void) {
    const token_vector* v = &kTokenVectors[0];
    char tampered[MT_TOKEN_MAX_LENGTH + 1];
    strcpy(tampered, v->token);
    /* The offset skips the 6 characters of "&sign=". Swapping the first signature character
       between A and B is certain to change it and keeps it in the Base64 alphabet, so the token
       still parses and only its signature is wrong. */
    char* sign = strstr(tampered, "&sign=") + 6;
    *sign = *sign == 'A' ? 'B' : 'A';
    mt_verification found = MT_VERIFICATION_INIT;
    /* now equals et, the last second at which the token is valid, so expiry cannot be the problem
       reported. The offset counts from the start of the token to the first character of the
       signature. */
    Check(mt_verify_token(tampered, strlen(tampered), VectorKey, (void*)v, v->request.et, NULL,
                          &found) == MT_OK &&
              found.problem_field == MT_FIELD_SIGN &&
              found.problem_offset == (size_t)(sign - tampered),
          "where the signature is", 0);
    char text[200];
    size_t length = 0;
    Check(mt_verification_text(tampered, strlen(tampered), &found, text, sizeof text, &length) ==
                  MT_OK &&
              strstr(text, "the signature does not match the key") != NULL &&
              mt_verification_text(tampered, strlen(tampered), &found, text, 3, &length) ==
                  MT_ERROR_BUFFER_TOO_SMALL &&
              length > 3,
          "finding as text", 0);

    /* Copying again undoes the changed signature. The vector must be at least 4 characters shorter
       than MT_TOKEN_MAX_LENGTH for the appended field to fit. */
    strcpy(tampered, v->token);
    strcat(tampered, "&x=1");
    found = (mt_verification)MT_VERIFICATION_INIT;
    /* The problem's place covers the field's name alone: length 1, starting at x and not at the &
       before it. */
    Check(mt_verify_token(tampered, strlen(tampered), VectorKey, (void*)v, 0, NULL, &found) ==
                  MT_OK &&
              strcmp(mt_problem_name(found.problem), "unknown_field") == 0 &&
              found.problem_length == 1 && tampered[found.problem_offset] == 'x' &&
              !found.has_scope,
          "malformed finding", 0);

    /* newer stands for members that a later header might append. The marker bytes written over it
       reveal any write beyond the part this library knows. */
    struct {
        mt_verification found;
        char newer[16];
    } grown;
    memset(&grown, 0x5A, sizeof grown);
    /* The size must be set after the memset, which would otherwise overwrite it. It covers the
       whole of grown, and the call has to leave it at that value. */
    grown.found.size = sizeof grown;
    Check(mt_verify_token(v->token, strlen(v->token), VectorKey, (void*)v, v->request.et, NULL,
                          &grown.found) == MT_OK &&
              grown.found.verdict == MT_ACCEPTED && grown.found.size == sizeof grown &&
              grown.newer[0] == 0x5A && grown.newer[15] == 0x5A,
          "newer caller", 0);
    found = (mt_verification)MT_VERIFICATION_INIT;
    /* The size now ends just before group_id, so the struct cannot hold a whole finding. The call
       is refused, and the verdict reads malformed, not accepted, although the token itself is
       good. */
    found.size = offsetof(mt_verification, group_id);
    Check(mt_verify_token(v->token, strlen(v->token), VectorKey, (void*)v, 0, NULL, &found) ==
                  MT_ERROR_STRUCT_SIZE &&
              found.verdict == MT_VERDICT_MALFORMED,
          "older caller", 0);
    /* Numbers outside the known range still give a string that strcmp can read: a fallback text
       for a problem, an empty one for a field. */
    Check(strcmp(mt_problem_name(0), "ok") == 0 &&
              strcmp(mt_problem_name(100000), "unknown_problem") == 0 &&
              strcmp(mt_status_text(MT_ERROR_STRUCT_SIZE), "struct size too small") == 0 &&
              strcmp(mt_field_name(MT_FIELD_SIGN), "sign") == 0 &&
              strcmp(mt_field_name((mt_field)99), "") == 0,
          "names", 0);
}

/* What a front end shows as the user types: res and the string to sign before there is a key,
 * and expiries read from text. */
static void CheckDisplayParts(void) {
    for (int i = 0; i < (int)(sizeof kTokenVectors / sizeof kTokenVectors[0]); ++i) {
        /* Works on a copy, so clearing the key leaves the shared vector intact for main. */
        mt_request keyless = kTokenVectors[i].request;
        keyless.key = NULL;
        char text[MT_TOKEN_MAX_LENGTH + 1];
        char res[MT_STRING_TO_SIGN_MAX_LENGTH + 1];
        /* Starts at MT_FIELD_KEY so that the check below proves a successful mt_res resets it to
           MT_FIELD_NONE. */
        mt_field field = MT_FIELD_KEY;
        Check(mt_res(&keyless, res, sizeof res, NULL, &field) == MT_OK && field == MT_FIELD_NONE,
              "res without a key", i);
        Check(mt_string_to_sign(&keyless, text, sizeof text, NULL, NULL) == MT_OK &&
                  strstr(text, res) != NULL,
              "string to sign without a key", i);
        /* The token's res is the same text escaped, so it starts with the same first part. */
        Check(strncmp(strstr(kTokenVectors[i].token, "&res=") + 5, res, 5) == 0, "res", i);
        /* The same keyless request that was good enough for mt_res is refused here. field was
           MT_FIELD_NONE after mt_res, so MT_FIELD_KEY must come from this call. */
        Check(mt_token(&keyless, text, sizeof text, NULL, &field) == MT_ERROR_EMPTY &&
                  field == MT_FIELD_KEY,
              "a token still needs the key", i);
    }
    /* Index 3 has to stay an API user request, the type whose scope includes user_id, if the
       vectors are ever reordered. */
    mt_request shown = kTokenVectors[3].request; /* user 42 */
    shown.user_id = "cGxh";
    shown.key = "cGxh";
    mt_field field = MT_FIELD_NONE;
    /* The identifier equals the key, so showing res would show the key. The refusal is expected
       even though no buffer is given, and it names the field to correct. */
    Check(mt_res(&shown, NULL, 0, NULL, &field) == MT_ERROR_IDENTIFIER_IS_KEY &&
              field == MT_FIELD_USER_ID,
          "res never shows a key", 0);

    /* et is the expected result for MT_EXPIRY_OK only. 90d gives 1700000000 + 7776000 =
       1707776000, while 9999w adds 6047395200 and passes the 32-bit limit of 4294967295. Blanks
       around a date are tolerated, and NULL text is reported like an unknown form. */
    struct {
        mt_expiry_form form;
        const char* text;
        mt_expiry_reading reading;
        uint32_t et;
    } const cases[] = {
        {MT_EXPIRY_DATE, " 2023-10-23\n", MT_EXPIRY_OK, 1697990400u},
        {MT_EXPIRY_DATE, "2023-02-29", MT_EXPIRY_DATE_IMPOSSIBLE, 0},
        {MT_EXPIRY_DATE, "2106-02-08", MT_EXPIRY_DATE_OUT_OF_RANGE, 0},
        {MT_EXPIRY_DATE, "23-10-23", MT_EXPIRY_NOT_A_DATE, 0},
        {MT_EXPIRY_LIFETIME, "90d", MT_EXPIRY_OK, 1700000000u + 90u * 86400u},
        {MT_EXPIRY_LIFETIME, "90", MT_EXPIRY_NOT_A_LIFETIME, 0},
        {MT_EXPIRY_LIFETIME, "9999w", MT_EXPIRY_TOO_LATE, 0},
        {MT_EXPIRY_SECONDS, "4294967295", MT_EXPIRY_OK, 4294967295u},
        {MT_EXPIRY_SECONDS, "4294967296", MT_EXPIRY_NOT_SECONDS, 0},
        {(mt_expiry_form)7, "90d", MT_EXPIRY_UNKNOWN_FORM, 0},
        {MT_EXPIRY_DATE, NULL, MT_EXPIRY_UNKNOWN_FORM, 0},
    };
    for (int i = 0; i < (int)(sizeof cases / sizeof cases[0]); ++i) {
        /* 7 is a marker that no successful case yields, so finding it afterwards proves that a
           failed reading left et alone. */
        uint32_t et = 7;
        const mt_expiry_reading reading =
            mt_expiry_from_text(cases[i].form, cases[i].text, 1700000000, &et);
        Check(reading == cases[i].reading && et == (reading == MT_EXPIRY_OK ? cases[i].et : 7u),
              "expiry text", i);
    }
    Check(strcmp(mt_expiry_reading_text(MT_EXPIRY_TOO_LATE), "too late") == 0, "reading text", 0);

    uint32_t et = 0;
    /* 2023-11-14T22:13:20Z: a year later it is 2024-11-14 at UTC+8, 2024-11-13 at UTC. */
    Check(mt_default_expiry(1700000000, 8 * 3600, &et) == MT_OK && et == 1731513600u,
          "default expiry", 0);
    /* The same instant read at UTC falls on the day before, so the result is exactly 86400 less
       than above. */
    Check(mt_default_expiry(1700000000, 0, &et) == MT_OK && et == 1731427200u, "default expiry", 1);
    Check(mt_default_expiry(4294967295, 0, &et) == MT_ERROR_DATE_OUT_OF_RANGE &&
              mt_default_expiry(0, 0, NULL) == MT_ERROR_NULL_ARGUMENT,
          "default expiry", 2);
    /* et itself is still valid; expiry begins one second later. A clock before 1970 gives a
       negative now, which must not wrap into a large one. */
    Check(!mt_has_expired(1000, 1000) && mt_has_expired(1000, 1001) && !mt_has_expired(1000, -5),
          "has expired", 0);
}

int main(void) {
    CheckDisplayParts();
    CheckFindings();
    /* Compares the linked library with the header in use. The major number sits from bit 16 and
       the minor from bit 8, so the expected value is 65536 + 1024 = 66560. */
    Check(mt_version() == MT_VERSION && MT_VERSION == ((1 << 16) | (4 << 8)), "version", 0);
    for (int i = 0; i < (int)(sizeof kTokenVectors / sizeof kTokenVectors[0]); ++i) {
        const token_vector* v = &kTokenVectors[i];
        /* Held in 64 bits so that et + 1 cannot wrap to 0 when et is the largest 32-bit value. */
        const int64_t et = v->request.et;
        Check(VerdictOf(v->token, v, et, NULL) == MT_ACCEPTED, "accepted", i);
        Check(VerdictOf(v->token, v, et + 1, NULL) == MT_VERDICT_EXPIRED, "expired", i);

        mt_verify_options late = MT_VERIFY_OPTIONS_INIT;
        late.ignore_expiry = 1;
        Check(VerdictOf(v->token, v, et + 1, &late) == MT_ACCEPTED, "expiry ignored", i);
        /* A caller built before ignore_expiry existed: the library reads no further. */
        late.size = offsetof(mt_verify_options, ignore_expiry);
        /* ignore_expiry is still 1 in memory, but size now ends before it, so the default applies
           and the token counts as expired. */
        Check(VerdictOf(v->token, v, et + 1, &late) == MT_VERDICT_EXPIRED, "older options", i);

        mt_verify_options other = MT_VERIFY_OPTIONS_INIT;
        /* Steps to another of the types 0 to 2, so 2 becomes 0. The value stays a known type, and
           the verdict is a mismatch rather than an argument error. */
        other.type = (v->request.type + 1) % 3;
        Check(VerdictOf(v->token, v, et, &other) == MT_VERDICT_WRONG_TYPE, "wrong type", i);
        other = (mt_verify_options)MT_VERIFY_OPTIONS_INIT;
        /* Each method has one bit. For method 1 the mask is 7 without 2, which is 5: the other
           methods stay allowed and only the token's own is refused. */
        other.methods = 7u & ~(1u << v->request.method);
        Check(VerdictOf(v->token, v, et, &other) == MT_VERDICT_METHOD_NOT_ALLOWED, "method", i);

        char tampered[MT_TOKEN_MAX_LENGTH + 1];
        strcpy(tampered, v->token);
        char* sign = strstr(tampered, "&sign=") + 6;
        *sign = *sign == 'A' ? 'B' : 'A';
        Check(VerdictOf(tampered, v, et, NULL) == MT_VERDICT_SIGNATURE_MISMATCH, "tampered", i);
        /* Starts again from the good token, so the extra field is the only thing wrong with it. */
        strcpy(tampered, v->token);
        strcat(tampered, "&x=1");
        Check(VerdictOf(tampered, v, et, NULL) == MT_VERDICT_MALFORMED, "malformed", i);

        /* Only the copy loses its key; the scope still matches, so VerdictOf can check the
           finding's scope as usual. */
        token_vector keyless = *v;
        keyless.request.key = NULL;
        Check(VerdictOf(v->token, &keyless, et, NULL) == MT_VERDICT_NO_KEY, "no key", i);
    }
    mt_verdict verdict;
    /* VectorKey must not be reached in these calls, since it would read through the NULL context. */
    Check(mt_verify(NULL, 0, VectorKey, NULL, 0, NULL, &verdict) == MT_ERROR_NULL_ARGUMENT &&
              mt_verify("x", 1, NULL, NULL, 0, NULL, &verdict) == MT_ERROR_NULL_ARGUMENT &&
              mt_verify("x", 1, VectorKey, NULL, 0, NULL, NULL) == MT_ERROR_NULL_ARGUMENT,
          "null arguments", 0);
    Check(strcmp(mt_verdict_text(MT_VERDICT_EXPIRED), "expired") == 0 &&
              strcmp(mt_verdict_text(MT_ACCEPTED), "accepted") == 0,
          "verdict texts", 0);
    /* Values outside the enums are refused, never narrowed onto one that exists: 256 would be
     * the MQTT type in a byte, and "accepted" among the verdicts. */
    const struct {
        /* A plain int, so that the table can hold values outside the enum. The type -1 is not
           itself refused, which lets its row reach the check on methods, where 8 lies beyond the
           three known bits. 0x101 would pass as 1 if cut to a byte. */
        int type;
        uint32_t methods;
        mt_status status;
    } unknown[] = {
        {256, 7u, MT_ERROR_UNKNOWN_TYPE},
        {-2, 7u, MT_ERROR_UNKNOWN_TYPE},
        {3, 7u, MT_ERROR_UNKNOWN_TYPE},
        {-1, 8u, MT_ERROR_UNKNOWN_METHOD},
        {MT_APP_MQTT_PASSWORD, 0x101u, MT_ERROR_UNKNOWN_METHOD},
    };
    const token_vector* mqtt = &kTokenVectors[0];
    for (int i = 0; i < (int)(sizeof unknown / sizeof unknown[0]); ++i) {
        mt_verify_options options = MT_VERIFY_OPTIONS_INIT;
        options.type = unknown[i].type;
        options.methods = unknown[i].methods;
        /* Set anew in each round, so the check shows that a refused call leaves the caller's
           verdict untouched. */
        verdict = MT_VERDICT_MAX_ENUM;
        Check(mt_verify(mqtt->token, strlen(mqtt->token), VectorKey, (void*)mqtt, mqtt->request.et,
                        &options, &verdict) == unknown[i].status &&
                  verdict == MT_VERDICT_MAX_ENUM,
              "unknown option values", i);
    }
    /* The last of these holds only while MT_VERDICT_EXPIRED has the highest value; a verdict added
       after it must be used here instead. */
    Check(strcmp(mt_verdict_text((mt_verdict)256), "unknown verdict") == 0 &&
              strcmp(mt_verdict_text((mt_verdict)-1), "unknown verdict") == 0 &&
              strcmp(mt_verdict_text((mt_verdict)(MT_VERDICT_EXPIRED + 1)), "unknown verdict") == 0,
          "unknown verdict texts", 0);
    return Finish();
}
