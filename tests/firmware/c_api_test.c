/* The C interface against the shared token vectors, every refusal, and every buffer length:
 * built natively and for the emulated Cortex-M4 board, from this one source. */
#include <miraveltoken/miraveltoken.h>

#include <stdio.h>
#include <string.h>

#include "c_checks.h"
#include "token_vectors.h"

/* The cast to int matches the loop indexes. It works on arrays alone: a pointer would give the
   size of the pointer, not of what it points to. */
#define COUNT(array) ((int)(sizeof(array) / sizeof((array)[0])))

/* Built against a library with one method (MIRAVEL_ONLY_METHOD), the requests of the others are
 * refused as an unknown method, and the refusals are checked with that one method. */
#ifdef MIRAVEL_ONLY_METHOD
static int Signs(mt_method method) {
    return method == MIRAVEL_ONLY_METHOD;
}
#else
/* With no single method chosen, no vector or refusal row is skipped. */
static int Signs(mt_method method) {
    (void)method;
    return 1;
}
#endif

/* Whether this build signs the vector's method; else checks that it refuses it, and says no. */
static int SignsVector(const mt_request* request, int i) {
    if (Signs(request->method)) {
        return 1;
    }
    char out[MT_TOKEN_MAX_LENGTH + 1];
    mt_field field = MT_FIELD_NONE;
    /* Status and field are checked together, so a refusal for some other reason, such as a bad
       key, does not pass for the missing method. */
    Check(mt_token(request, out, sizeof out, NULL, &field) == MT_ERROR_UNKNOWN_METHOD &&
              field == MT_FIELD_METHOD,
          "a method left out is refused", i);
    return 0;
}

/* The signature as it stands in the token, unescaped. */
static void SignatureOfToken(const char* token, char* out) {
    /* The token must contain "&sign=", and the signature must be its last field, because the copy
       runs to the terminator. The caller's buffer must hold MT_SIGNATURE_MAX_LENGTH characters and
       the terminator. */
    const char* sign = strstr(token, "&sign=") + 6;
    while (*sign != '\0') {
        /* Base64 has three characters that are escaped here: "%2B" is '+', "%2F" is '/', and any
           other escape is taken as '='. A signature ending in "Dw%3D%3D" comes out ending in
           "Dw==". */
        if (sign[0] == '%') {
            *out++ = strncmp(sign, "%2B", 3) == 0 ? '+' : strncmp(sign, "%2F", 3) == 0 ? '/' : '=';
            sign += 3;
        } else {
            *out++ = *sign++;
        }
    }
    *out = '\0';
}

static void TestVectors(void) {
    for (int i = 0; i < COUNT(kTokenVectors); ++i) {
        const token_vector* v = &kTokenVectors[i];
        if (!SignsVector(&v->request, i)) {
            continue;
        }
        char out[MT_TOKEN_MAX_LENGTH + 1];
        size_t length = 0;
        /* Starts as a field that success must not report, so the check for MT_FIELD_NONE below
           shows that mt_token resets it. */
        mt_field field = MT_FIELD_KEY;
        Check(mt_token(&v->request, out, sizeof out, &length, &field) == MT_OK, "token", i);
        Check(strcmp(out, v->token) == 0 && length == strlen(v->token), "token text", i);
        Check(field == MT_FIELD_NONE, "no field named", i);

        char expected[MT_SIGNATURE_MAX_LENGTH + 1];
        SignatureOfToken(v->token, expected);
        Check(mt_signature(&v->request, out, sizeof out, &length, NULL) == MT_OK &&
                  strcmp(out, expected) == 0 && length == strlen(expected),
              "signature", i);
        /* Across all vectors this asks only that the text has a line break and that the token
           opens with "version=". The exact text is compared once, after the loop. */
        Check(mt_string_to_sign(&v->request, out, sizeof out, &length, NULL) == MT_OK &&
                  strchr(out, '\n') != NULL && strstr(v->token, "version=") == v->token,
              "string to sign", i);
        Check(mt_check_request(&v->request, NULL) == MT_OK, "check request", i);
    }
    /* The four lines of one request, spelt out. */
    if (Signs(kTokenVectors[3].request.method)) {
        /* The lines are the expiry, the method, the resource and the version, with a newline
           between them and none after the last. */
        char text[MT_STRING_TO_SIGN_MAX_LENGTH + 1];
        mt_string_to_sign(&kTokenVectors[3].request, text, sizeof text, NULL, NULL);
        Check(strcmp(text, "1697990400\nmd5\nuserid/42\n2020-05-29") == 0, "four lines", 3);
    }
}

