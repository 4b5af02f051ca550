/* Requests and the tokens Python's hmac module made for them, independently of this code: one
 * table for the C++ tests, the C interface tests and the firmware test on the emulated board. */
#ifndef MIRAVELTOKEN_TEST_TOKEN_VECTORS_H
#define MIRAVELTOKEN_TEST_TOKEN_VECTORS_H

#include <miraveltoken/miraveltoken.h>

/* base64("placeholder-key-not-a-real-key!!") */
#define TEST_PLACEHOLDER_KEY "cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE="
/* The longest key: the 60 bytes 1, 2, …, 60. */
#define TEST_LONGEST_KEY \
    "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8"

/* Pairs requests with the exact tokens they must give, in plain C so that C and C++ tests can
   share them. The table first crosses three applications with three methods under one key and one
   et, then turns to the edges: escaped bytes and UTF-8, the largest and the zero et, and the
   longest key. The initialisers go by position, so the order of values must follow the fields of
   mt_request. */
typedef struct token_vector {
    mt_request request;
    /* The whole token as text, so a test that compares it checks field order and escaping as well
       as the signature. */
    const char* token;
} token_vector;

/* Each of these fills five neighbouring initialisers: product id, device name, user id, project id
   and group id, with NULL for those the application does not use. They expand to bare lists, so
   parentheses around them would break the table. */
#define TEST_SAMPLE_MQTT "TQ5378xxxx", "xxx-0001", NULL, NULL, NULL
#define TEST_SAMPLE_USER NULL, NULL, "42", NULL, NULL
#define TEST_SAMPLE_GROUP NULL, NULL, NULL, "p", "g"

/* Signatures of 16, 20 and 32 bytes take 24, 28 and 44 Base64 characters, before "+", "/" and "="
   are escaped as %2B, %2F and %3D. UTF-8 bytes stay as they are in res, while a space becomes %20.
   A new row needs a token from an independent HMAC: one copied from the library's output would
   only show that the code agrees with itself. */
static const token_vector kTokenVectors[] = {
    {{MT_APP_MQTT_PASSWORD, MT_METHOD_MD5, 1697990400, TEST_SAMPLE_MQTT, TEST_PLACEHOLDER_KEY},
     "version=2018-10-31&res=products%2FTQ5378xxxx%2Fdevices%2Fxxx-0001&et=1697990400&"
     "method=md5&sign=3zJnDh3IEZkS1v5qzlVPDw%3D%3D"},
    {{MT_APP_MQTT_PASSWORD, MT_METHOD_SHA1, 1697990400, TEST_SAMPLE_MQTT, TEST_PLACEHOLDER_KEY},
     "version=2018-10-31&res=products%2FTQ5378xxxx%2Fdevices%2Fxxx-0001&et=1697990400&"
     "method=sha1&sign=Nb56WJC4SNZd25N55GFlNfHkyqk%3D"},
    {{MT_APP_MQTT_PASSWORD, MT_METHOD_SHA256, 1697990400, TEST_SAMPLE_MQTT, TEST_PLACEHOLDER_KEY},
     "version=2018-10-31&res=products%2FTQ5378xxxx%2Fdevices%2Fxxx-0001&et=1697990400&"
     "method=sha256&sign=26w4d8HAdsgByRUGDjXjjFB5C2CeTQv905WUfXGELMo%3D"},
    {{MT_APP_API_USER, MT_METHOD_MD5, 1697990400, TEST_SAMPLE_USER, TEST_PLACEHOLDER_KEY},
     "version=2020-05-29&res=userid%2F42&et=1697990400&method=md5&"
     "sign=tspPtweowV4GCj5s7cGu8A%3D%3D"},
    {{MT_APP_API_USER, MT_METHOD_SHA1, 1697990400, TEST_SAMPLE_USER, TEST_PLACEHOLDER_KEY},
     "version=2020-05-29&res=userid%2F42&et=1697990400&method=sha1&"
     "sign=oxslhJMLDE79%2B6rtqPwpBohqUA4%3D"},
    {{MT_APP_API_USER, MT_METHOD_SHA256, 1697990400, TEST_SAMPLE_USER, TEST_PLACEHOLDER_KEY},
     "version=2020-05-29&res=userid%2F42&et=1697990400&method=sha256&"
     "sign=TGZ4jsVDT76luB73HaytXeiJAL8UJ0yePEa1%2FuMVrr8%3D"},
    {{MT_APP_API_GROUP, MT_METHOD_MD5, 1697990400, TEST_SAMPLE_GROUP, TEST_PLACEHOLDER_KEY},
     "version=2020-05-29&res=projectid%2Fp%2Fgroupid%2Fg&et=1697990400&method=md5&"
     "sign=6DTOJFN7egv1nL7pZ1ktvQ%3D%3D"},
    {{MT_APP_API_GROUP, MT_METHOD_SHA1, 1697990400, TEST_SAMPLE_GROUP, TEST_PLACEHOLDER_KEY},
     "version=2020-05-29&res=projectid%2Fp%2Fgroupid%2Fg&et=1697990400&method=sha1&"
     "sign=8L934ZJsXtapsXViBV8TG%2F6ereU%3D"},
    {{MT_APP_API_GROUP, MT_METHOD_SHA256, 1697990400, TEST_SAMPLE_GROUP, TEST_PLACEHOLDER_KEY},
     "version=2020-05-29&res=projectid%2Fp%2Fgroupid%2Fg&et=1697990400&method=sha256&"
     "sign=JPryHt%2BcebLUYkMX%2F22IUTECsDn6iqVqtMBvrvIRlgI%3D"},
    /* Escaped bytes and UTF-8 in res, the largest et. */
    {{MT_APP_MQTT_PASSWORD, MT_METHOD_SHA256, 4294967295u, "P-1", "\xe8\xae\xbe\xe5\xa4\x87 #1&=%+",
      NULL, NULL, NULL, TEST_PLACEHOLDER_KEY},
     "version=2018-10-31&res=products%2FP-1%2Fdevices%2F\xe8\xae\xbe\xe5\xa4\x87%20%231%26%3D%25%"
     "2B&"
     "et=4294967295&method=sha256&sign=B9Mqd%2BU5e3E6eCXlIGuxHJd38tyhCi96WfKyXV%2BAXsE%3D"},
    /* Inner spaces, et 0. */
    {{MT_APP_API_GROUP, MT_METHOD_SHA1, 0, NULL, NULL, NULL, "p 1", "g+2", TEST_PLACEHOLDER_KEY},
     "version=2020-05-29&res=projectid%2Fp%201%2Fgroupid%2Fg%2B2&et=0&method=sha1&"
     "sign=sT57GlhHb87gX2ip27i19y%2FPSI0%3D"},
    /* The longest key. */
    {{MT_APP_API_USER, MT_METHOD_MD5, 1893427200, TEST_SAMPLE_USER, TEST_LONGEST_KEY},
     "version=2020-05-29&res=userid%2F42&et=1893427200&method=md5&"
     "sign=HQMBJQlkem2XF8fsGrIehQ%3D%3D"},
};

#endif
