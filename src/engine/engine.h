// The engine: the one interface that the exported functions, the tool, the
// benchmarks and other programs built on the library use. Everything below it
// (the channelizer record, streams, groups, plans) is private to the library.
//
// A run is described by where its samples come from (a CaptureSource), the
// sample rate, its channels (each a frequency and a decimation factor, with
// its samples going to its own file or to a caller's sink), the blocks to
// run and what observes it (progress, block spectra). The engine also answers
// what callers would otherwise have to re-derive: whether a signal fits, how
// long an output is, how much memory a run needs, the block geometry.
//
// Callers see only this header and those it includes: the build gives them
// no way to the records below.
//
// Threads: the engine starts none, but for a stream's read-ahead where the
// caller asks for it (CaptureSource::readAhead). One Engine is used by one thread at a
// time; separate engines share nothing but the FFT backend, whose planning is
// serialised inside. A run may be lent threads through a TaskRunner: the
// block transform and the channels' work are then spread over them, with the
// same output bytes for any number of threads. Observers and sinks run on
// the thread that runs the engine, in the order they would without a runner.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/block_geometry.h"
#include "engine/block_range.h"
#include "engine/channel_sink.h"
#include "engine/hertz.h"
#include "engine/sample_rate.h"
#include "engine/sample_types.h"
#include "engine/task_runner.h"

namespace tessaleon {
struct Channelizer;
}  // namespace tessaleon

