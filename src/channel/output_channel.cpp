#include "channel/output_channel.h"

#include <utility>

#include "platform/file_descriptor.h"

namespace tessaleon {

std::string OutputFileName(const std::string& outputDir, Hertz frequency, int32_t decimation) {
    const std::string name = HertzText(frequency) + "_" + std::to_string(decimation) + ".dat";
    // No folder is the current one, not the root of the file system.
    return outputDir.empty() ? name : outputDir + "/" + name;
}

std::unique_ptr<OutputChannel> CreateOutputChannel(int32_t decimation, Hertz frequency, int32_t startBin,
                                   double residualFrequency, const std::string& outputDir, AnySink sink,
                                   const std::string& capture) {
    auto channel = std::make_unique<OutputChannel>();
    channel->decimation = decimation;
    channel->frequency = frequency.Floor();
    channel->frequencyFraction = frequency.FractionNumerator();
    channel->frequencyDenominator = frequency.denominator;
    channel->startBin = startBin;
    channel->residualFrequency = residualFrequency;
    channel->fileName = OutputFileName(outputDir, frequency, decimation);
    channel->sink = std::move(sink);
    const bool isCapture = !capture.empty() && PathsNameOneFile(channel->fileName, capture);
    if (!channel->sink && !isCapture) channel->file = OpenOutputFile(channel->fileName);
    return channel;
}


}  // namespace tessaleon
