// The channelizer: block geometry, the two block buffers, the forward block
// transform, the two paths and the registry of channel groups.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "channel/channel_group.h"
#include "dsp/fft_plan.h"
#include "dsp/sample_types.h"

namespace tessaleon {

// Geometry shared by every channelizer.
inline constexpr int32_t kFftOrder = 23;
inline constexpr int32_t kFftSize = int32_t{1} << kFftOrder;              // N = 8388608
inline constexpr int32_t kFilterSpan = (int32_t{1} << (kFftOrder - 5)) + 1;  // L = 262145
inline constexpr int32_t kBlockLength = kFftSize - kFilterSpan + 1;         // 8126464
inline constexpr int32_t kBlockOverlap = kFilterSpan - 1;                   // 262144
inline constexpr int32_t kBlockAdvance = kBlockLength - kBlockOverlap;      // 7864320

// Channel groups keyed by decimation factor, visited in ascending order. The
// registry never releases a group; whoever clears it has released them.
using GroupRegistry = std::map<int32_t, ChannelGroup*>;

struct Channelizer {
    int64_t sampleRate = 0;
    int32_t fftOrder = 0;
    ComplexFloat* spectrum = nullptr;  // the current block, then its spectrum (natural DFT order)
    int32_t fftSize = 0;
    int32_t filterSpan = 0;
    ComplexInt16* blockBuffer = nullptr;  // the block being assembled
    int32_t blockLength = 0;
    int32_t blockFill = 0;        // samples now held in blockBuffer
    int64_t blocksTransformed = 0;  // index of the next block to transform
    FftPlan* blockPlan = nullptr;
    std::string outputDir;
    GroupRegistry groups;
    std::string inputPath;
    bool usable = true;  // cleared when a signal is rejected
    // Registration opens each signal's file. Programs that run one capture on
    // several channelizers at once clear it and attach views of files they hold.
    bool openOutputFiles = true;
    // Shown each block's spectrum (natural DFT order, unscaled) right after
    // its transform, with the block's number of capture samples; empty: none.
    std::function<void(const ComplexFloat* spectrum, int32_t count)> blockSpectrumObserver;
};

// Creates a ready channelizer; null strings are taken as empty ones.
Channelizer* CreateChannelizer(int64_t sampleRate, const char* inputPath, const char* outputDir);

// Releases the record and everything it still owns (files are closed, nothing
// is transformed), and sets the pointer to null.
void ReleaseChannelizer(Channelizer*& channelizer);

}  // namespace tessaleon
