/* Loaded with LD_PRELOAD into a service under test: while the file that
   MIRAVEL_NO_THREADS_WHILE names exists, no thread can be started, as when a process has reached
   its user's limit of processes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

typedef int (*Create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*),
                   void* argument) {
    const char* flag = getenv("MIRAVEL_NO_THREADS_WHILE");
    if (flag != NULL && access(flag, F_OK) == 0) {
        return EAGAIN;
    }
    static Create create;
    if (create == NULL) {
        create = (Create)dlsym(RTLD_NEXT, "pthread_create");
    }
    return create(thread, attributes, run, argument);
}
