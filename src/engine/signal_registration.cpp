#include "engine/signal_registration.h"

#include <utility>

namespace tessaleon {

bool SignalFitsCapture(SampleRate sampleRate, Hertz frequency, int32_t decimation) {
    if (!IsValidSampleRate(sampleRate) || !IsSupportedDecimation(decimation) || frequency.denominator < 1) return false;
    // The conditions f - fs/(2D) >= -fs/2 and f + fs/(2D) <= fs/2 with
    // fs = num / den and f = a / b, multiplied by 2 D den b. |2 D den a| <
    // 2^102 and D num b < 2^101, so 128 bits hold every term without overflow.
    using Wide = __int128;
    const Wide num = Wide{sampleRate.numerator} * frequency.denominator;
    const Wide d = decimation;
    const Wide twiceDf = 2 * d * Wide{sampleRate.denominator} * Wide{frequency.numerator};
    return twiceDf - num >= -d * num && twiceDf + num <= d * num;
}

int64_t HighestFittingOffset(SampleRate sampleRate, int32_t decimation) {
    if (!IsValidSampleRate(sampleRate) || !IsSupportedDecimation(decimation)) return 0;
    return static_cast<int64_t>(static_cast<__int128>(sampleRate.numerator) * (decimation - 1) /
                                (__int128{2} * decimation * sampleRate.denominator));
}

bool RegisterSignal(Channelizer& channelizer, Hertz frequency, int32_t decimation, AnySink sink,
                    SampleRate rate) {
    BlockStream& stream = channelizer.stream;
    // Once streaming has released the buffers, a new signal's file would be
    // created (or an earlier run's cut to zero) and never written.
    if (!BlockStreamIsOpen(stream) || !SignalFitsCapture(channelizer.sampleRate, frequency, decimation) ||
        !IsSupportedDecimation(decimation, stream.geometry)) {
        channelizer.usable = false;
        return false;
    }
    auto found = stream.groups.find(decimation);
    if (found == stream.groups.end()) {
        // The handle runs one transform at a time, so every group's transforms
        // can use the block transform's work matrix.
        std::unique_ptr<ChannelGroup> group =
            CreateChannelGroup(channelizer.outputDir, channelizer.sampleRate, decimation,
                               FftPlanWork(*stream.blockPlan), channelizer.designFiltersLater,
                               stream.geometry);
        if (group == nullptr) {
            channelizer.usable = false;
            return false;
        }
        group->capturePath = &channelizer.inputPath;
        found = stream.groups.emplace(decimation, std::move(group)).first;
    }
    if (!AppendChannel(*found->second, frequency, std::move(sink), rate)) {
        channelizer.usable = false;
        return false;
    }
    return true;
}

}  // namespace tessaleon
