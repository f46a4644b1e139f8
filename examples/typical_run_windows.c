/* A Windows host program: loads the DLL by name, resolves its four
 * functions with GetProcAddress and extracts two signals of a capture at
 * 10 MHz, at +1 MHz and -2.5 MHz with decimation 64.
 *
 *   typical_run_windows DLL CAPTURE OUTPUT_DIR
 *
 * Exit status: 0 when both files hold capture_samples / 64 samples, 1 when
 * they do not, 2 when the DLL or a function cannot be loaded. */
#include <windows.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

typedef void* (*InitFn)(int64_t, const char*, const char*);
typedef uint8_t (*AddFn)(void*, const int64_t*, const int32_t*, int32_t);
typedef void (*HandleFn)(void*);

static long long FileSize(const char* path) {
    struct _stat64 info;
    return _stat64(path, &info) == 0 ? (long long)info.st_size : -1;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: typical_run_windows DLL CAPTURE OUTPUT_DIR\n");
        return 2;
    }
    HMODULE library = LoadLibraryA(argv[1]);
    if (library == NULL) {
        fprintf(stderr, "typical_run_windows: cannot load %s (error %lu)\n", argv[1], GetLastError());
        return 2;
    }
    InitFn init = (InitFn)(void*)GetProcAddress(library, "InitKZW");
    AddFn add = (AddFn)(void*)GetProcAddress(library, "AddSignals");
    HandleFn start = (HandleFn)(void*)GetProcAddress(library, "Start");
    HandleFn release = (HandleFn)(void*)GetProcAddress(library, "FreeKZW");
    if (init == NULL || add == NULL || start == NULL || release == NULL) {
        fprintf(stderr, "typical_run_windows: %s lacks one of InitKZW, AddSignals, Start, FreeKZW\n", argv[1]);
        return 2;
    }
    const int64_t frequencies[2] = {1000000, -2500000};
    const int32_t decimations[2] = {64, 64};
    void* handle = init(10000000, argv[2], argv[3]);
    if (handle == NULL || !add(handle, frequencies, decimations, 2)) {
        fprintf(stderr, "typical_run_windows: the signals were refused\n");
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
        if (size != expected) status = 1;
    }
    FreeLibrary(library);
    return status;
}