namespace tessaleon::engine {

using tessaleon::ChannelFloatSink;
using tessaleon::ChannelSink;
using tessaleon::ComplexFloat;
using tessaleon::ComplexInt16;
using tessaleon::SampleType;
using tessaleon::SampleTypeBytes;
using tessaleon::SampleTypeName;
using tessaleon::SampleTypeNamed;

// ---- Errors --------------------------------------------------------------------

// What a call that failed reports: a code that callers tell apart, what the
// failure concerns (a file's path, a channel "FREQ:DECIM", an option), and
// the reason, for people ("No such file or directory", "cannot be read").
enum class ErrorCode {
    None,
    InvalidRequest,  // a value the engine cannot take: a rate, a channel, an option
    FileUnusable,    // a file or folder that cannot be used as asked: missing, unreadable, held, damaged
    ChannelRefused,  // a channel the engine did not take: it does not fit, or its memory cannot be had
    OutOfMemory,     // memory or a thread that could not be had
    RunIncomplete,   // a run that could not finish what it had to write
};
struct Error {
    ErrorCode code = ErrorCode::None;
    std::string subject;
    std::string message;
    explicit operator bool() const { return code != ErrorCode::None; }
};

// ---- Geometry and rules ----------------------------------------------------

// Bytes of one sample of a capture or an output file (16-bit I then Q).
inline constexpr int64_t kSampleBytes = sizeof(ComplexInt16);

// The default block geometry (see engine/block_geometry.h), order 23: each
// block is one transform of kFftSize = 2^kFftOrder points over kBlockLength
// capture samples, the next one kBlockAdvance samples on; the factors are the
// powers of two up to kMaxDecimation, and a band at factor D is transformed
// in 2^BandOrder(D) points. Other orders: BlockGeometryOf below.
using tessaleon::BandOrder;
using tessaleon::kBlockAdvance;
using tessaleon::kBlockLength;
using tessaleon::kFftOrder;
using tessaleon::kFftSize;
using tessaleon::kMaxDecimation;

// A sample rate: an exact fraction of hertz, numerator / denominator, reduced,
// the denominator at most kMaxRateDenominator (2^20). Whole hertz convert to
// it implicitly; decimal numbers go through SampleRateFromDecimal (text) or
// SampleRateFromDouble, which give the exact fraction of the decimal when it
// fits and the nearest one that does otherwise (see engine/sample_rate.h).
using tessaleon::SampleRate;
using tessaleon::kMaxRateDenominator;
using tessaleon::IsValidSampleRate;
using tessaleon::RateInHertz;
using tessaleon::RateText;
using tessaleon::SampleRateFromDecimal;
using tessaleon::SampleRateFromDouble;
// A channel's frequency: an exact, signed fraction of hertz with the same
// bound on its denominator, read from decimal text or a double as a rate is,
// and written back with the digits that read back exactly (engine/hertz.h).
using tessaleon::Hertz;
using tessaleon::HertzFromDecimal;
using tessaleon::HertzFromDouble;
using tessaleon::HertzText;
using tessaleon::HertzValue;
using tessaleon::SubtractHertz;

// The block order N (kMinBlockOrder 16 to kMaxBlockOrder 23, by default 23):
// blocks of 2^N-point transforms, from which the filter span, the overlap,
// the block advance and the largest factor follow (engine/block_geometry.h).
// Shorter blocks give output sooner, with shorter filters.
using tessaleon::BlockGeometry;
using tessaleon::BlockGeometryOf;
using tessaleon::BlockOrderFor;
using tessaleon::IsSupportedBlockOrder;
using tessaleon::kDefaultBlockOrder;
using tessaleon::kMaxBlockOrder;
using tessaleon::kMinBlockOrder;

// A power of two from 1 to the largest factor of the block order
// (BlockOrderFor gives the lowest order that takes a factor).
bool IsSupportedDecimation(int64_t decimation, int32_t blockOrder = kDefaultBlockOrder);
// True when the band f +- fs/(2D) lies within the capture's band, evaluated
// exactly; false for a rate that is not valid.
bool SignalFits(SampleRate sampleRate, Hertz frequency, int32_t decimation);
// The largest |f| that fits: floor(fs (D - 1) / (2 D)).
int64_t HighestOffset(SampleRate sampleRate, int32_t decimation);

// Samples an output holds for a capture of `captureSamples`: floor(S / D).
inline int64_t OutputLength(int64_t captureSamples, int32_t decimation) { return captureSamples / decimation; }
// The first capture sample of block `block`.
inline int64_t FirstSampleOfBlock(int64_t block, int32_t blockOrder = kDefaultBlockOrder) {
    return block * BlockGeometryOf(blockOrder).blockAdvance;
}
using tessaleon::CountBlockTransforms;
using tessaleon::OutputSamplesBefore;
using tessaleon::BlockRange;

// "<outputDir>/<frequency>_<decimation>.dat", the frequency as HertzText
// writes it ("1000000", "1000000.5").
std::string OutputFileName(const std::string& outputDir, Hertz frequency, int32_t decimation);

// ---- Channels at an output rate ------------------------------------------------

// A channel may come out at any rate up to the capture's instead of at
// fs / D: it is the channel of the largest factor D whose band holds the
// rate's flat (FeedingDecimation), resampled so that output sample j is the
// channel at capture time j / rate (time 0 at capture sample 0), flat to
// 0.4 rate and stopped from 0.5 rate. A rate that is fs / D for a factor D
// gives that factor's samples exactly.

// The factor whose channel feeds a channel at `rate` in an engine of
// `blockOrder` (whose filter's transition band it allows for); 0 when the
// rate is not valid, above the capture's or below LowestRate.
int32_t FeedingDecimation(SampleRate sampleRate, SampleRate rate, int32_t blockOrder = kDefaultBlockOrder);
// The lowest rate a channel may have, in hertz: 2^-20 of the rate of the
// factor that feeds the lowest rates, below which its resampler's taps
// would outgrow any memory.
double LowestRate(SampleRate sampleRate, int32_t blockOrder = kDefaultBlockOrder);
// True when a channel at `rate` fits: its feeding channel's band does.
bool RateFits(SampleRate sampleRate, Hertz frequency, SampleRate rate, int32_t blockOrder = kDefaultBlockOrder);
// Samples an output at `rate` holds: floor(S rate / fs).
int64_t RateOutputLength(int64_t captureSamples, SampleRate sampleRate, SampleRate rate);
// A rate channel over ranges of blocks (the parts of a capture): a range
// owns the outputs whose place, j fs / (D rate) samples into the feeding
// channel, falls among the feeding samples its blocks give (the last range
// the rest, to the capture's end), so that ranges that follow each other
// own outputs that follow each other. Its outputs' taps reach beyond those
// samples on either side: a run gives them all, each as a whole run does,
// when it reads the blocks `reads`, the range with those beside it that the
// taps reach.
struct RateSpan {
    int64_t firstOutput = 0;  // the first output the range owns
    int64_t endOutput = 0;    // one past its last
    BlockRange reads;
};
RateSpan RateSpanOf(BlockRange range, int64_t captureSamples, SampleRate sampleRate, SampleRate rate,
                    int32_t blockOrder = kDefaultBlockOrder);
// The first output a run from block `firstBlock` gives a rate channel: 0
// from block 0, else the first whose every tap falls within the run's
// samples. The run gives every later one its samples complete, to the
// capture's end when its blocks reach it.
int64_t RateRunFirstOutput(int64_t firstBlock, int64_t captureSamples, SampleRate sampleRate, SampleRate rate,
                           int32_t blockOrder = kDefaultBlockOrder);
// "<outputDir>/<frequency>_<rate>Hz.dat", both as HertzText writes them
// ("48000", "44100.5").
std::string RateOutputFileName(const std::string& outputDir, Hertz frequency, SampleRate rate);
// The rate's digits as in its file name.
std::string RateDigits(SampleRate rate);

// Memory one engine needs for channels of these factors, in bytes, when it
// runs on `workers` threads (the block buffers are shared; each further
// thread adds its batch areas and, for factors of 64 and more, a lane; on
// more than one, each channel holds one block's samples until they are written;
// and each channel's file up to 32 KB short of a whole piece, as the tool's do).
// A capture whose type is not held as 16-bit integers takes a float block.
int64_t EngineMemory(const std::vector<int32_t>& decimations, int32_t workers = 1,
                     SampleType type = SampleType::Ci16Le, int32_t blockOrder = kDefaultBlockOrder);
// The same with channels at output rates besides those of `decimations`
// (a rate that is fs / D for a factor D counting as that factor's): each
// adds its feeding factor's channel and its resampler's buffers, and each
// rate its resampler's table once.
int64_t EngineMemory(const std::vector<int32_t>& decimations, SampleRate sampleRate,
                     const std::vector<SampleRate>& rates, int32_t workers = 1,
                     SampleType type = SampleType::Ci16Le, int32_t blockOrder = kDefaultBlockOrder);

// ---- Where the samples come from -------------------------------------------

// A capture: I/Q pairs of one sample type in a file, after a header and
// before a trailer, or a stream (standard input or a FIFO) read once in order.
// Callers that set only the path get headerless ci16_le.
struct CaptureSource {
    std::string path;  // "-": standard input
    SampleType type = SampleType::Ci16Le;
    int64_t dataOffset = 0;  // bytes before the first sample (a container's header)
    int64_t dataBytes = -1;  // bytes of samples from there; -1: to the end of the file or stream
    // Polled while the capture is read (and when a read is interrupted by a
    // signal): once true, the capture ends there as if its data had ended.
    std::function<bool()> stopRequested = nullptr;
    // When set, the samples come from here instead of the path (samples in
    // memory, say): called with room for `capacity` samples, it writes up to
    // that many into `into` and returns how many; 0 once they have ended. Such
    // a capture is read once, in order, so a Run over it starts at block 0.
    std::function<int64_t(ComplexInt16* into, int64_t capacity)> read = nullptr;
    // When set (and `read` is not), the capture's stored bytes, header and
    // all, come from here in order instead of the path, and are taken as of
    // `type`: called with room for `capacity` bytes, it writes up to that many
    // into `into` and returns how many; 0 once they have ended, -1 on a read
    // error. An array of samples of any type in memory, say.
    std::function<int64_t(void* into, int64_t capacity)> readBytes = nullptr;
    // A stream (see CaptureIsStream) is read a block ahead on a thread the
    // run starts for it, so that the writer upstream (a recorder, `cat`) keeps
    // moving while a block is transformed instead of waiting on a pipe buffer
    // of a mebibyte. Where that thread or its memory cannot be had, the
    // capture cannot be read.
    bool readAhead = false;
    // When set, such a read-ahead stores here the bytes of the stream that
    // have arrived so far (its header too), as they come, for the caller to
    // read from any thread (a progress line); it must outlive the run.
    std::atomic<int64_t>* bytesArrived = nullptr;
    // With readAhead, called on its thread whenever a whole block's bytes
    // wait that the run has not yet taken: the stream arrives faster than
    // it is processed, by at least `waitingBytes`.
    std::function<void(int64_t waitingBytes)> fallingBehind = nullptr;
    // A file whose stored bytes are the values held (16-bit little-endian or
    // float) may be read in place, mapped from the page cache, by a run on
    // several threads, which then copies no sample. (On one thread the
    // copy costs less than the column walks over small pages.) A file that
    // shrinks during such a run raises SIGBUS where the run meets the part
    // that went: only for a caller ready for that.
    bool mapOnThreads = false;
};

// True when the capture is a stream that can be read only once, in order:
// "-" (standard input), a FIFO or a character device.
bool CaptureIsStream(const CaptureSource& source);

// Whole samples in the capture file (of its type, within its data bytes);
// -1, with a FileUnusable error about the path, when it cannot be measured
// (missing, not a regular file, unreadable, shorter than its header).
int64_t CountCaptureSamples(const CaptureSource& source, Error& error);

// The power in each of `points` equal spans of a block spectrum of `size`
// bins (natural DFT order), from the lowest frequency up: point p sums |X|^2
// over the centred bins [p w, (p + 1) w), w = size / points (a multiple of 8).
void SpectrumSpanPowers(const ComplexFloat* spectrum, int32_t size, int32_t points, float* powers);

// ---- Threads lent by the caller ----------------------------------------------

// "Run tasks 0 .. n-1, possibly at once, return when all are done"; see
// engine/task_runner.h. An empty one runs everything on the engine's thread.
using tessaleon::TaskBody;
using tessaleon::TaskRunner;

// Windows for spectrum estimates, cosine sums w(n) = sum_m (-1)^m a_m cos(2 pi m n / P)
// over a period of P samples: Hann (a = 1/2, 1/2; first sidelobe -31 dB,
// equivalent noise bandwidth 1.5 bins) and the 4-term Blackman-Harris
// (a = 0.35875, 0.48829, 0.14128, 0.01168; sidelobes below -92 dB, 2.00 bins).
enum class SpectrumWindow { Rectangular, Hann, BlackmanHarris };

// The sum of w(n)^2 over n in [0, count) for the window of `period` samples:
// what a tone's power and a noise density are divided by, so that a
// full-scale tone reads 0 dB and noise its own power, whatever the window.
double WindowEnergy(SpectrumWindow window, int64_t period, int64_t count);

// As SpectrumSpanPowers, of the spectrum that the same samples would have
// had with `window` (of period `size`) applied before the transform: each bin
// becomes the sum of its neighbours the window's product becomes across bins
// (3 taps Hann, 7 Blackman-Harris), circularly.
void WindowedSpanPowers(const ComplexFloat* spectrum, int32_t size, int32_t points, SpectrumWindow window,
                        float* powers);

// The windowed spectra of segments of the capture, nothing extracted: for
// each position (ascending), the 2^order samples from there (fewer at the
// end) under `window` spread over the samples read, transformed, and summed
// into `points` spans as by SpectrumSpanPowers (order >= log2(8 points)).
// `segment` gets the position's index, the powers and the samples read;
// positions past the end are skipped. A FileUnusable error when the capture
// cannot be read, OutOfMemory when the memory cannot be had.
Error SegmentSpanPowers(const CaptureSource& source, int32_t order, SpectrumWindow window,
                       const std::vector<int64_t>& positions, int32_t points,
                       const std::function<void(size_t index, const float* powers, int32_t count)>& segment);

// ---- Observers --------------------------------------------------------------

struct RunObservers {
    // After each read, with the capture samples this run has read so far.
    std::function<void(int64_t samplesRead)> progress;
    // Each block's spectrum right after its transform: 2^blockOrder bins in
    // natural DFT order, unscaled, from `count` capture samples.
    std::function<void(const ComplexFloat* spectrum, int32_t count)> blockSpectrum;
    // At the end, when float samples were beyond the bound they are held
    // within (65536 times full scale) and clamped to it: how many values (an
    // I or a Q each) were.
    std::function<void(int64_t values)> valuesClamped;
};

// ---- An engine, step by step (what the four exports drive) ------------------

using Engine = tessaleon::Channelizer;

// Always returns an engine, of blocks of `blockOrder`; one whose memory could
// not be had, or whose order is not supported, refuses every channel.
Engine* Create(SampleRate sampleRate, const CaptureSource& source, const std::string& outputDir,
               int32_t blockOrder = kDefaultBlockOrder);

// Adds a channel: its file is created and held at once, or, given a sink, its
// samples go there. False when the channel does not fit, the factor is not
// supported, the engine has already run or its memory cannot be had; the
// engine is then unusable (Run does nothing).
bool AddChannel(Engine& engine, Hertz frequency, int32_t decimation, ChannelSink sink = {});
// The same with the channel's samples going to a float sink, before their
// conversion to 16 bits (see ChannelFloatSink); the channel's group then
// holds 8 bytes per band bin more.
bool AddFloatChannel(Engine& engine, Hertz frequency, int32_t decimation, ChannelFloatSink sink);

// AddChannel and AddFloatChannel for a channel at `rate`; false too for a
// rate above the capture's or below LowestRate.
bool AddRateChannel(Engine& engine, Hertz frequency, SampleRate rate, ChannelSink sink = {});
bool AddFloatRateChannel(Engine& engine, Hertz frequency, SampleRate rate, ChannelFloatSink sink);

// Reads the blocks of `range`, extracts every channel and closes the files;
// the engine's buffers are released at the end, so an engine runs once.
// False, changing nothing, when the engine is unusable or the capture cannot
// be opened (then a later call may still run); false too when a read fails
// part way (an error, not the capture's end): the files are then closed
// incomplete and the engine has ended. Given a runner with more than
// one worker, the run uses its threads (where their memory cannot be had, it
// runs on this thread alone: the same bytes either way). A channel at a
// rate gets its outputs from RateRunFirstOutput(range.first) on, those a
// whole run gives them.
bool Run(Engine& engine, BlockRange range = {}, const RunObservers& observers = {}, const TaskRunner& runner = {});

// Streaming by push, instead of Run, for samples that arrive as they come:
// Feed takes the next `count` samples, in any chunking, and sends every
// channel's samples of each block it completes to the sinks and files; Finish
// says the samples have ended: it completes the last block, closes the files
// and releases the buffers. Feeding a capture in any chunks and finishing
// gives exactly what Run gives for it. Both return false, doing nothing,
// when the engine is unusable, has no channel or has already ended.
bool Feed(Engine& engine, const ComplexInt16* samples, int64_t count);
// Feed for `count` samples stored as the type of the engine's CaptureSource
// (cf32_le, cu8, ...), converted as a capture of that type is read.
bool FeedStored(Engine& engine, const void* samples, int64_t count);
// FeedStored of cf32_le values held as floats, without its copy: samples on
// the scale of 1 (full scale of 16 bits is 1.0), for an engine whose
// CaptureSource says cf32_le. They take the float path of a cf32_le capture
// (times 32768 as the block is transformed, not a number or infinite
// becoming 0), so that feeding v / 32768 gives exactly what feeding the
// 16-bit v gives. False, doing nothing, too for an engine of 16-bit samples.
bool FeedFloats(Engine& engine, const ComplexFloat* samples, int64_t count);
bool Finish(Engine& engine);
// How many float sample values (an I or a Q each) beyond their bound (65536
// times full scale) were clamped to it in the blocks that Feed, FeedStored,
// FeedFloats and Finish have transformed so far: as RunObservers'
// valuesClamped tells a Run.
int64_t ClampedValues(const Engine& engine);

// Lends the engine a runner's threads for the blocks that Feed, FeedFloats
// and Finish transform, as Run lends them to its run, until Finish or
// Release (the runner must live that long): after the channels are added,
// before the first Feed. The same bytes on any number of threads, and each
// Feed returns having handed the sinks every sample of the blocks it
// completed, as on one. False, lending
// nothing, when the engine is unusable, has no channel, has been fed or has
// threads already, or their memory cannot be had (it then runs on the
// caller's thread alone: the same bytes).
bool LendThreads(Engine& engine, const TaskRunner& runner);

// Moves a channel to `frequency` Hz between Feeds: the `index`-th channel of
// factor `decimation`, in the order added. From the
// next block transformed on, its samples are those a channel added at
// `frequency` would have had (the oscillator's phase follows from the
// frequency and the sample's place in the capture); those before stay. False,
// changing nothing, when there is no such channel, its band at `frequency`
// does not fit or the engine has ended. Not while Run runs.
bool RetuneChannel(Engine& engine, int32_t decimation, int32_t index, int64_t frequency);

// Releases the engine and whatever it still holds; sets the pointer to null.
void Release(Engine*& engine);

// ---- A whole run in one call (what the tool and the benchmarks use) ---------

struct ChannelRequest {
    Hertz frequency;
    int32_t decimation = 0;
    ChannelSink sink;  // empty: the channel's own file in the run's output folder
    ChannelFloatSink floatSink = nullptr;  // when set (and `sink` is not), the samples before their conversion
    // The sink may be called on any of the runner's threads (its calls still
    // one at a time and in order), beside other channels' sinks.
    bool sinkOnAnyThread = false;
    SampleRate rate;  // when its numerator is set, the channel's output rate instead of the decimation
};

struct RunRequest {
    CaptureSource source;
    SampleRate sampleRate;
    std::string outputDir;
    std::vector<ChannelRequest> channels;
    BlockRange blocks;
    RunObservers observers;
    TaskRunner runner;  // empty: the calling thread alone
    int32_t blockOrder = kDefaultBlockOrder;
};

// ChannelRefused about the channel that did not fit or whose memory could
// not be had; FileUnusable when the capture cannot be read.
Error RunOnce(const RunRequest& request);

// ---- Output files ------------------------------------------------------------

// True when somebody holds `path` as the engine holds its output files (an
// engine's channel file, say), so that an engine could not open it now.
bool FileIsHeld(const std::string& path);

// ---- Transform planning knowledge ---------------------------------------------

const char* TransformBackendName();
bool ImportTransformWisdom(const std::string& path);
bool ExportTransformWisdom(const std::string& path);
// Measures the transforms a block (forward) or a band of `order` points
// (inverse) uses; false where the backend keeps no such knowledge.
bool LearnTransformWisdom(int32_t order, bool forward);

}  // namespace tessaleon::engine
