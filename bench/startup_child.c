/* The fresh process of the start-up benchmark (bench_startup.cpp). It links
 * neither libTolvane.so nor libcrypto, loads one of them itself and prints
 * the nanoseconds from just before dlopen to the end of the start-up:
 *
 *   startup_child tolvane PATH   dlopen(PATH), then QELCrypt2_Initialize(0)
 *   startup_child crypto         dlopen("libcrypto.so.3"), then the default
 *                                and legacy providers (what the library's
 *                                start-up loads), as a bare host would
 *
 * Both open with RTLD_NOW | RTLD_LOCAL, as a host that checks its symbols at
 * load does. Exit 1, with a line on standard error, when a step fails. */
#include <dlfcn.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static long long Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int Fail(const char* what) {
    const char* reason = dlerror();
    fprintf(stderr, "startup_child: %s failed%s%s\n", what, reason ? ": " : "", reason ? reason : "");
    return 1;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "tolvane") == 0) {
        const long long start = Now();
        void* library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return Fail("dlopen");
        bool (*initialize)(unsigned int) = (bool (*)(unsigned int))dlsym(library, "QELCrypt2_Initialize");
        if (!initialize || !initialize(0))
            return Fail("QELCrypt2_Initialize");
        printf("%lld\n", Now() - start);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "crypto") == 0) {
        const long long start = Now();
        void* library = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return Fail("dlopen");
        void* (*load)(void*, const char*) = (void* (*)(void*, const char*))dlsym(library, "OSSL_PROVIDER_load");
        if (!load || !load(NULL, "default") || !load(NULL, "legacy"))
            return Fail("OSSL_PROVIDER_load");
        printf("%lld\n", Now() - start);
        return 0;
    }
    fprintf(stderr, "usage: startup_child tolvane PATH | startup_child crypto\n");
    return 2;
}
