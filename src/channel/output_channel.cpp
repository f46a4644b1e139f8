#include "channel/output_channel.h"

#include <utility>

#include "platform/file_descriptor.h"

namespace tessaleon {

std::string OutputFileName(const std::string& outputDir, int64_t frequency, int32_t decimation) {
    const std::string name = std::to_string(frequency) + "_" + std::to_string(decimation) + ".dat";
    // No folder is the current one, not the root of the file system.
    return outputDir.empty() ? name : outputDir + "/" + name;
}

std::string RateDigits(SampleRate rate) {
    // A denominator of 2^a 5^b has a finite decimal: scale it to 10^max(a, b).
    int64_t den = rate.denominator;
    int twos = 0, fives = 0;
    while (den % 2 == 0) den /= 2, ++twos;
    while (den % 5 == 0) den /= 5, ++fives;
    if (den != 1) return RateText(rate);
    const int places = twos > fives ? twos : fives;
    __int128 scaled = rate.numerator;
    for (int i = 0; i < places; ++i) scaled *= 10;
    scaled /= rate.denominator;
    std::string digits;
    for (__int128 v = scaled; v > 0 || static_cast<int>(digits.size()) <= places; v /= 10)
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    if (places > 0) digits.insert(digits.end() - places, '.');
    return digits;
}

std::string RateOutputFileName(const std::string& outputDir, int64_t frequency, SampleRate rate) {
    std::string digits = RateDigits(rate);
    for (char& c : digits) if (c == '/') c = '_';  // no folder in a name
    const std::string name = std::to_string(frequency) + "_" + digits + "Hz.dat";
    return outputDir.empty() ? name : outputDir + "/" + name;
}

std::unique_ptr<OutputChannel> CreateOutputChannel(int32_t decimation, int64_t frequency, int32_t startBin,
                                   double residualFrequency, const std::string& outputDir, AnySink sink,
                                   const std::string& capture, SampleRate rate) {
    auto channel = std::make_unique<OutputChannel>();
    channel->decimation = decimation;
    channel->frequency = frequency;
    channel->startBin = startBin;
    channel->residualFrequency = residualFrequency;
    channel->fileName = rate.numerator > 0 ? RateOutputFileName(outputDir, frequency, rate)
                                           : OutputFileName(outputDir, frequency, decimation);
    channel->sink = std::move(sink);
    const bool isCapture = !capture.empty() && PathsNameOneFile(channel->fileName, capture);
    if (!channel->sink && !isCapture) channel->file = OpenOutputFile(channel->fileName);
    return channel;
}


}  // namespace tessaleon
