/*
 * Tessaleon: extracts many narrowband channels from one wideband complex
 * baseband capture (interleaved signed 16-bit I/Q, little-endian).
 *
 * Call order for one handle, all on one thread:
 *   InitKZW -> AddSignals (any number of times) -> Start (once) -> FreeKZW
 * When AddSignals returns 0 the handle has already been released: make no
 * further call with it, FreeKZW included.
 */
#ifndef TESSALEON_H
#define TESSALEON_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(TESSALEON_BUILDING_LIBRARY)
#    define TESSALEON_API __declspec(dllexport)
#  else
#    define TESSALEON_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define TESSALEON_API __attribute__((visibility("default")))
#else
#  define TESSALEON_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle of one channelizer. */
typedef struct TessaleonChannelizer TessaleonChannelizer;

/* Creates a channelizer for the capture at inputPath, sampled at sampleRate
 * Hz; output files go to outputDir. Always returns a handle. */
TESSALEON_API TessaleonChannelizer* InitKZW(int64_t sampleRate, const char* inputPath,
                                            const char* outputDir);

/* Registers count signals: frequencies[i] is an offset in Hz from the
 * capture's centre, decimations[i] a power of two from 1 to 131072. Each
 * signal's file "<outputDir>/<frequency>_<decimation>.dat" is created at once.
 * Returns 1 when every signal was registered; 0 when one was rejected, in
 * which case the handle is released. */
TESSALEON_API uint8_t AddSignals(TessaleonChannelizer* handle, const int64_t* frequencies,
                                 const int32_t* decimations, int32_t count);

/* Converts the whole capture and closes every output file. */
TESSALEON_API void Start(TessaleonChannelizer* handle);

/* Releases the handle and whatever it still holds. */
TESSALEON_API void FreeKZW(TessaleonChannelizer* handle);

#ifdef __cplusplus
}
#endif

#endif /* TESSALEON_H */
