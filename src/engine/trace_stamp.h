/*
 * Prints milliseconds since the first traced call to stderr while the environment variable
 * TS_TRACE is set, and has each TraceScope add its lifetime to one shared slot when it is
 * destroyed.
 */
#pragma once
#include <chrono>
#include <cstdio>
#include <cstdlib>
namespace tessaleon {
inline void TraceStamp(const char* what) {
    static const bool on = std::getenv("TS_TRACE") != nullptr;
    if (!on) return;
    static const auto start = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "TS %8.3f %s\n", ms, what);
}
/* i must lie in 0 to 7; it is not checked. */
inline double& TraceAcc(int i) { static double acc[8] = {}; return acc[i]; }
struct TraceScope {
    int i; std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now();
    explicit TraceScope(int index) : i(index) {}
    ~TraceScope() { TraceAcc(i) += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count(); }
};
}
