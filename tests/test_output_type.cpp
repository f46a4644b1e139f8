// The tool's float output: the samples before their truncation to 16 bits,
// on the scale of 1, the same bytes for any number of jobs and parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <numbers>
#include <random>

#include "engine/engine.h"
#include "test_support.h"
#include "tool_runner.h"

namespace tessaleon::files {
namespace {

using test::RunTool;
using test::TempDir;
using test::ToolResult;

// Each sample is eight bytes, real part then imaginary, which is also how std::complex<float> lies
// in memory. The division drops a last incomplete sample, so a test that cares about length checks
// the size itself.
std::vector<std::complex<float>> ReadFloats(const std::string& path) {
    const std::string bytes = test::ReadBytes(path);
    std::vector<std::complex<float>> samples(bytes.size() / 8);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 8);  // little-endian, as this machine
    return samples;
}

// A missing field becomes a JSON null, on which get throws, so metadata without a datatype fails
// the test just as a wrong one does.
std::string Datatype(const std::string& metadata) {
    return nlohmann::json::parse(test::ReadBytes(metadata))["global"]["core:datatype"].get<std::string>();
}

// A tone of 0.5 LSB, 500 Hz above the centre of a channel of D = 4096 at
// 10 MHz, in Gaussian noise of 1.5 LSB per part: about 25 dB above the
// channel's noise, and under one LSB there.
TEST(OutputType, AToneUnderOneStepIsLostInSixteenBitsAndKeptInFloats) {
    TempDir dir;
    const std::string capture = dir.File("weak.iq");
    // At this decimation the output rate is 10 MHz / 4096 = 2441.4 Hz, so a tone 500 Hz off the
    // centre stays inside the channel yet is no constant offset.
    constexpr double kRate = 10e6, kChannel = 1e6, kOffset = 500, kAmplitude = 0.5;
    // The seed is constant, so repeated runs of one build draw the same noise and the measured
    // levels do not wander.
    std::mt19937 random(7);
    std::normal_distribution<double> gauss(0, 1.5);
    const auto tone = test::Tone(kChannel + kOffset, kRate, kAmplitude);
    // 2^22 samples over 4096 give the 1024 outputs checked below. The noise spans more than one
    // step, so the half-step tone survives the capture's own 16-bit samples.
    test::WriteCapture(capture, int64_t{1} << 22, [&](int64_t n) {
        return tone(n) + test::Sample(gauss(random), gauss(random));
    });
    for (const char* type : {"ci16_le", "cf32_le"}) {
        // The type's name serves as the option, as the output directory and as the datatype
        // expected in the metadata.
        const ToolResult result = RunTool({"-q", "-r", "10M", "--output-type", type, "-o", dir.File(type), capture, "1M:4096"});
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(Datatype(dir.File(type) + "/1000000_4096.sigmf-meta"), type);
    }
    const std::string ci16 = test::ReadBytes(dir.File("ci16_le/1000000_4096.dat"));
    ASSERT_EQ(ci16.size(), 1024u * 4);
    // Both parts truncate toward zero. White noise of 1.5 falls to about 1.5 / √4096 = 0.023 per
    // part in the channel, so 0.5 plus noise stays below one step and each sample becomes zero.
    EXPECT_EQ(ci16, std::string(ci16.size(), '\0'));

    const auto floats = ReadFloats(dir.File("cf32_le/1000000_4096.dat"));
    ASSERT_EQ(floats.size(), 1024u);
    // The tone's amplitude by projection, away from the ends the filter
    // reaches past; what remains is the channel's noise.
    const double step = 2 * std::numbers::pi * kOffset / (kRate / 4096);
    // Turning each sample back by the tone's phase makes the tone add up in step while noise
    // averages out. The step is 2π · 500 / 2441.4 = 1.287 radians a sample, and the mean over 896
    // samples is the tone's complex amplitude.
    std::complex<double> projection = 0;
    const size_t first = 64, last = floats.size() - 64;
    for (size_t n = first; n < last; ++n)
        projection += std::complex<double>(floats[n]) * std::polar(1.0, -step * static_cast<double>(n));
    projection /= static_cast<double>(last - first);
    // The fitted tone is turned forward again and subtracted, which leaves the mean power of what
    // is not the tone.
    double residual = 0;
    for (size_t n = first; n < last; ++n)
        residual += std::norm(std::complex<double>(floats[n]) - projection * std::polar(1.0, step * static_cast<double>(n)));
    residual /= static_cast<double>(last - first);
    // Floats are on the scale of 1 and kAmplitude is in 16-bit steps, hence the 32768. An
    // amplitude ratio takes 20 log; the ratio below is already one of powers and takes 10.
    const double toneDb = 20 * std::log10(std::abs(projection) * 32768 / kAmplitude);
    const double aboveNoiseDb = 10 * std::log10(std::norm(projection) / residual);
    // One decibel either way admits amplitudes from about 0.446 to 0.561 of a step.
    EXPECT_NEAR(toneDb, 0.0, 1.0);
    // White noise of power 2 · 1.5² / 4096 = 0.0011 against the tone's 0.25 gives 23.6 dB; a pass
    // band narrower than the output rate raises that a little.
    EXPECT_NEAR(aboveNoiseDb, 25.0, 3.0);
}

// Channels of wide factors (split over the threads) and of narrow ones (in
// lanes side by side), over a first, a middle and a short last block.
class FloatOutput : public ::testing::Test {
protected:
    // Members are initialised in the order declared, so the directory must stay ahead of the path
    // made from it.
    TempDir dir;
    std::string capture = dir.File("capture.iq");
    // The total, 16028640, is no multiple of 64, so the narrowest channels also meet an incomplete
    // last output sample.
    static constexpr int64_t kSamples = 2 * 7864320 + 300000;
    // These three lists describe the same channels by index: for the engine, for the command line
    // and for the output names. A change to one needs the same change in the others.
    const std::vector<std::pair<int64_t, int32_t>> channels = {{1000000, 64}, {-1000000, 64}, {-2000000, 8}, {3000000, 4}};
    const std::vector<std::string> signals = {"1M:64", "-1M:64", "-2M:8", "3M:4"};
    const std::vector<std::string> names = {"1000000_64", "-1000000_64", "-2000000_8", "3000000_4"};
    void SetUp() override {
        // The tones lie off the centres of their channels and differ widely in strength, so
        // outputs vary from sample to sample. The channel at -1 MHz has no tone of its own.
        test::WriteCapture(capture, kSamples, [](int64_t n) {
            return test::Tone(1000123, 10e6, 5000)(n) + test::Tone(-2000321, 10e6, 300)(n) +
                   test::Tone(3001234, 10e6, 20)(n);
        });
    }
    // The options are a copy, extended with the capture and then the signals. The result is
    // returned unchecked, so callers assert its status.
    ToolResult Run(const std::string& out, std::vector<std::string> options) {
        options.insert(options.end(), {"-q", "-r", "10M", "-o", out, capture});
        options.insert(options.end(), signals.begin(), signals.end());
        return RunTool(options);
    }
    // Joins the channels' bytes in the order of names, so one comparison covers them all.
    std::string Contents(const std::string& out, int64_t sampleBytes) {
        std::string all;
        for (size_t k = 0; k < names.size(); ++k) {
            const std::string bytes = test::ReadBytes(out + "/" + names[k] + ".dat");
            // An incomplete output sample is not written: 16028640 / 64 = 250447.5 gives 250447
            // samples, or 2003576 bytes of floats.
            EXPECT_EQ(static_cast<int64_t>(bytes.size()), kSamples / channels[k].second * sampleBytes) << names[k];
            all += bytes;
        }
        return all;
    }
};

// A capture of floats gives floats, which 16 bits would cut short, unless
// told otherwise; a 16-bit capture keeps 16 bits.
TEST_F(FloatOutput, AFloatCaptureGivesFloatsUnlessTold) {
    std::string floats;
    for (const auto& sample : test::ReadIq(capture)) {
        // A 16-bit integer fits a float's mantissa and 32768 is a power of two, so the division is
        // exact and both captures hold equal values.
        const float parts[2] = {static_cast<float>(sample.real()) / 32768.0f, static_cast<float>(sample.imag()) / 32768.0f};
        floats.append(reinterpret_cast<const char*>(parts), sizeof parts);
    }
    test::WriteBytes(dir.File("floats.cf32"), floats);
    const auto run = [&](const std::string& out, std::vector<std::string> args) {
        args.insert(args.end(), {"-q", "-r", "10M", "--type", "cf32_le", "-o", out, dir.File("floats.cf32")});
        args.insert(args.end(), signals.begin(), signals.end());
        const ToolResult result = RunTool(args);
        // This is EXPECT because a failing ASSERT would return from the lambda alone, not from the
        // test.
        EXPECT_EQ(result.status, 0) << result.output;
    };
    run(dir.File("default"), {});
    run(dir.File("told"), {"--output-type", "ci16_le"});
    ASSERT_EQ(Run(dir.File("ci16-floats"), {"--output-type", "cf32_le"}).status, 0);
    ASSERT_EQ(Run(dir.File("ci16"), {}).status, 0);
    // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing some 52 MB of samples.
    EXPECT_TRUE(Contents(dir.File("default"), 8) == Contents(dir.File("ci16-floats"), 8));
    EXPECT_TRUE(Contents(dir.File("told"), 4) == Contents(dir.File("ci16"), 4));
    EXPECT_EQ(Datatype(dir.File("default/" + names[0] + ".sigmf-meta")), "cf32_le");
    EXPECT_EQ(Datatype(dir.File("ci16/" + names[0] + ".sigmf-meta")), "ci16_le");
}

TEST_F(FloatOutput, IsTheSamplesBeforeTruncationForAnyJobs) {
    // This one-job 16-bit run is the reference that the truncated floats must reproduce.
    ASSERT_EQ(Run(dir.File("ci16"), {"-j", "1"}).status, 0);
    for (const char* jobs : {"1", "4"}) {
        const ToolResult result = Run(dir.File(std::string("cf32-") + jobs), {"-j", jobs, "--output-type", "cf32_le"});
        ASSERT_EQ(result.status, 0) << result.output;
        // The run must name the float type in its output even with -q.
        EXPECT_NE(result.output.find("cf32_le"), std::string::npos) << result.output;
    }
    const std::string one = Contents(dir.File("cf32-1"), 8);
    EXPECT_TRUE(Contents(dir.File("cf32-4"), 8) == one);

    // What the engine hands a float sink, divided by 32768.
    std::vector<std::vector<ComplexFloat>> sunk(channels.size());
    // The vectors are sized before the sinks refer to them. Each sink keeps its own k by value and
    // appends to its own vector, so pieces of different channels never mix.
    engine::RunRequest request;
    request.source.path = capture;
    request.sampleRate = 10000000;
    for (size_t k = 0; k < channels.size(); ++k) {
        request.channels.push_back({channels[k].first, channels[k].second, {},
                                    [&sunk, k](const ComplexFloat* samples, int32_t count) {
                                        sunk[k].insert(sunk[k].end(), samples, samples + count);
                                        return true;
                                    }});
    }
    // sunk is complete once RunOnce returns, so it is read only after this check.
    ASSERT_EQ(engine::RunOnce(request).code, engine::ErrorCode::None);
    for (size_t k = 0; k < channels.size(); ++k) {
        const auto floats = ReadFloats(dir.File("cf32-1/" + names[k] + ".dat"));
        const auto pairs = test::ReadIq(dir.File("ci16/" + names[k] + ".dat"));
        ASSERT_EQ(floats.size(), sunk[k].size()) << names[k];
        ASSERT_EQ(floats.size(), pairs.size()) << names[k];
        // Counting mismatches gives one message per channel instead of one for each bad sample.
        size_t differences = 0, truncations = 0, fractional = 0;
        const auto truncated = [](float unit) {
            // The clamp comes before the conversion so that full scale fits: 1.0 becomes 32768 and
            // is held at 32767, while 1.6 steps become 1 and -1.6 become -1.
            return static_cast<int>(std::trunc(std::clamp(unit * 32768.0f, -32768.0f, 32767.0f)));
        };
        for (size_t n = 0; n < floats.size(); ++n) {
            const float re = sunk[k][n].re / 32768.0f, im = sunk[k][n].im / 32768.0f;
            // Comparing bit patterns tells 0 from -0, which == on floats would not.
            differences += std::bit_cast<uint32_t>(re) != std::bit_cast<uint32_t>(floats[n].real()) ||
                           std::bit_cast<uint32_t>(im) != std::bit_cast<uint32_t>(floats[n].imag());
            truncations += truncated(floats[n].real()) != pairs[n].real() || truncated(floats[n].imag()) != pairs[n].imag();
            // Without this count, whole steps merely rescaled to floats could satisfy the
            // truncation check too.
            fractional += floats[n].real() * 32768.0f != std::trunc(floats[n].real() * 32768.0f);
        }
        EXPECT_EQ(differences, 0u) << names[k];
        EXPECT_EQ(truncations, 0u) << names[k];
        EXPECT_GT(fractional, floats.size() / 2) << names[k];
        EXPECT_EQ(Datatype(dir.File("cf32-1/" + names[k] + ".sigmf-meta")), "cf32_le");
        EXPECT_EQ(Datatype(dir.File("ci16/" + names[k] + ".sigmf-meta")), "ci16_le");
    }
}

TEST_F(FloatOutput, PartsJoinedAreOneRunAndTypesDoNotMix) {
    ASSERT_EQ(Run(dir.File("one"), {"--output-type", "cf32_le"}).status, 0);
    const std::string parts = dir.File("parts");
    // The parts run last first, so the join may not depend on the order in which they were made.
    for (const char* part : {"2/2", "1/2"})
        ASSERT_EQ(Run(parts, {"-j", "2", "--part", part, "--output-type", "cf32_le"}).status, 0);
    const auto manifest = nlohmann::json::parse(test::ReadBytes(parts + "/tessaleon-part-1-of-2.json"));
    EXPECT_EQ(manifest["output_type"], "cf32_le");
    // The join is given only the directory, so the type has to come from what the parts left
    // there.
    const ToolResult joined = RunTool({"--join", parts});
    ASSERT_EQ(joined.status, 0) << joined.output;
    EXPECT_TRUE(Contents(parts, 8) == Contents(dir.File("one"), 8));
    EXPECT_EQ(Datatype(parts + "/1000000_64.sigmf-meta"), "cf32_le");

    // A 16-bit part beside a float one is another run.
    const std::string mixed = dir.File("mixed");
    ASSERT_EQ(Run(mixed, {"--part", "1/2", "--output-type", "cf32_le"}).status, 0);
    // No output type is given here, so this part of the 16-bit capture is written in 16 bits.
    ASSERT_EQ(Run(mixed, {"--part", "2/2"}).status, 0);
    const ToolResult refused = RunTool({"--join", mixed});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.output.find("belongs to another run"), std::string::npos) << refused.output;
    // The refusal must come before any joined output appears.
    EXPECT_FALSE(std::filesystem::exists(mixed + "/1000000_64.dat"));
}

}  // namespace
}  // namespace tessaleon::files
