/* The checks of a C test program: each counted, each failure printed with what failed and in
 * which case, and the plain closing line "N passed, N failed" with the exit code to match. */
#ifndef MIRAVELTOKEN_TEST_C_CHECKS_H
#define MIRAVELTOKEN_TEST_C_CHECKS_H

#include <stdio.h>

static int passed;
static int failed;

static void Check(int ok, const char* what, int index) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        printf("FAILED: %s (case %d)\n", what, index);
    }
}

static int Finish(void) {
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

#endif
