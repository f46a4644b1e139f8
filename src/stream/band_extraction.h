// What a channel group does with one block spectrum: for each channel, cut
// out its band of bandSize bins, weight it with the filter response and bring
// it back to the time domain at the output rate.
#pragma once

#include <cstdint>

#include "channel/channel_group.h"
#include "stream/block_workers.h"

namespace tessaleon {

// Which transformed band samples of a block become output.
struct BlockOutputSpan {
    int32_t skip = 0;  // leading band samples that are not output
    int32_t emit = 0;  // samples output after those; <= 0 means none
};

// The span of a block of `count` capture samples (overlap included) for a
// group of decimation `decimation` whose filter spans `filterSpan` samples.
// The output of consecutive blocks joins without gap or overlap, output sample
// j standing for capture sample j * decimation.
BlockOutputSpan BlockOutput(int32_t filterSpan, int32_t decimation, int32_t count, bool firstBlock,
                            bool lastBlock);

// Processes block number `blockIndex` (counted from 0 at the capture's start)
// for every channel of the group, writes their samples and returns the
// number of samples written per channel (the span's emit).
// Given `workers`, the channels' work runs on their threads (the same samples).
int32_t ProcessBlock(ChannelGroup& group, const ComplexFloat* spectrum, int32_t count, bool lastBlock,
                     int64_t blockIndex, BlockWorkers* workers = nullptr);

// band[k] = the bin at offset k from the channel's centre bin (offset k - M
// for k >= M/2) times response[k]. `spectrum` holds `fftSize` bins in natural
// DFT order.
void ExtractBand(const OutputChannel& channel, const ComplexFloat* spectrum, int32_t fftSize,
                 const ComplexFloat* response, ComplexFloat* band, int32_t bandSize);

// ExtractBand for band[begin .. end) only.
void ExtractBandPart(const OutputChannel& channel, const ComplexFloat* spectrum, int32_t fftSize,
                     const ComplexFloat* response, ComplexFloat* band, int32_t bandSize, int32_t begin, int32_t end);

}  // namespace tessaleon
