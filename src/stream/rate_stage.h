// A channel at an output rate that is not the capture's rate over a power of
// two: the power-of-two channel that feeds it is resampled, after its
// frequency correction and before the conversion to the output type, by a
// polyphase Kaiser-windowed sinc. Output sample j is the channel at capture
// time j / rate; its place in the feeding channel's samples is kept as an
// integer and a remainder, so it is exact however long the capture.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/sample_rate.h"
#include "engine/sample_types.h"

namespace tessaleon {

struct OutputChannel;

// The largest power-of-two factor whose channel passes the rate's whole band
// (to half the rate) flat, so that the resampler sees every frequency it keeps
// as the channel had it and nothing it passes aliases; 1 when none does (a
// rate above 0.8 of the capture's). 0 for a rate that is not valid or above
// the capture's.
int32_t FeedingDecimation(SampleRate sampleRate, SampleRate rate);

// True when `rate` is exactly sampleRate / D for `decimation` D.
bool RateIsFactor(SampleRate sampleRate, SampleRate rate, int32_t decimation);

// Samples an output at `rate` holds for a capture of `captureSamples`:
// floor(S rate / fs), those whose whole period (j + 1) / rate lies within
// the capture, as a factor's floor(S / D) do.
int64_t RateOutputLength(int64_t captureSamples, SampleRate sampleRate, SampleRate rate);

// The design, fixed at plan time, and the state of one channel's resampler.
struct RateStage {
    // The feeding channel's samples per output sample, step = stepWhole +
    // stepRest / denominator, and output j's place in them likewise.
    int64_t stepWhole = 0;
    unsigned __int128 stepRest = 0;
    unsigned __int128 denominator = 1;
    SampleRate sampleRate;  // the capture's
    SampleRate rate;
    int32_t half = 0;        // taps on each side: 2 half taps per output
    int32_t phases = 0;      // rows of the table, one per 1/phases of a feeding sample
    std::vector<float> table;  // (phases + 1) rows of 2 half taps, each twice (for I and Q)
    // Feeding samples held, history[0] being sample `base` (negative before
    // the capture's start, where they are zero).
    std::vector<ComplexFloat> history;
    int64_t base = 0;
    bool started = false;
    int64_t placeWhole = 0;  // output `next`'s place: placeWhole + placeRest / denominator
    unsigned __int128 placeRest = 0;
    int64_t next = 0;
    std::vector<ComplexFloat> outFloats;
    std::vector<ComplexInt16> outInts;
};

// Designs the resampler from the channel at fs / decimation to `rate`:
// pass band to 0.4 rate, stop band from 0.5 rate, 100 dB Kaiser. Null when
// the memory cannot be had. Without its table, only its step and reach (for
// working out which outputs a range of blocks gives), no table.
std::unique_ptr<RateStage> CreateRateStage(SampleRate sampleRate, SampleRate rate, int32_t decimation,
                                           bool withTable = true);

// The first output whose place in the feeding channel's samples, j times
// the step, is at or after feeding sample `place` (>= 0).
int64_t FirstOutputFrom(const RateStage& stage, int64_t place);

// Starts the stage at feeding sample `first` (> 0), the first it will be
// given, as a run from a later block has it: it makes the outputs from the
// first whose every tap falls at or after that sample
// (FirstOutputFrom(first + half - 1)), each as a whole run makes it.
void StartRateStageAt(RateStage& stage, int64_t first);

// Takes the next `count` samples of the feeding channel (the first call's
// first is the capture's first, or the one the stage was started at) and hands the channel's file or sink every
// output sample they complete.
void ResampleAndWrite(OutputChannel& channel, const ComplexFloat* samples, int32_t count);

// The output samples still owed at the capture's end, `captureSamples`
// capture samples long: the feeding channel's samples past its end are zero.
void FlushRateStage(OutputChannel& channel, int64_t captureSamples);

}  // namespace tessaleon
