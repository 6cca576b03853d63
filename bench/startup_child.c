/* The fresh process of the start-up benchmark (bench_startup.cpp). It links
 * neither libTolvane.so nor libcrypto, loads one of them itself and prints
 * the nanoseconds from just before dlopen to the end of the start-up, as
 * elapsed time and as the process's CPU time:
 *
 *   startup_child [--c++] tolvane PATH   dlopen(PATH), then Tolvane_Initialize(0, 0)
 *   startup_child [--c++] crypto         dlopen("libcrypto.so.3"), then
 *                                        OPENSSL_init_crypto and the default and
 *                                        legacy providers (what the library's
 *                                        start-up loads), as a bare host would
 *   startup_child [--c++] window PATH    as "tolvane", then prints on the same
 *                                        line the time of the first window:
 *                                        the PIN-pad notice shown and closed
 *                                        (ShowPinPadDialog, ClosePinPadDialog),
 *                                        which loads the window module and
 *                                        starts the toolkit
 *
 * With --c++ the child first loads the C++ runtime (libstdc++.so.6), outside
 * the timing, as a host written in C++ has it loaded already. Both open with
 * RTLD_NOW | RTLD_LOCAL, as a host that checks its symbols at load does.
 * Exit 1, with a line on standard error, when a step fails. */
#include <dlfcn.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* The libraries stay loaded until the process ends, libcrypto's providers
 * unfreed: in the sanitizer build that is no leak to report. */
const char* __lsan_default_options(void);
__attribute__((visibility("default"))) const char* __lsan_default_options(void) {
    return "detect_leaks=0";
}

/* TolvaneLib::ShowPinPadDialog(int, int) and ClosePinPadDialog(int, int). */
static const char kShowPinPad[] = "_ZN10TolvaneLib16ShowPinPadDialogEii";
static const char kClosePinPad[] = "_ZN10TolvaneLib17ClosePinPadDialogEii";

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

static void* StartTolvane(const char* path) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return NULL;
    long (*initialize)(int, int) = (long (*)(int, int))dlsym(library, "Tolvane_Initialize");
    if (!initialize || initialize(0, 0) != 0)
        return NULL;
    return library;
}

static int StartCrypto(void) {
    void* library = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return Fail("dlopen");
    int (*init)(uint64_t, const void*) = (int (*)(uint64_t, const void*))dlsym(library, "OPENSSL_init_crypto");
    if (!init || !init(0, NULL))
        return Fail("OPENSSL_init_crypto");
    void* (*load)(void*, const char*) = (void* (*)(void*, const char*))dlsym(library, "OSSL_PROVIDER_load");
    if (!load || !load(NULL, "default") || !load(NULL, "legacy"))
        return Fail("OSSL_PROVIDER_load");
    return 0;
}

static int FirstWindow(void* library) {
    void (*show)(int, int) = (void (*)(int, int))dlsym(library, kShowPinPad);
    void (*close)(int, int) = (void (*)(int, int))dlsym(library, kClosePinPad);
    if (!show || !close)
        return Fail("the PIN-pad services");
    const long long wall = Clock(CLOCK_MONOTONIC);
    const long long cpu = Clock(CLOCK_PROCESS_CPUTIME_ID);
    show(1, 1);
    close(1, 1);
    printf(" %lld %lld", Clock(CLOCK_MONOTONIC) - wall, Clock(CLOCK_PROCESS_CPUTIME_ID) - cpu);
    return 0;
}

int main(int argc, char** argv) {
    int arg = 1;
    if (arg < argc && strcmp(argv[arg], "--c++") == 0) {
        if (!dlopen("libstdc++.so.6", RTLD_NOW | RTLD_GLOBAL))
            return Fail("dlopen of libstdc++");
        ++arg;
    }
    const bool tolvane = argc == arg + 2 && strcmp(argv[arg], "tolvane") == 0;
    const bool window = argc == arg + 2 && strcmp(argv[arg], "window") == 0;
    const bool crypto = argc == arg + 1 && strcmp(argv[arg], "crypto") == 0;
    if (!tolvane && !window && !crypto) {
        fprintf(stderr, "usage: startup_child [--c++] tolvane|window PATH | startup_child [--c++] crypto\n");
        return 2;
    }
    const long long wall = Clock(CLOCK_MONOTONIC);
    const long long cpu = Clock(CLOCK_PROCESS_CPUTIME_ID);
    void* library = NULL;
    if (crypto) {
        if (StartCrypto() != 0)
            return 1;
    } else if (!(library = StartTolvane(argv[arg + 1]))) {
        return Fail("dlopen and Tolvane_Initialize");
    }
    printf("%lld %lld", Clock(CLOCK_MONOTONIC) - wall, Clock(CLOCK_PROCESS_CPUTIME_ID) - cpu);
    if (window && FirstWindow(library) != 0)
        return 1;
    printf("\n");
    return 0;
}
