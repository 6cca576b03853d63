/* The fresh process of the start-up benchmark (bench_startup.cpp). It links
 * neither libTolvane.so nor libcrypto, loads one of them itself and prints
 * the nanoseconds from just before dlopen to the end of the start-up, as
 * elapsed time and as the process's CPU time:
 *
 *   startup_child [--c++] tolvane PATH   dlopen(PATH), then QELCrypt2_Initialize(0)
 *   startup_child [--c++] crypto         dlopen("libcrypto.so.3"), then the default
 *                                        and legacy providers (what the library's
 *                                        start-up loads), as a bare host would
 *
 * With --c++ the child first loads the C++ runtime (libstdc++.so.6), outside
 * the timing, as a host written in C++ has it loaded already. Both open with
 * RTLD_NOW | RTLD_LOCAL, as a host that checks its symbols at load does.
 * Exit 1, with a line on standard error, when a step fails. */
#include <dlfcn.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* The libraries stay loaded until the process ends, libcrypto's providers
 * unfreed: in the sanitizer build that is no leak to report. */
const char* __lsan_default_options(void);
__attribute__((visibility("default"))) const char* __lsan_default_options(void) {
    return "detect_leaks=0";
}

static long long Clock(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int Fail(const char* what) {
    const char* reason = dlerror();
    fprintf(stderr, "startup_child: %s failed%s%s\n", what, reason ? ": " : "", reason ? reason : "");
    return 1;
}

int main(int argc, char** argv) {
    int arg = 1;
    if (arg < argc && strcmp(argv[arg], "--c++") == 0) {
        if (!dlopen("libstdc++.so.6", RTLD_NOW | RTLD_GLOBAL))
            return Fail("dlopen of libstdc++");
        ++arg;
    }
    const long long wall = Clock(CLOCK_MONOTONIC);
    const long long cpu = Clock(CLOCK_PROCESS_CPUTIME_ID);
    if (argc == arg + 2 && strcmp(argv[arg], "tolvane") == 0) {
        void* library = dlopen(argv[arg + 1], RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return Fail("dlopen");
        bool (*initialize)(unsigned int) = (bool (*)(unsigned int))dlsym(library, "QELCrypt2_Initialize");
        if (!initialize || !initialize(0))
            return Fail("QELCrypt2_Initialize");
    } else if (argc == arg + 1 && strcmp(argv[arg], "crypto") == 0) {
        void* library = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return Fail("dlopen");
        void* (*load)(void*, const char*) = (void* (*)(void*, const char*))dlsym(library, "OSSL_PROVIDER_load");
        if (!load || !load(NULL, "default") || !load(NULL, "legacy"))
            return Fail("OSSL_PROVIDER_load");
    } else {
        fprintf(stderr, "usage: startup_child [--c++] tolvane PATH | startup_child [--c++] crypto\n");
        return 2;
    }
    printf("%lld %lld\n", Clock(CLOCK_MONOTONIC) - wall, Clock(CLOCK_PROCESS_CPUTIME_ID) - cpu);
    return 0;
}
