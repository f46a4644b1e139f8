// One requested signal of a channel group: where its band lies in the block
// spectrum, its frequency finer than one bin, and its output file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dsp/vector_buffer.h"
#include "engine/channel_sink.h"
#include "engine/hertz.h"
#include "channel/output_file.h"

namespace tessaleon {

struct RateStage;
struct RateStageFree {
    void operator()(RateStage* stage) const;
};

struct OutputChannel {
    int32_t decimation = 0;
    int64_t frequency = 0;           // whole Hz of the offset from the capture's centre, rounded down
    // The offset's fraction of a hertz beyond them, frequencyFraction /
    // frequencyDenominator in [0, 1): 0 for whole hertz.
    int64_t frequencyFraction = 0;
    int64_t frequencyDenominator = 1;
    int32_t startBin = 0;            // first bin of the band in the centred block spectrum
    double residualFrequency = 0.0;  // Hz above the band's centre bin, in [0, one bin)
    std::string fileName;
    std::unique_ptr<OutputFile> file;  // null when the open failed or after closing
    AnySink sink;                    // when set, the samples (16-bit or float) go here and there is no file
    bool sinkOnAnyThread = false;    // a sink that a run's threads may call, not only the run's own
    // For a channel at a rate that is not fs / decimation: its resampler,
    // which takes the float samples of the factor's channel.
    std::unique_ptr<RateStage, RateStageFree> rate;
    // The oscillator's rotation by k output samples for the first k of a
    // tile, made once for the step (turns per sample) it was made for (see
    // PrepareCorrection); null when it could not be had.
    OwnedBuffer<ComplexFloat> tileRotations;
    double tileRotationStep = 0.0;
};

// "<outputDir>/<frequency>_<decimation>.dat", the directory used unchanged;
// "<frequency>_<decimation>.dat" (in the current folder) when it is empty.
// The frequency is written as HertzText writes it ("1000000.5").
std::string OutputFileName(const std::string& outputDir, Hertz frequency, int32_t decimation);
// "<outputDir>/<frequency>_<rate>Hz.dat", both as HertzText writes them
// ("48000", "44100.5").
std::string RateOutputFileName(const std::string& outputDir, Hertz frequency, SampleRate rate);
// The rate's digits as HertzText writes them, which read back exactly.
std::string RateDigits(SampleRate rate);

// Creates the channel and, without a sink of either kind, opens its output
// file at once (see OpenOutputFile), unless that file is `capture`: a
// capture is never cut to nothing, the channel then has no file.
std::unique_ptr<OutputChannel> CreateOutputChannel(int32_t decimation, Hertz frequency, int32_t startBin,
                                   double residualFrequency, const std::string& outputDir, AnySink sink = {},
                                   const std::string& capture = {}, SampleRate rate = {});

// True when the channel's step puts out floats (its sink takes them, or its
// resampler does), not 16-bit samples.
inline bool PutsOutFloats(const OutputChannel& channel) { return channel.sink.Floats() || channel.rate != nullptr; }
// True when the channel's file or sink takes floats.
inline bool PutsOutFloatSamples(const OutputChannel& channel) { return channel.sink.Floats(); }

}  // namespace tessaleon
