// All output channels that share one decimation factor D, with everything
// that depends only on D: the filter response, the inverse transform of the
// band and the two work buffers through which the channels pass in turn.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/block_geometry.h"
#include "channel/output_channel.h"
#include "engine/sample_rate.h"
#include "dsp/fft_plan.h"
#include "engine/sample_types.h"
#include "dsp/vector_buffer.h"

namespace tessaleon {

// The factors a group supports: powers of two from 1 to the geometry's
// maxDecimation (the default geometry's, the largest at any order).
bool IsSupportedDecimation(int64_t decimation, const BlockGeometry& geometry = kDefaultGeometry);

struct ChannelGroup {
    BlockGeometry geometry = kDefaultGeometry;  // the stream's
    const std::string* outputDir = nullptr;    // the channelizer's string, not owned
    const std::string* capturePath = nullptr;  // likewise; no channel's file may be it
    SampleRate sampleRate;
    int32_t decimation = 0;
    double outputRate = 0.0;  // sampleRate / decimation, exact for whole-hertz rates
    double gain = 0.0;        // 1 / decimation
    // The low-pass response over the band, in the band's natural transform
    // order; entries above bandSize/2 hold the conjugates of their mirror
    // entries, so the weights are exactly conjugate-symmetric.
    OwnedBuffer<ComplexFloat> filterResponse;
    int32_t responseLength = 0;
    // While set, the filter is still to be designed in filterResponse by
    // this plan (see CompleteFilterDesign).
    FftPlanPtr filterDesign;
    OwnedBuffer<ComplexFloat> bandBuffer;
    // bandSize output samples of the widest type the channels put out
    // (floats only once a channel has a float sink).
    SampleBuffer output;
    int32_t bandSize = 0;
    bool firstBlock = true;
    // The capture samples the blocks so far reach to, and whether the last
    // of them was the capture's last: where the resampled channels end.
    int64_t captureEnd = 0;
    bool sawLastBlock = false;
    int64_t samplesWritten = 0;  // output samples each channel has produced so far
    std::vector<std::unique_ptr<OutputChannel>> channels;
    FftPlanPtr inversePlan;

    ChannelGroup() = default;
    ChannelGroup(const ChannelGroup&) = delete;
    ChannelGroup& operator=(const ChannelGroup&) = delete;
    ~ChannelGroup();  // CloseGroup
};

// Channel groups keyed by decimation factor, visited in ascending order; the
// registry owns them.
using GroupRegistry = std::map<int32_t, std::unique_ptr<ChannelGroup>>;

// Creates a ready group without channels. `decimation` must be supported.
// `sharedWork`, when given, is a transform work matrix of geometry.fftSize points
// that the group's transforms use instead of their own (see BuildFftPlan).
// Null when the group's buffers or plan cannot be had. With `designLater`
// the filter's response is left for CompleteFilterDesign to finish, so that
// its transform (a million points for D = 8) can run on threads.
std::unique_ptr<ChannelGroup> CreateChannelGroup(const std::string& outputDir, SampleRate sampleRate,
                                                 int32_t decimation, ComplexFloat* sharedWork = nullptr,
                                                 bool designLater = false,
                                                 const BlockGeometry& geometry = kDefaultGeometry);

// The bytes CreateChannelGroup allocates for a group of this factor, with
// the float output buffer when `floats` and the filter's design plan, which
// a group made with `designLater` holds until its run begins.
int64_t ChannelGroupBytes(int32_t decimation, bool sharedWork, bool floats,
                          const BlockGeometry& geometry = kDefaultGeometry);

// Finishes the filter's response of a group made with `designLater`, on
// `threads` when given (the same values); nothing when it is finished.
void CompleteFilterDesign(ChannelGroup& group, const FactoredThreads* threads = nullptr);
// The same for every group of the registry, their kernels laid out and their
// responses mirrored all at once.
void CompleteFilterDesigns(const GroupRegistry& groups, const FactoredThreads* threads = nullptr);

// Adds the signal at `frequency` Hz as the group's last channel and opens its
// file, or, given a sink of either kind, sends its samples there instead.
// Given an output `rate` (numerator > 0) the channel comes out at that rate,
// its file named by it: resampled from the group's unless it is the
// group's own. False, adding nothing, when the float output buffer or the
// resampler cannot be had.
bool AppendChannel(ChannelGroup& group, Hertz frequency, AnySink sink = {}, SampleRate rate = {});

// Moves one of the group's channels to `frequency` (which fits): its band,
// residual frequency and so its oscillator become those of a channel added
// there, from the next block the group processes on.
void RetuneChannel(const ChannelGroup& group, OutputChannel& channel, int64_t frequency);

// Closes the channels' files in registration order, frees the channel
// records, the inverse plan, the response and the buffers. Harmless twice.
void CloseGroup(ChannelGroup& group);

}  // namespace tessaleon
