// One workload through the four exports of a library loaded by path (dlopen
// on Linux, LoadLibrary on Windows), so that the Linux library and the
// Windows DLLs (under Wine) run the same host code. Prints the wall time of
// InitKZW to FreeKZW in seconds.
//
//   library_run LIBRARY CAPTURE OUTPUT_DIR W10|W1|WD1|W511
#include <chrono>
#include <cstdint>
#include <cstdio>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "workloads.h"

namespace {

using Init = void* (*)(int64_t, const char*, const char*);
using Add = uint8_t (*)(void*, const int64_t*, const int32_t*, int32_t);
using HandleCall = void (*)(void*);

#if defined(_WIN32)
void* Open(const char* path) { return reinterpret_cast<void*>(LoadLibraryA(path)); }
void* Find(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
#else
void* Open(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* Find(void* library, const char* name) { return dlsym(library, name); }
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 || tessaleon::bench::Workloads().count(argv[4]) == 0) {
        std::fprintf(stderr, "usage: library_run LIBRARY CAPTURE OUTPUT_DIR W10|W1|WD1|W511\n");
        return 2;
    }
    void* library = Open(argv[1]);
    if (library == nullptr) {
        std::fprintf(stderr, "library_run: cannot load %s\n", argv[1]);
        return 2;
    }
    const auto init = reinterpret_cast<Init>(Find(library, "InitKZW"));
    const auto add = reinterpret_cast<Add>(Find(library, "AddSignals"));
    const auto start = reinterpret_cast<HandleCall>(Find(library, "Start"));
    const auto release = reinterpret_cast<HandleCall>(Find(library, "FreeKZW"));
    if (init == nullptr || add == nullptr || start == nullptr || release == nullptr) {
        std::fprintf(stderr, "library_run: %s lacks one of the four functions\n", argv[1]);
        return 2;
    }
    const tessaleon::bench::Workload& workload = tessaleon::bench::Workloads().at(argv[4]);
    const auto began = std::chrono::steady_clock::now();
    void* handle = init(10000000, argv[2], argv[3]);
    if (handle == nullptr || !add(handle, workload.frequencies.data(), workload.decimations.data(),
                                  static_cast<int32_t>(workload.frequencies.size()))) {
        std::fprintf(stderr, "library_run: the signals were refused\n");
        return 1;
    }
    start(handle);
    release(handle);
    std::printf("%.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    return 0;
}
