#include "channel/channel_group.h"

#include "stream/frequency_correction.h"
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

// A filter's response of `size` points.
struct Mirrored {
    ComplexFloat* response;
    int32_t size;
};

// Replaces the upper half of each response by the conjugates of the lower
// half's mirror entries: the weight of band element k above the centre is
// then simply response[k], with exact conjugate symmetry. The upper half is
// written from the lower one only, in pieces of 2 MB, every response's at
// once (on the runner's threads when given).
void MirrorUpperHalves(const std::vector<Mirrored>& responses, const TaskRunner* runner) {
    constexpr int32_t kPiece = int32_t{1} << 18;
    struct Piece {
        Mirrored mirrored;
        int32_t first;
    };
    std::vector<Piece> pieces;
    for (const Mirrored& mirrored : responses)
        for (int32_t first = mirrored.size / 2 + 1; first < mirrored.size; first += kPiece)
            pieces.push_back({mirrored, first});
    RunTasks(runner, static_cast<int32_t>(pieces.size()), [&](int32_t task, int32_t) {
        const Piece& piece = pieces[static_cast<size_t>(task)];
        ComplexFloat* response = piece.mirrored.response;
        const int32_t size = piece.mirrored.size;
        for (int32_t k = piece.first; k < std::min(piece.first + kPiece, size); ++k) {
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
    // The design's plan (which keeps no table) and the band's.
    return buffers + FftPlanBytes(geometry.BandOrder(decimation), sharedWork, false) +
           FftPlanBytes(geometry.BandOrder(decimation), sharedWork);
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
    PrepareCorrection(*group.channels.back(), group);
    return true;
}

void RetuneChannel(const ChannelGroup& group, OutputChannel& channel, int64_t frequency) {
    const ChannelPlace place = PlaceChannel(group, frequency);
    channel.frequency = frequency;
    channel.startBin = place.startBin;
    channel.residualFrequency = place.residual;
    PrepareCorrection(channel, group);
}

namespace {

void CompleteDesigns(const std::vector<ChannelGroup*>& groups, const FactoredThreads* threads) {
    std::vector<ChannelGroup*> pending;
    for (ChannelGroup* group : groups)
        if (group->filterDesign != nullptr) pending.push_back(group);
    if (pending.empty()) return;
    // The designs hold the groups' buffers and plans for the call, and give
    // them back however it ends (a plan given back unfinished is still to run).
    std::vector<LowPassDesign> designs(pending.size());
    std::vector<LowPassDesign*> laidOut(pending.size());
    struct GiveBack {
        const std::vector<ChannelGroup*>& pending;
        std::vector<LowPassDesign>& designs;
        ~GiveBack() {
            for (size_t index = 0; index < pending.size(); ++index) {
                if (designs[index].response == nullptr) continue;
                pending[index]->filterResponse = std::move(designs[index].response);
                pending[index]->filterDesign = std::move(designs[index].plan);
            }
        }
    } giveBack{pending, designs};
    for (size_t index = 0; index < pending.size(); ++index) {
        ChannelGroup& group = *pending[index];
        designs[index] = {std::move(group.filterResponse), group.responseLength, std::move(group.filterDesign),
                          LowPassTaps(group.geometry.filterOrder, group.decimation), kCutoffDivisor};
        laidOut[index] = &designs[index];
    }
    const TaskRunner* runner = threads != nullptr ? threads->runner : nullptr;
    LayOutLowPassKernels(laidOut, runner);
    for (LowPassDesign& design : designs) TransformLowPass(design, threads);
    std::vector<Mirrored> mirrored;
    for (size_t index = 0; index < pending.size(); ++index)
        mirrored.push_back({designs[index].response.get(), pending[index]->bandSize});
    MirrorUpperHalves(mirrored, runner);
}

}  // namespace

void CompleteFilterDesigns(const GroupRegistry& groups, const FactoredThreads* threads) {
    std::vector<ChannelGroup*> all;
    for (const auto& [decimation, group] : groups) all.push_back(group.get());
    CompleteDesigns(all, threads);
}

void CompleteFilterDesign(ChannelGroup& group, const FactoredThreads* threads) { CompleteDesigns({&group}, threads); }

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