/* Every length a buffer can be short by: nothing written, the length told. */
static void TestBufferLengths(void) {
    for (int i = 0; i < COUNT(kTokenVectors); ++i) {
        const token_vector* v = &kTokenVectors[i];
        /* Skipped without a check, since TestVectors already checks that a method left out is
           refused. */
        if (!Signs(v->request.method)) {
            continue;
        }
        const size_t needed = strlen(v->token);
        /* One byte more than the longest token and its terminator, so that out[needed + 1] can be
           read for every vector. */
        char out[MT_TOKEN_MAX_LENGTH + 2];
        /* The terminator needs a byte too, so only the last round fits: for a token of 100
           characters, capacities 0 to 100 are refused and 101 succeeds. */
        for (size_t capacity = 0; capacity <= needed + 1; ++capacity) {
            /* Refilled in each round, so that a '#' found afterwards was left alone by this call.
               After the terminator it shows that nothing was written past the capacity. */
            memset(out, '#', sizeof out);
            size_t length = 0;
            mt_field field = MT_FIELD_KEY;
            const mt_status status = mt_token(&v->request, out, capacity, &length, &field);
            Check(length == needed && field == MT_FIELD_NONE, "length told", i);
            if (capacity <= needed) {
                Check(status == MT_ERROR_BUFFER_TOO_SMALL && out[0] == '#', "too small", i);
            } else {
                Check(status == MT_OK && out[needed] == '\0' && out[needed + 1] == '#',
                      "exactly large enough", i);
            }
        }
        size_t length = 0;
        /* How a caller sizes a buffer: a null buffer with capacity 0 still gets the length, which
           does not count the terminator. */
        Check(mt_token(&v->request, NULL, 0, &length, NULL) == MT_ERROR_BUFFER_TOO_SMALL &&
                  length == needed,
              "length asked with no buffer", i);
    }
}

static char g_longText[700];

/* Every call overwrites the same buffer, so a result holds only until the next call and two cannot
   be used at once. n may be at most 699, leaving room for the terminator. */
static const char* Repeated(char c, size_t n) {
    memset(g_longText, c, n);
    g_longText[n] = '\0';
    return g_longText;
}

static void TestLongestStringToSign(void);
static void TestLongestToken(const char* key);

