#include "channel/channel_group.h"

#include <utility>

#include "dsp/lowpass_design.h"
#include "dsp/vector_buffer.h"

namespace tessaleon {

bool IsSupportedDecimation(int64_t decimation) {
    return decimation >= 1 && decimation <= kMaxDecimation && (decimation & (decimation - 1)) == 0;
}

namespace {

// Replaces the upper half of the response by the conjugates of the lower
// half's mirror entries: the weight of band element k above the centre is
// then simply response[k], with exact conjugate symmetry.
void MirrorUpperHalf(ComplexFloat* response, int32_t size) {
    const int32_t half = size / 2;
    for (int32_t k = half + 1; k < size; ++k) {
        response[k].re = response[size - k].re;
        response[k].im = -response[size - k].im;
    }
}

}  // namespace

ChannelGroup* CreateChannelGroup(const std::string& outputDir, SampleRate sampleRate, int32_t decimation,
                                 ComplexFloat* sharedWork, bool designLater) {
    auto* group = new ChannelGroup;
    group->outputDir = &outputDir;
    group->sampleRate = sampleRate;
    group->decimation = decimation;
    group->outputRate = RateInHertz(sampleRate, decimation);
    group->gain = 1.0 / decimation;
    LowPassDesign design;
    if (PrepareLowPass(kFilterOrder, kFftOrder, decimation, kCutoffDivisor, design, sharedWork)) {
        group->filterResponse = design.response;
        group->responseLength = design.length;
        group->filterDesign = design.plan;
    }
    group->bandSize = kFftSize / decimation;
    group->bandBuffer = AllocateComplexFloat(group->bandSize);
    AllocateSamples(group->output, group->bandSize, false);
    if (group->filterResponse == nullptr || group->bandBuffer == nullptr || !group->output) {
        ReleaseGroup(group);
        return nullptr;
    }
    if (!designLater) CompleteFilterDesign(*group);
    group->inversePlan = BuildFftPlan(BandOrder(decimation), FftDirection::Inverse, group->bandBuffer, sharedWork);
    if (group->inversePlan == nullptr) ReleaseGroup(group);
    return group;
}

bool AppendChannel(ChannelGroup& group, int64_t frequency, AnySink sink) {
    // Groups without a float sink never pay for float samples.
    if (sink.Floats() && !group.output.floats) {
        SampleBuffer floats;
        if (!AllocateSamples(floats, group.bandSize, true)) return false;
        group.output = std::move(floats);
    }
    const int32_t n = kFftSize;
    const int32_t halfN = n / 2;
    const int32_t halfM = group.bandSize / 2;
    const double fs = RateInHertz(group.sampleRate);
    int32_t startBin = 0;
    if (group.sampleRate.IsWhole()) {
        // As whole-hertz rates have always been placed, to the bin.
        const double x = ((static_cast<double>(frequency) / fs) * n) + halfN;
        startBin = static_cast<int32_t>(x) - halfM;
    } else {
        // floor(f N / fs) exactly: with fs rounded to double, a signal at the
        // edge of the band could start a bin before the spectrum. |f N den| < 2^106.
        const __int128 scaled = __int128{frequency} * n * group.sampleRate.denominator;
        const __int128 num = group.sampleRate.numerator;
        const __int128 bins = scaled / num - (scaled % num < 0 ? 1 : 0);
        startBin = static_cast<int32_t>(bins) + halfN - halfM;
    }
    const int32_t centreOffset = halfM - halfN + startBin;
    const double residual = frequency - ((static_cast<double>(centreOffset) / n) * fs);
    group.channels.push_back(
        CreateOutputChannel(group.decimation, frequency, startBin, residual, *group.outputDir, std::move(sink),
                            group.capturePath != nullptr ? *group.capturePath : std::string()));
    return true;
}

void CompleteFilterDesign(ChannelGroup& group, const FactoredThreads* threads) {
    if (group.filterDesign == nullptr) return;
    LowPassDesign design{group.filterResponse, group.responseLength, group.filterDesign};
    CompleteLowPass(design, threads);
    group.filterDesign = nullptr;
    MirrorUpperHalf(group.filterResponse, group.bandSize);
}

void CloseGroup(ChannelGroup& group) {
    ReleaseFftPlan(group.filterDesign);
    for (OutputChannel*& channel : group.channels) ReleaseOutputChannel(channel);
    group.channels.clear();
    ReleaseFftPlan(group.inversePlan);
    FreeBufferAndClear(group.filterResponse);
    FreeBufferAndClear(group.bandBuffer);
    group.output = {};
}

void ReleaseGroup(ChannelGroup*& group) {
    if (group == nullptr) return;
    CloseGroup(*group);
    delete group;
    group = nullptr;
}

}  // namespace tessaleon
