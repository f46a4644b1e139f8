/* A host program that loads the library by name (dlopen on Linux,
 * LoadLibrary on Windows), resolves its four functions and extracts two
 * signals of a capture at 10 MHz, at +1 MHz and -2.5 MHz with decimation 64.
 *
 *   typical_run LIBRARY CAPTURE OUTPUT_DIR [SAMPLE_RATE]
 *
 * Exit status: 0 when both files hold capture_samples / 64 samples, 1 when
 * they do not, 2 when the library or a function cannot be loaded. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

typedef void* (*InitFn)(int64_t, const char*, const char*);
typedef uint8_t (*AddFn)(void*, const int64_t*, const int32_t*, int32_t);
typedef void (*HandleFn)(void*);

/* The platform's loader: open, look up a function, close. */
#if defined(_WIN32)
typedef HMODULE Library;
static Library OpenLibrary(const char* path) {
    Library library = LoadLibraryA(path);
    if (library == NULL) fprintf(stderr, "typical_run: cannot load %s (error %lu)\n", path, GetLastError());
    return library;
}
static void* FindFunction(Library library, const char* name) { return (void*)GetProcAddress(library, name); }
static void CloseLibrary(Library library) { FreeLibrary(library); }
static long long FileSize(const char* path) {
    struct _stat64 info;
    return _stat64(path, &info) == 0 ? (long long)info.st_size : -1;
}
#else
typedef void* Library;
static Library OpenLibrary(const char* path) {
    Library library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) fprintf(stderr, "typical_run: cannot load %s: %s\n", path, dlerror());
    return library;
}
static void* FindFunction(Library library, const char* name) { return dlsym(library, name); }
static void CloseLibrary(Library library) { dlclose(library); }
static long long FileSize(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 ? (long long)info.st_size : -1;
}
#endif

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: typical_run LIBRARY CAPTURE OUTPUT_DIR [SAMPLE_RATE]\n");
        return 2;
    }
    Library library = OpenLibrary(argv[1]);
    if (library == NULL) return 2;
    InitFn init = (InitFn)FindFunction(library, "InitKZW");
    AddFn add = (AddFn)FindFunction(library, "AddSignals");
    HandleFn start = (HandleFn)FindFunction(library, "Start");
    HandleFn release = (HandleFn)FindFunction(library, "FreeKZW");
    if (init == NULL || add == NULL || start == NULL || release == NULL) {
        fprintf(stderr, "typical_run: %s lacks one of InitKZW, AddSignals, Start, FreeKZW\n", argv[1]);
        return 2;
    }
    const int64_t rate = argc > 4 ? strtoll(argv[4], NULL, 10) : 10000000;
    const int64_t frequencies[2] = {1000000, -2500000};
    const int32_t decimations[2] = {64, 64};

    void* handle = init(rate, argv[2], argv[3]);
    if (handle == NULL || !add(handle, frequencies, decimations, 2)) {
        fprintf(stderr, "typical_run: the signals were refused\n");
        return 1;
    }
    start(handle);
    release(handle);

    const long long expected = FileSize(argv[2]) / 4 / 64 * 4;
    int status = 0;
    for (int k = 0; k < 2; ++k) {
        char name[4096];
        snprintf(name, sizeof name, "%s/%lld_%d.dat", argv[3], (long long)frequencies[k], (int)decimations[k]);
        const long long size = FileSize(name);
        printf("%s: %lld bytes (%lld samples)\n", name, size, size / 4);
        if (size != expected) {
            fprintf(stderr, "typical_run: %s holds %lld bytes, expected %lld\n", name, size, expected);
            status = 1;
        }
    }
    CloseLibrary(library);
    return status;
}
