// What a run works on, checked before anything is touched: the capture, its
// rate and centre, and each requested signal with its output file's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "output_name.h"
#include "sigmf.h"
#include "staged_file.h"
#include "tool_error.h"

namespace tessaleon::files {

struct CaptureRequest {
    std::string capture;  // as given: a raw capture, a SigMF recording or a WAV file
    std::optional<SampleType> type;  // of a raw capture (--type); ci16_le when not given
    std::optional<engine::SampleRate> sampleRate;
    std::optional<double> centreFrequency;
    std::string outputDir = ".";
    std::vector<std::string> signals;  // FREQ:DECIM as typed
    std::vector<std::string> signalNames;  // the name of signals[k] ({name}); may be shorter, empty: none
    std::string nameTemplate = kDefaultNameTemplate;  // of the outputs' names (--name)
    bool sigmfRecordings = false;  // outputs named NAME.sigmf-data, not NAME.dat
    int32_t blockOrder = engine::kDefaultBlockOrder;  // supported (engine::IsSupportedBlockOrder)
    // The band signals[k] must hold when it is FREQ alone (a survey's
    // detection), its decimation then chosen by DecimationHolding; may be
    // shorter, 0: the signal names its decimation.
    std::vector<double> signalBandwidths;
    // Where signals[k] was given, when in a channel list ("channel list F
    // line N"); may be shorter, empty: the command line.
    std::vector<std::string> signalOrigins;
};

struct PlannedSignal {
    std::string text;
    engine::Hertz frequency;  // offset from the centre
    int32_t decimation = 0;  // of the channel, or of the one that feeds its rate
    engine::SampleRate rate;  // the output rate asked for; numerator 0: fs / decimation
    std::string name;  // from a channel list; empty when none
    std::string fileName;
};

struct CapturePlan {
    std::string capture;          // the samples
    std::string captureMetadata;  // its SigMF metadata; empty when there is none
    std::string container;        // "raw", "SigMF", "WAV" or "RF64"
    std::string typeOrigin;       // of a raw capture's type: "--type", "the name" or "the default"
    engine::CaptureSource source;  // the samples' type, offset and length too
    std::vector<std::string> warnings;  // what the capture's container left in doubt
    CarriedMetadata carried;            // what its SigMF metadata gives every output
    engine::SampleRate sampleRate;
    std::optional<double> centre;
    int64_t samples = 0;  // -1 for a stream until it has been read
    bool stream = false;  // standard input or a FIFO: read once, in order
    int32_t blockOrder = engine::kDefaultBlockOrder;
    std::vector<PlannedSignal> signals;
};

// Reads the metadata, checks the capture and resolves every signal; throws
// InputError naming the culprit.
CapturePlan PlanCapture(const CaptureRequest& request);

// The checks of one requested signal, "SUBJECT: ..." as InputError (the
// subject "signal '1M:64'", or where a list gave it): the
// decimation is a supported power of two that the block order gives bins
// enough (else the order it needs is named); the band of the offset fits
// the capture's.
void CheckDecimation(const std::string& subject, int64_t decimation, int32_t blockOrder = engine::kDefaultBlockOrder);

// The signal's output rate: its rate, or fs / decimation.
double OutputRateOf(engine::SampleRate sampleRate, const PlannedSignal& signal);
// Samples the signal's output holds for a capture of `samples`.
int64_t OutputLengthOf(int64_t samples, engine::SampleRate sampleRate, const PlannedSignal& signal);

// The largest decimation whose pass band, 0.8 fs / D, holds `bandwidth` with
// a quarter of it to spare, so the filter's edges stay off the signal; 1 when
// none does.
int32_t DecimationHolding(engine::SampleRate sampleRate, double bandwidth);
void CheckSignalFits(const std::string& subject, engine::SampleRate sampleRate, engine::Hertz frequency,
                     int32_t decimation);

// The requested signals (FREQ:DECIM) parsed, checked and resolved against
// the capture's centre, each with its output file's name; throws InputError.
// A frequency taken as the nearest fraction that fits, not as typed, gets a
// line in `warnings`, where given.
std::vector<PlannedSignal> ResolveSignals(const CaptureRequest& request, engine::SampleRate sampleRate,
                                          std::optional<double> centre,
                                          std::vector<std::string>* warnings = nullptr);

// The capture's name, with its container, its sample type and, for a raw
// capture, where the type came from: "rec.wav (WAV, cf32_le)",
// "x.cf32 (raw, cf32_le from the name)", "x.iq (raw, ci16_le: the default; give --type)".
std::string CaptureDescription(const CapturePlan& plan);

// The files the run reads (the capture, and its metadata), which no output may be.
std::vector<InputFile> InputFilesOf(const CapturePlan& plan);

// "output file PATH: holds N samples, expected M (short by K)".
std::string ShortOutputMessage(const std::string& path, int64_t samples, int64_t expected);

}  // namespace tessaleon::files
