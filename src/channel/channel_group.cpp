#include "channel/channel_group.h"

#include "stream/rate_stage.h"

#include <algorithm>
#include <utility>

#include "dsp/factored_fft.h"
#include "dsp/lowpass_design.h"
#include "dsp/vector_buffer.h"

namespace tessaleon {

bool IsSupportedDecimation(int64_t decimation, const BlockGeometry& geometry) {
    return decimation >= 1 && decimation <= geometry.maxDecimation && (decimation & (decimation - 1)) == 0;
}

namespace {

// Replaces the upper half of the response by the conjugates of the lower
// half's mirror entries: the weight of band element k above the centre is
// then simply response[k], with exact conjugate symmetry.
// The upper half is written from the lower one only, in pieces of 2 MB on
// the runner's threads when given.
void MirrorUpperHalf(ComplexFloat* response, int32_t size, const TaskRunner* runner) {
    constexpr int32_t kPiece = int32_t{1} << 18;
    const int32_t half = size / 2;
    const int32_t pieces = (size - (half + 1) + kPiece - 1) / kPiece;
    RunTasks(runner, pieces, [&](int32_t piece, int32_t) {
        const int32_t first = half + 1 + piece * kPiece;
        for (int32_t k = first; k < std::min(first + kPiece, size); ++k) {
            response[k].re = response[size - k].re;
            response[k].im = -response[size - k].im;
        }
    });
}

}  // namespace

std::unique_ptr<ChannelGroup> CreateChannelGroup(const std::string& outputDir, SampleRate sampleRate,
                                                 int32_t decimation, ComplexFloat* sharedWork, bool designLater,
                                                 const BlockGeometry& geometry) {
    auto group = std::make_unique<ChannelGroup>();
    group->geometry = geometry;
    group->outputDir = &outputDir;
    group->sampleRate = sampleRate;
    group->decimation = decimation;
    group->outputRate = RateInHertz(sampleRate, decimation);
    group->gain = 1.0 / decimation;
    LowPassDesign design;
    if (PrepareLowPass(geometry.filterOrder, geometry.order, decimation, kCutoffDivisor, design, sharedWork)) {
        group->filterResponse = std::move(design.response);
        group->responseLength = design.length;
        group->filterDesign = std::move(design.plan);
    }
    group->bandSize = geometry.fftSize / decimation;
    group->bandBuffer.reset(AllocateComplexFloat(group->bandSize));
    AllocateSamples(group->output, group->bandSize, false);
    if (group->filterResponse == nullptr || group->bandBuffer == nullptr || !group->output) return nullptr;
    if (!designLater) CompleteFilterDesign(*group);
    group->inversePlan =
        BuildFftPlan(geometry.BandOrder(decimation), FftDirection::Inverse, group->bandBuffer.get(), sharedWork);
    if (group->inversePlan == nullptr) return nullptr;
    return group;
}

int64_t ChannelGroupBytes(int32_t decimation, bool sharedWork, bool floats, const BlockGeometry& geometry) {
    const int64_t bandSize = geometry.fftSize / decimation;
    // The response (one bin per band element), the band and the output.
    const int64_t buffers = 2 * BufferBytesOf<ComplexFloat>(bandSize) + BufferBytes(bandSize * SampleBytes(floats));
    return buffers + 2 * FftPlanBytes(geometry.BandOrder(decimation), sharedWork);  // the design's plan and the band's
}

namespace {

// Where a channel at `frequency` lies: the first bin of its band in the
// centred block spectrum, and the frequency above the band's centre bin.
struct ChannelPlace {
    int32_t startBin = 0;
    double residual = 0.0;
};

ChannelPlace PlaceChannel(const ChannelGroup& group, Hertz frequency) {
    const int32_t n = group.geometry.fftSize;
    const int32_t halfN = n / 2;
    const int32_t halfM = group.bandSize / 2;
    const double fs = RateInHertz(group.sampleRate);
    int32_t startBin = 0;
    if (group.sampleRate.IsWhole() && frequency.IsWhole()) {
        // As whole-hertz rates have always been placed, to the bin.
        const double x = ((static_cast<double>(frequency.numerator) / fs) * n) + halfN;
        startBin = static_cast<int32_t>(x) - halfM;
    } else {
        // floor(f N / fs) exactly: with fs rounded to double, a signal at the
        // edge of the band could start a bin before the spectrum. With f =
        // a / b, |a N den| < 2^106 and num b < 2^84.
        const __int128 scaled = __int128{frequency.numerator} * n * group.sampleRate.denominator;
        const __int128 num = __int128{group.sampleRate.numerator} * frequency.denominator;
        const __int128 bins = scaled / num - (scaled % num < 0 ? 1 : 0);
        startBin = static_cast<int32_t>(bins) + halfN - halfM;
    }
    const int32_t centreOffset = halfM - halfN + startBin;
    return {startBin, HertzValue(frequency) - ((static_cast<double>(centreOffset) / n) * fs)};
}

}  // namespace

bool AppendChannel(ChannelGroup& group, Hertz frequency, AnySink sink, SampleRate rate) {
    std::unique_ptr<RateStage, RateStageFree> stage;
    if (rate.numerator > 0 && !RateIsFactor(group.sampleRate, rate, group.decimation)) {
        // Channels of the group at the same rate share one table.
        std::shared_ptr<const RateTable> table;
        for (const auto& channel : group.channels)
            if (channel->rate != nullptr && channel->rate->rate == rate) table = channel->rate->table;
        stage.reset(CreateRateStage(group.sampleRate, rate, group.decimation, group.bandSize, std::move(table)).release());
        if (stage == nullptr) return false;
    }
    // Groups without a float sink never pay for float samples.
    if ((sink.Floats() || stage != nullptr) && !group.output.floats) {
        SampleBuffer floats;
        if (!AllocateSamples(floats, group.bandSize, true)) return false;
        group.output = std::move(floats);
    }
    const ChannelPlace place = PlaceChannel(group, frequency);
    // Room first: a channel whose file is open is never lost to a failed push_back.
    if (group.channels.size() == group.channels.capacity()) group.channels.reserve(2 * group.channels.size() + 4);
    group.channels.push_back(CreateOutputChannel(group.decimation, frequency, place.startBin, place.residual,
                                                 *group.outputDir, std::move(sink),
                                                 group.capturePath != nullptr ? *group.capturePath : std::string(),
                                                 rate));
    group.channels.back()->rate = std::move(stage);
    return true;
}

void RetuneChannel(const ChannelGroup& group, OutputChannel& channel, int64_t frequency) {
    const ChannelPlace place = PlaceChannel(group, frequency);
    channel.frequency = frequency;
    channel.startBin = place.startBin;
    channel.residualFrequency = place.residual;
}

void CompleteFilterDesign(ChannelGroup& group, const FactoredThreads* threads) {
    if (group.filterDesign == nullptr) return;
    LowPassDesign design{std::move(group.filterResponse), group.responseLength, std::move(group.filterDesign),
                         LowPassTaps(group.geometry.filterOrder, group.decimation), kCutoffDivisor};
    CompleteLowPass(design, threads);
    group.filterResponse = std::move(design.response);
    MirrorUpperHalf(group.filterResponse.get(), group.bandSize, threads != nullptr ? threads->runner : nullptr);
}

void CloseGroup(ChannelGroup& group) {
    group.filterDesign.reset();
    for (auto& channel : group.channels) channel.reset();  // in registration order
    group.channels.clear();
    group.inversePlan.reset();
    group.filterResponse.reset();
    group.bandBuffer.reset();
    group.output = {};
}

ChannelGroup::~ChannelGroup() { CloseGroup(*this); }

}  // namespace tessaleon