static void TestRefusals(void) {
    struct Case {
        mt_request request;
        mt_status status;
        mt_field field;
    };
    const char* key = TEST_PLACEHOLDER_KEY;
    /* Requests are written by position: type, method, expiry, product, device, user, project,
       group, key. Each row has one fault, so the expected status and field are unambiguous. Type
       256 would become 0 if cut to eight bits. "\xff" is not valid UTF-8. "YWJ" is not a whole
       group of four, and in "cx==" the 'x' (49, binary 110001) leaves non-zero bits 0001 after the
       one byte it completes; "cw==" would leave none. */
    const struct Case cases[] = {
        {{(mt_app_type)3, MT_METHOD_MD5, 1, "p", "d", NULL, NULL, NULL, key},
         MT_ERROR_UNKNOWN_TYPE,
         MT_FIELD_TYPE},
        {{(mt_app_type)256, MT_METHOD_MD5, 1, "p", "d", NULL, NULL, NULL, key},
         MT_ERROR_UNKNOWN_TYPE,
         MT_FIELD_TYPE},
        {{MT_APP_MQTT_PASSWORD, (mt_method)-1, 1, "p", "d", NULL, NULL, NULL, key},
         MT_ERROR_UNKNOWN_METHOD,
         MT_FIELD_METHOD},
        {{MT_APP_MQTT_PASSWORD, MT_METHOD_MD5, 1, NULL, "d", NULL, NULL, NULL, key},
         MT_ERROR_EMPTY,
         MT_FIELD_PRODUCT_ID},
        {{MT_APP_MQTT_PASSWORD, MT_METHOD_MD5, 1, "p", " \t", NULL, NULL, NULL, key},
         MT_ERROR_EMPTY,
         MT_FIELD_DEVICE_NAME},
        {{MT_APP_API_USER, MT_METHOD_MD5, 1, NULL, NULL, "", NULL, NULL, key},
         MT_ERROR_EMPTY,
         MT_FIELD_USER_ID},
        {{MT_APP_API_USER, MT_METHOD_MD5, 1, NULL, NULL, "a/b", NULL, NULL, key},
         MT_ERROR_HAS_SLASH,
         MT_FIELD_USER_ID},
        {{MT_APP_API_GROUP, MT_METHOD_MD5, 1, NULL, NULL, NULL, "p", "a\nb", key},
         MT_ERROR_NOT_TEXT,
         MT_FIELD_GROUP_ID},
        {{MT_APP_API_GROUP, MT_METHOD_MD5, 1, NULL, NULL, NULL, "\xff", "g", key},
         MT_ERROR_NOT_TEXT,
         MT_FIELD_PROJECT_ID},
        {{MT_APP_MQTT_PASSWORD, MT_METHOD_MD5, 1, "p", TEST_PLACEHOLDER_KEY, NULL, NULL, NULL, key},
         MT_ERROR_IDENTIFIER_IS_KEY,
         MT_FIELD_DEVICE_NAME},
        {{MT_APP_MQTT_PASSWORD, MT_METHOD_MD5, 1, "p", "d", NULL, NULL, NULL, NULL},
         MT_ERROR_EMPTY,
         MT_FIELD_KEY},
        {{MT_APP_MQTT_PASSWORD, MT_METHOD_MD5, 1, "p", "d", NULL, NULL, NULL, "YWJ"},
         MT_ERROR_KEY_NOT_BASE64,
         MT_FIELD_KEY},
        {{MT_APP_MQTT_PASSWORD, MT_METHOD_MD5, 1, "p", "d", NULL, NULL, NULL, "cx=="},
         MT_ERROR_KEY_NOT_BASE64,
         MT_FIELD_KEY},
        {{MT_APP_MQTT_PASSWORD, MT_METHOD_MD5, 1, "p", "d", NULL, NULL, NULL,
          TEST_LONGEST_KEY "AAAA"},
         MT_ERROR_KEY_TOO_LONG,
         MT_FIELD_KEY},
    };
    for (int i = 0; i < COUNT(cases); ++i) {
        if (!Signs(cases[i].request.method) && cases[i].status != MT_ERROR_UNKNOWN_METHOD) {
            continue; /* its method would be refused before what the case checks */
        }
        char out[MT_TOKEN_MAX_LENGTH + 1];
        out[0] = '#';
        size_t length = 12345;
        mt_field field = MT_FIELD_NONE;
        Check(mt_token(&cases[i].request, out, sizeof out, &length, &field) == cases[i].status &&
                  field == cases[i].field && out[0] == '#',
              "refused token", i);
        /* Cleared again, so that mt_signature must name the field itself and cannot pass on what
           mt_token left. */
        field = MT_FIELD_NONE;
        Check(mt_signature(&cases[i].request, out, sizeof out, NULL, &field) == cases[i].status &&
                  field == cases[i].field,
              "refused signature", i);
        /* The check takes no buffer, yet must give the same status as signing would, for faults in
           the key as well. */
        Check(mt_check_request(&cases[i].request, NULL) == cases[i].status, "refused check", i);
        Check(
            mt_status_text(cases[i].status)[0] != '\0' && mt_field_name(cases[i].field)[0] != '\0',
            "texts", i);
    }

    mt_field field = MT_FIELD_NONE;
    /* The buffer is null and its capacity 0 as well, but the missing request is what must be
       reported. */
    Check(mt_token(NULL, NULL, 0, NULL, &field) == MT_ERROR_NULL_ARGUMENT, "null request", 0);
    Check(mt_check_key(TEST_PLACEHOLDER_KEY) == MT_OK, "key", 0);
    Check(mt_check_key(TEST_LONGEST_KEY) == MT_OK, "longest key", 0);
    /* Blanks alone count as empty, not as bad Base64. */
    Check(mt_check_key("  ") == MT_ERROR_EMPTY, "empty key", 0);
    Check(mt_check_key(TEST_LONGEST_KEY "AAAA") == MT_ERROR_KEY_TOO_LONG, "long key", 0);
    /* Each half is valid Base64 by itself; padding before the end is what makes the whole invalid. */
    Check(mt_check_key("YQ==YWJj") == MT_ERROR_KEY_NOT_BASE64, "bad key", 0);

    /* The longest string to sign passes; one byte more names the longer identifier. */
    if (Signs(MT_METHOD_MD5)) {
        TestLongestStringToSign();
    }
    /* The longest token there can be fits MT_TOKEN_MAX_LENGTH, which is off only by what cannot
     * be escaped: the letters of "userid" and the signature's. */
    if (Signs(MT_METHOD_SHA256)) {
        TestLongestToken(key);
    }
}

