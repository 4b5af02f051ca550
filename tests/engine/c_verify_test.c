/* The C interface's verifier and version, natively: every vector token is accepted under its
 * own key and scope and refused for each reason, and a caller that knows fewer option members
 * than the library gets the defaults for the rest. */
#include <miraveltoken/miraveltoken.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "c_checks.h"
#include "token_vectors.h"

static int SameText(const char* a, const char* b) {
    return strcmp(a != NULL ? a : "", b != NULL ? b : "") == 0;
}

/* The vector's key for exactly the vector's scope, and none for any other. */
static const char* VectorKey(void* context, const mt_request* scope) {
    const mt_request* expected = &((const token_vector*)context)->request;
    const int mqtt = expected->type == MT_APP_MQTT_PASSWORD;
    const int user = expected->type == MT_APP_API_USER;
    const int same = scope->type == expected->type && scope->method == expected->method &&
                     scope->et == expected->et && scope->key == NULL &&
                     (!mqtt || (SameText(scope->product_id, expected->product_id) &&
                                SameText(scope->device_name, expected->device_name))) &&
                     (!user || SameText(scope->user_id, expected->user_id)) &&
                     (mqtt || user ||
                      (SameText(scope->project_id, expected->project_id) &&
                       SameText(scope->group_id, expected->group_id)));
    return same ? expected->key : NULL;
}

static mt_verdict VerdictOf(const char* token, const token_vector* v, int64_t now,
                            const mt_verify_options* options) {
    mt_verdict verdict = MT_VERDICT_MAX_ENUM;
    if (mt_verify(token, strlen(token), VectorKey, (void*)v, now, options, &verdict) != MT_OK) {
        return MT_VERDICT_MAX_ENUM;
    }
    return verdict;
}

int main(void) {
    Check(mt_version() == MT_VERSION && MT_VERSION == ((1 << 16) | (2 << 8)), "version", 0);
    for (int i = 0; i < (int)(sizeof kTokenVectors / sizeof kTokenVectors[0]); ++i) {
        const token_vector* v = &kTokenVectors[i];
        const int64_t et = v->request.et;
        Check(VerdictOf(v->token, v, et, NULL) == MT_ACCEPTED, "accepted", i);
        Check(VerdictOf(v->token, v, et + 1, NULL) == MT_VERDICT_EXPIRED, "expired", i);

        mt_verify_options late = MT_VERIFY_OPTIONS_INIT;
        late.ignore_expiry = 1;
        Check(VerdictOf(v->token, v, et + 1, &late) == MT_ACCEPTED, "expiry ignored", i);
        /* A caller built before ignore_expiry existed: the library reads no further. */
        late.size = offsetof(mt_verify_options, ignore_expiry);
        Check(VerdictOf(v->token, v, et + 1, &late) == MT_VERDICT_EXPIRED, "older options", i);

        mt_verify_options other = MT_VERIFY_OPTIONS_INIT;
        other.type = (v->request.type + 1) % 3;
        Check(VerdictOf(v->token, v, et, &other) == MT_VERDICT_WRONG_TYPE, "wrong type", i);
        other = (mt_verify_options)MT_VERIFY_OPTIONS_INIT;
        other.methods = 7u & ~(1u << v->request.method);
        Check(VerdictOf(v->token, v, et, &other) == MT_VERDICT_METHOD_NOT_ALLOWED, "method", i);

        char tampered[MT_TOKEN_MAX_LENGTH + 1];
        strcpy(tampered, v->token);
        char* sign = strstr(tampered, "&sign=") + 6;
        *sign = *sign == 'A' ? 'B' : 'A';
        Check(VerdictOf(tampered, v, et, NULL) == MT_VERDICT_SIGNATURE_MISMATCH, "tampered", i);
        strcpy(tampered, v->token);
        strcat(tampered, "&x=1");
        Check(VerdictOf(tampered, v, et, NULL) == MT_VERDICT_MALFORMED, "malformed", i);

        token_vector keyless = *v;
        keyless.request.key = NULL;
        Check(VerdictOf(v->token, &keyless, et, NULL) == MT_VERDICT_NO_KEY, "no key", i);
    }
    mt_verdict verdict;
    Check(mt_verify(NULL, 0, VectorKey, NULL, 0, NULL, &verdict) == MT_ERROR_NULL_ARGUMENT &&
              mt_verify("x", 1, NULL, NULL, 0, NULL, &verdict) == MT_ERROR_NULL_ARGUMENT &&
              mt_verify("x", 1, VectorKey, NULL, 0, NULL, NULL) == MT_ERROR_NULL_ARGUMENT,
          "null arguments", 0);
    Check(strcmp(mt_verdict_text(MT_VERDICT_EXPIRED), "expired") == 0 &&
              strcmp(mt_verdict_text(MT_ACCEPTED), "accepted") == 0,
          "verdict texts", 0);
    return Finish();
}
