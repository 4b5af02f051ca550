/* Prints the shared table of token vectors as JSON, so that the JavaScript tests read the same
 * table as the C and C++ tests: [{type, method, et, productId, …, key, token}], with type and
 * method as the enums' numbers. Texts are printed byte for byte, escaping what JSON requires. */
#include <stdio.h>

#include "token_vectors.h"

static void PrintText(const char* name, const char* text) {
    printf("\"%s\":", name);
    if (text == NULL) {
        printf("null,");
        return;
    }
    putchar('"');
    for (const unsigned char* c = (const unsigned char*)text; *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\') {
            printf("\\%c", *c);
        } else if (*c < 0x20) {
            printf("\\u%04x", *c);
        } else {
            putchar(*c);
        }
    }
    printf("\",");
}

int main(void) {
    const int count = (int)(sizeof kTokenVectors / sizeof kTokenVectors[0]);
    putchar('[');
    for (int i = 0; i < count; ++i) {
        const token_vector* v = &kTokenVectors[i];
        printf("{\"type\":%d,\"method\":%d,\"et\":%lu,", (int)v->request.type,
               (int)v->request.method, (unsigned long)v->request.et);
        PrintText("productId", v->request.product_id);
        PrintText("deviceName", v->request.device_name);
        PrintText("userId", v->request.user_id);
        PrintText("projectId", v->request.project_id);
        PrintText("groupId", v->request.group_id);
        PrintText("key", v->request.key);
        printf("\"token\":\"%s\"}%s", v->token, i + 1 < count ? "," : "");
    }
    printf("]\n");
    return 0;
}