static void TestLongestStringToSign(void) {
    /* Everything but the device name, 45 bytes, so the name may take MT_STRING_TO_SIGN_MAX_LENGTH
       - 45. The text must agree with the expiry, method and version of the first vector, or the
       limit is missed by the difference. */
    const size_t fixed = strlen("1697990400\nmd5\nproducts/p/devices/\n2018-10-31");
    mt_request request = kTokenVectors[0].request;
    /* One letter, so that the device name is the longer identifier and the one the refusal names. */
    request.product_id = "p";
    request.device_name = Repeated('d', MT_STRING_TO_SIGN_MAX_LENGTH - fixed);
    Check(mt_check_request(&request, NULL) == MT_OK, "longest string to sign", 0);
    request.device_name = Repeated('d', MT_STRING_TO_SIGN_MAX_LENGTH - fixed + 1);
    mt_field field = MT_FIELD_NONE;
    Check(mt_check_request(&request, &field) == MT_ERROR_STRING_TO_SIGN_TOO_LONG &&
              field == MT_FIELD_DEVICE_NAME,
          "string to sign too long", 0);
}

static void TestLongestToken(const char* key) {
    /* Expiry 0 takes a single digit, which leaves the most room for the user id: the fixed part is
       27 bytes. */
    const size_t userFixed = strlen("0\nsha256\nuserid/\n2020-05-29");
    mt_request longest = {MT_APP_API_USER, MT_METHOD_SHA256, 0, NULL, NULL, NULL, NULL, NULL, key};
    /* A '+' is one byte in the string to sign but three in the token, as "%2B", so filling the id
       with it makes the token as long as it can get. */
    longest.user_id = Repeated('+', MT_STRING_TO_SIGN_MAX_LENGTH - userFixed);
    size_t length = 0;
    /* The lower bound keeps the constant from being needlessly large. An unescaped character is
       two shorter than an escaped one, so the six letters of "userid" allow 12, and the signature
       up to twice its length. */
    Check(mt_token(&longest, NULL, 0, &length, NULL) == MT_ERROR_BUFFER_TOO_SMALL &&
              length <= MT_TOKEN_MAX_LENGTH &&
              length + 2 * 6 + 2 * MT_SIGNATURE_MAX_LENGTH >= MT_TOKEN_MAX_LENGTH,
          "longest token", 0);
}

static void TestExpiry(void) {
    struct Case {
        int year, month, day;
        mt_status status;
        uint32_t et;
    };
    /* A date stands for its midnight at UTC+8: 2 January 1970 gives 86400 - 28800 = 57600, and the
       day before would be negative. At the other end, 4294915200 is less than a day below the
       largest uint32_t, so 8 February 2106 no longer fits. */
    const struct Case cases[] = {
        {2023, 10, 23, MT_OK, 1697990400u},
        {1970, 1, 2, MT_OK, 57600u},
        {2106, 2, 7, MT_OK, 4294915200u},
        {2024, 2, 29, MT_OK, 1709136000u},
        {1970, 1, 1, MT_ERROR_DATE_OUT_OF_RANGE, 7},
        {2106, 2, 8, MT_ERROR_DATE_OUT_OF_RANGE, 7},
        {2023, 2, 29, MT_ERROR_DATE_IMPOSSIBLE, 7},
        {2023, 13, 1, MT_ERROR_DATE_IMPOSSIBLE, 7},
    };
    for (int i = 0; i < COUNT(cases); ++i) {
        /* The refused rows expect this 7 back, which shows that a failed call leaves the caller's
           value untouched. */
        uint32_t et = 7;
        Check(mt_expiry_from_date(cases[i].year, cases[i].month, cases[i].day, &et) ==
                      cases[i].status &&
                  et == cases[i].et,
              "expiry", i);
    }
    Check(mt_expiry_from_date(2023, 10, 23, NULL) == MT_ERROR_NULL_ARGUMENT, "null et", 0);
}

int main(void) {
    TestVectors();
    TestBufferLengths();
    TestRefusals();
    TestExpiry();
    return Finish();
}
