// Shorter blocks: every order against the ideal channel, the factors an
// order refuses, and the same bytes on any number of threads.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "engine/engine.h"
#include "task_pool.h"
#include "test_support.h"

namespace tessaleon {
namespace {

constexpr double kRate = 10000000.0;

// Two noise-free tones, as a float capture on the scale of 1, at offsets
// `a` and `b` (Hz) from the channel's frequency `f`.
struct TwoTones {
    int64_t frequency = 0;
    double a = 0, b = 0;
    double Phase(double offset, int64_t n) const {
        // The phase reduced exactly per sample, as test::Tone does.
        const double turns = std::fmod((static_cast<double>(frequency) + offset) * static_cast<double>(n), kRate) / kRate;
        return 2 * std::numbers::pi * turns;
    }
    std::vector<ComplexFloat> Capture(int64_t count) const {
        std::vector<ComplexFloat> samples(static_cast<size_t>(count));
        for (int64_t n = 0; n < count; ++n) {
            const std::complex<double> s = 0.3 * std::polar(1.0, Phase(a, n)) + 0.2 * std::polar(1.0, Phase(b, n));
            samples[static_cast<size_t>(n)] = {static_cast<float>(s.real()), static_cast<float>(s.imag())};
        }
        return samples;
    }
};

// The channel's samples through the engine, fed in chunks of `chunk`.
std::vector<std::complex<double>> Extract(int32_t order, const TwoTones& tones, int32_t decimation,
                                          const std::vector<ComplexFloat>& capture, int64_t chunk) {
    engine::CaptureSource source;
    source.type = SampleType::Cf32Le;
    engine::Engine* engine = engine::Create(static_cast<int64_t>(kRate), source, "", order);
    std::vector<std::complex<double>> out;
    EXPECT_TRUE(engine::AddFloatChannel(*engine, tones.frequency, decimation, [&](const ComplexFloat* s, int32_t n) {
        // In the units of the 16-bit format.
        for (int32_t k = 0; k < n; ++k) out.emplace_back(s[k].re / kFullScale, s[k].im / kFullScale);
        return true;
    }));
    const auto size = static_cast<int64_t>(capture.size());
    for (int64_t at = 0; at < size; at += chunk) EXPECT_TRUE(engine::FeedStored(*engine, capture.data() + at, std::min(chunk, size - at)));
    EXPECT_TRUE(engine::Finish(*engine));
    engine::Release(engine);
    return out;
}

struct Fit {
    std::complex<double> gainA, gainB;
    double sinadDb = 0;
};

// Each tone's complex gain against the ideal channel (the tones shifted to
// 0 Hz, output sample j at capture sample j D, the input's amplitudes), by
// least squares over [first, end); the residual is the noise and distortion.
Fit FitTones(const TwoTones& tones, int32_t decimation, const std::vector<std::complex<double>>& out, size_t first,
             size_t end) {
    const double outputRate = kRate / decimation;
    std::vector<std::complex<double>> x(end - first), y(end - first);
    for (size_t j = first; j < end; ++j) {
        const double t = static_cast<double>(j) / outputRate;
        x[j - first] = 0.3 * std::polar(1.0, 2 * std::numbers::pi * std::fmod(tones.a * t, 1.0));
        y[j - first] = 0.2 * std::polar(1.0, 2 * std::numbers::pi * std::fmod(tones.b * t, 1.0));
    }
    std::complex<double> xx = 0, xy = 0, yy = 0, xo = 0, yo = 0;
    for (size_t k = 0; k < x.size(); ++k) {
        const std::complex<double> o = out[first + k];
        xx += std::conj(x[k]) * x[k];
        xy += std::conj(x[k]) * y[k];
        yy += std::conj(y[k]) * y[k];
        xo += std::conj(x[k]) * o;
        yo += std::conj(y[k]) * o;
    }
    const std::complex<double> det = xx * yy - xy * std::conj(xy);
    Fit fit;
    fit.gainA = (yy * xo - xy * yo) / det;
    fit.gainB = (xx * yo - std::conj(xy) * xo) / det;
    double signal = 0, residual = 0;
    for (size_t k = 0; k < x.size(); ++k) {
        const std::complex<double> model = fit.gainA * x[k] + fit.gainB * y[k];
        signal += std::norm(model);
        residual += std::norm(out[first + k] - model);
    }
    fit.sinadDb = 10 * std::log10(signal / residual);
    return fit;
}

struct QualityCase {
    int32_t order;
    int32_t decimation;
    double sinadDb;  // at least
};

void PrintTo(const QualityCase& c, std::ostream* os) { *os << "order " << c.order << ", D " << c.decimation; }

class BlockOrderQuality : public ::testing::TestWithParam<QualityCase> {};

// Several blocks, fed in chunks that end inside them: a phase jump or a gap
// at a block boundary would show as distortion.
TEST_P(BlockOrderQuality, TwoTonesComeOutAsTheIdealChannel) {
    const auto [order, decimation, sinadDb] = GetParam();
    const engine::BlockGeometry geometry = engine::BlockGeometryOf(order);
    const double outputRate = kRate / decimation;
    const TwoTones tones{1250000, 0.11 * outputRate, -0.23 * outputRate};
    const int64_t length = 3 * int64_t{geometry.blockAdvance} + geometry.blockAdvance / 3;
    const auto out = Extract(order, tones, decimation, tones.Capture(length), geometry.blockLength / 3 + 17);
    ASSERT_EQ(out.size(), static_cast<size_t>(length / decimation));
    // Past the filter's start-up and run-out at the capture's ends.
    const size_t edge = static_cast<size_t>(geometry.filterSpan / decimation) + 2;
    const Fit fit = FitTones(tones, decimation, out, edge, out.size() - edge);
    EXPECT_GE(fit.sinadDb, sinadDb);
    // No delay: the tones' phase difference is no time shift, in output samples.
    const double tau = (std::arg(fit.gainB) - std::arg(fit.gainA)) / (2 * std::numbers::pi * (tones.b - tones.a) / outputRate);
    EXPECT_LE(std::abs(tau), 0.01);
    // The pass band is flat within 0.1 dB where the filter has 32 taps or more.
    if ((int32_t{1} << geometry.filterOrder) / decimation >= 32) {
        EXPECT_NEAR(20 * std::log10(std::abs(fit.gainA)), 0.0, 0.1);
        EXPECT_NEAR(20 * std::log10(std::abs(fit.gainB)), 0.0, 0.1);
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, BlockOrderQuality,
                         // The largest factor's filter of 3 taps leaves the band's
                         // edges open, at every order as before.
                         ::testing::Values(QualityCase{16, 64, 80}, QualityCase{16, 8, 80}, QualityCase{16, 1024, 33},
                                           QualityCase{20, 64, 80}, QualityCase{20, 2, 80}, QualityCase{20, 16384, 33},
                                           QualityCase{23, 64, 80}, QualityCase{23, 131072, 33}));

TEST(BlockOrder, AFactorNeedsBinsTheOrderGives) {
    struct Case {
        int32_t order;
        int32_t decimation;
        bool taken;
    };
    for (const Case c : {Case{16, 1024, true}, Case{16, 2048, false}, Case{20, 16384, true}, Case{20, 32768, false},
                         Case{23, 131072, true}, Case{23, 262144, false}}) {
        EXPECT_EQ(engine::IsSupportedDecimation(c.decimation, c.order), c.taken) << c.order << " " << c.decimation;
        engine::CaptureSource source;
        engine::Engine* engine = engine::Create(10000000, source, "", c.order);
        EXPECT_EQ(engine::AddChannel(*engine, 0, c.decimation, [](const ComplexInt16*, int32_t) { return true; }), c.taken)
            << c.order << " " << c.decimation;
        engine::Release(engine);
    }
    EXPECT_EQ(engine::BlockOrderFor(2048), 17);
    EXPECT_EQ(engine::BlockOrderFor(64), 16);
    EXPECT_EQ(engine::BlockOrderFor(131072), 23);
    // An order outside 16 .. 23 gives an engine that refuses every channel.
    for (const int32_t order : {15, 24}) {
        engine::Engine* engine = engine::Create(10000000, {}, "", order);
        EXPECT_FALSE(engine::AddChannel(*engine, 0, 64, [](const ComplexInt16*, int32_t) { return true; })) << order;
        engine::Release(engine);
    }
}

// Each order's bytes, on one thread and on several: the same.
TEST(BlockOrder, AnyNumberOfThreadsWritesTheSameBytes) {
    test::TempDir dir;
    const std::string capture = dir.File("capture.iq");
    for (const int32_t order : {16, 20}) {
        const engine::BlockGeometry geometry = engine::BlockGeometryOf(order);
        test::WriteCapture(capture, 3 * int64_t{geometry.blockAdvance} + 1000, [](int64_t n) {
            return test::Tone(1000000, 10000000, 5000)(n) + test::Tone(-2000000, 10000000, 3000)(n);
        });
        const std::vector<std::pair<int64_t, int32_t>> channels = {
            {1000000, 64}, {-1000000, 64}, {-2000000, 8}, {0, 1}, {0, geometry.maxDecimation}};
        std::vector<std::string> first;
        for (const int threads : {1, 4, 16}) {
            std::vector<std::string> bytes(channels.size());
            files::TaskPool pool(threads);
            engine::RunRequest request;
            request.source.path = capture;
            request.sampleRate = 10000000;
            request.blockOrder = order;
            request.runner = pool.Runner();
            for (size_t k = 0; k < channels.size(); ++k) {
                request.channels.push_back({channels[k].first, channels[k].second,
                                            [&bytes, k](const ComplexInt16* s, int32_t n) {
                                                bytes[k].append(reinterpret_cast<const char*>(s), size_t{4} * n);
                                                return true;
                                            }});
            }
            ASSERT_EQ(engine::RunOnce(request).code, engine::ErrorCode::None);
            if (first.empty()) first = bytes;
            for (size_t k = 0; k < channels.size(); ++k) {
                EXPECT_EQ(bytes[k].size(), (3 * size_t(geometry.blockAdvance) + 1000) / channels[k].second * 4);
                EXPECT_TRUE(bytes[k] == first[k]) << "order " << order << ", D " << channels[k].second << " on " << threads;
            }
        }
    }
}

}  // namespace
}  // namespace tessaleon
