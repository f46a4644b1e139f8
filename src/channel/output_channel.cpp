/*
 * Builds the record of one requested signal and settles where its samples go. CreateOutputChannel
 * stores the tuning values, derives a file name from the frequency and the rate or decimation,
 * then keeps the caller's sink or tries to open that file. The name is set in every case, so it
 * does not show that a file is open.
 */
#include "channel/output_channel.h"

#include <utility>

#include "platform/file_descriptor.h"

namespace tessaleon {

std::string OutputFileName(const std::string& outputDir, Hertz frequency, int32_t decimation) {
    const std::string name = HertzText(frequency) + "_" + std::to_string(decimation) + ".dat";
    // No folder is the current one, not the root of the file system.
    return outputDir.empty() ? name : outputDir + "/" + name;
}

// The ratio goes over undivided, so 88201/2 gives "44100.5".
std::string RateDigits(SampleRate rate) { return HertzText(Hertz(rate.numerator, rate.denominator)); }

std::string RateOutputFileName(const std::string& outputDir, Hertz frequency, SampleRate rate) {
    const std::string name = HertzText(frequency) + "_" + RateDigits(rate) + "Hz.dat";
    return outputDir.empty() ? name : outputDir + "/" + name;
}

std::unique_ptr<OutputChannel> CreateOutputChannel(int32_t decimation, Hertz frequency, int32_t startBin,
                                   double residualFrequency, const std::string& outputDir, AnySink sink,
                                   const std::string& capture, SampleRate rate) {
    auto channel = std::make_unique<OutputChannel>();
    channel->decimation = decimation;
    // Rounding down keeps the fraction non-negative: -2.5 Hz is held as -3 plus one half.
    channel->frequency = frequency.Floor();
    channel->frequencyFraction = frequency.FractionNumerator();
    channel->frequencyDenominator = frequency.denominator;
    channel->startBin = startBin;
    channel->residualFrequency = residualFrequency;
    // A numerator of zero or less counts as no rate given, and the decimation then names the file.
    channel->fileName = rate.numerator > 0 ? RateOutputFileName(outputDir, frequency, rate)
                                           : OutputFileName(outputDir, frequency, decimation);
    channel->sink = std::move(sink);
    // A channel with a sink of its own touches no file: not even a look at its name.
    if (channel->sink) return channel;
    // Must come before the open, which cuts the file to length zero.
    const bool isCapture = !capture.empty() && PathsNameOneFile(channel->fileName, capture);
    // A failed open also leaves this null, and the channel is still returned, so callers must
    // check the file.
    if (!isCapture) channel->file = OpenOutputFile(channel->fileName);
    return channel;
}


}  // namespace tessaleon
