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

#include "engine/block_geometry.h"
#include "engine/sample_rate.h"
#include "engine/sample_types.h"

namespace tessaleon {

struct OutputChannel;

// The largest power-of-two factor of `geometry` whose channel passes the
// rate's whole band (to half the rate) flat, its transition band being that
// of the geometry's filter, so that the resampler sees every frequency it
// keeps as the channel had it and nothing it passes aliases; 1 when none
// does (a rate above 0.8 of the capture's). 0 for a rate that is not valid,
// above the capture's or below LowestRate.
int32_t FeedingDecimation(SampleRate sampleRate, SampleRate rate, const BlockGeometry& geometry = kDefaultGeometry);
// The lowest rate a channel may have: one feeding sample in
// kMostRateStepDown per output, the resampler's taps being as many times
// more (beyond that they would outgrow memory and its counts).
inline constexpr int64_t kMostRateStepDown = int64_t{1} << 20;
double LowestRate(SampleRate sampleRate, const BlockGeometry& geometry = kDefaultGeometry);

// True when `rate` is exactly sampleRate / D for `decimation` D.
bool RateIsFactor(SampleRate sampleRate, SampleRate rate, int32_t decimation);

// Samples an output at `rate` holds for a capture of `captureSamples`:
// floor(S rate / fs), those whose whole period (j + 1) / rate lies within
// the capture, as a factor's floor(S / D) do.
int64_t RateOutputLength(int64_t captureSamples, SampleRate sampleRate, SampleRate rate);

// A resampler's taps, fixed at design and shared, read only, by the channels
// of one design (the same capture rate, factor and output rate). When the
// feeding samples per output sample have a small denominator q, the table
// has one row per place k / q between two feeding samples and each output
// takes one row; otherwise it has kInterpolatedRows + 1 rows and an output
// interpolates linearly between the two about its place.
struct RateTable {
    int32_t half = 0;     // taps on each side: 2 half taps per output, a multiple of 8
    int32_t rows = 0;     // places of a feeding sample's period the rows stand for
    bool exact = false;   // one row per place (rows = q), no interpolation
    std::vector<float> taps;  // rows (+ 1 when interpolated) of 2 half taps, each twice (for I and Q)
};

// The design, fixed at plan time, and the state of one channel's resampler.
struct RateStage {
    // The feeding channel's samples per output sample, step = stepWhole +
    // stepRest / denominator, kept as rows of the table too: stepRest rows
    // = stepRow + stepFraction / denominator.
    int64_t stepWhole = 0;
    unsigned __int128 stepRest = 0;
    unsigned __int128 denominator = 1;
    int64_t stepRow = 0;
    unsigned __int128 stepFraction = 0;
    double inverseDenominator = 1.0;
    SampleRate sampleRate;  // the capture's
    SampleRate rate;
    std::shared_ptr<const RateTable> table;
    // Feeding samples held, history[0] being sample `base` (negative before
    // the capture's start, where they are zero).
    std::vector<ComplexFloat> history;
    int64_t base = 0;
    bool started = false;
    // Output `next`'s place, placeWhole + (row + fraction / denominator) /
    // rows feeding samples.
    int64_t placeWhole = 0;
    int64_t row = 0;
    unsigned __int128 fraction = 0;
    int64_t next = 0;
    std::vector<ComplexFloat> outFloats;
    std::vector<ComplexInt16> outInts;
};

// Designs the resampler from the channel at fs / decimation to `rate`:
// pass band to 0.4 rate, stop band from 0.5 rate, Kaiser's window. A
// channel of the same design passes its `shared` table, which is then not
// designed again. Its buffers are reserved for up to `mostFeeding` feeding
// samples at a time (a block's). Null when the memory cannot be had.
std::unique_ptr<RateStage> CreateRateStage(SampleRate sampleRate, SampleRate rate, int32_t decimation,
                                           int32_t mostFeeding, std::shared_ptr<const RateTable> shared = nullptr);

// Bytes of a resampler's table (held once per design), and of one channel's
// buffers for up to `mostFeeding` feeding samples at a time.
int64_t RateTableBytes(SampleRate sampleRate, SampleRate rate, int32_t decimation);
int64_t RateStageBufferBytes(SampleRate sampleRate, SampleRate rate, int32_t decimation, int32_t mostFeeding);

// The first output whose place in the feeding channel's samples, j times
// the step, is at or after feeding sample `place`, and the feeding samples
// an output's taps reach on either side of its place (its half taps), for
// the design from fs / decimation to `rate`.
int64_t FirstOutputFrom(SampleRate sampleRate, SampleRate rate, int32_t decimation, int64_t place);
int32_t RateReach(SampleRate sampleRate, SampleRate rate, int32_t decimation);

// Starts the stage at feeding sample `first` (> 0), the first it will be
// given, as a run from a later block has it: it makes the outputs from the
// first whose every tap falls at or after that sample, each as a whole run
// makes it.
void StartRateStageAt(RateStage& stage, int64_t first);

// Takes the next `count` samples of the feeding channel (the first call's
// first is the capture's first, or the one the stage was started at) and
// hands the channel's file or sink every output sample they complete.
void ResampleAndWrite(OutputChannel& channel, const ComplexFloat* samples, int32_t count);

// The output samples still owed at the capture's end, `captureSamples`
// capture samples long: the feeding channel's samples past its end are zero.
void FlushRateStage(OutputChannel& channel, int64_t captureSamples);

}  // namespace tessaleon
