// Finding the occupied bands: the detection on arrays, then `tessaleon survey
// --detect` on generated scenes of known signals and on GNU Radio's sources.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tinyxml2.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capture_generator.h"
#include "detection.h"
#include "dsp/fft_plan.h"
#include "dsp/vector_buffer.h"
#include "survey.h"
#include "test_support.h"
#include "tool_runner.h"

namespace tessaleon::files {
namespace {

using test::Quote;
using test::RunTool;
using test::TempDir;
using test::ToolResult;

// ---- On arrays --------------------------------------------------------------

constexpr int kPoints = 2048;

// A segment's noise of mean `level` per point, as averaging `bins` squared
// complex Gaussian values gives it.
std::vector<float> NoiseSegment(generate::Random& random, const std::vector<double>& level, int bins = 8) {
    std::vector<float> powers(level.size());
    for (size_t p = 0; p < level.size(); ++p) {
        double sum = 0.0;
        for (int b = 0; b < bins; ++b) sum -= std::log(1.0 - random.Uniform());
        powers[p] = static_cast<float>(level[p] * sum / bins);
    }
    return powers;
}

TEST(Detection, FloorFollowsASlopeUnderWideAndNarrowBands) {
    generate::Random random(7);
    std::vector<double> truth(kPoints), power(kPoints);
    for (int p = 0; p < kPoints; ++p) truth[p] = 1e-9 * std::pow(10.0, 0.6 * p / kPoints);  // 6 dB across
    std::vector<float> noise = NoiseSegment(random, truth, 400);
    for (int p = 0; p < kPoints; ++p) {
        power[p] = noise[p];
        if (p >= 300 && p < 700) power[p] += 100.0 * truth[p];  // a fifth of the band, 20 dB up
        if (p % 97 == 0) power[p] += 1000.0 * truth[p];         // tones
    }
    const std::vector<double> floor = LocalNoiseFloor(power);
    ASSERT_EQ(floor.size(), power.size());
    for (int p = 0; p < kPoints; ++p) EXPECT_NEAR(10.0 * std::log10(floor[p] / truth[p]), 0.0, 0.5) << "point " << p;
}

// Flat noise with a band of 40 points 15 dB up with a dip in its middle, a
// tone in one point, and a burst of 12 points on in segments 20 to 39 of 64.
TEST(Detection, FindsBandsThroughDipsTonesAndBursts) {
    generate::Random random(11);
    const std::vector<double> level(kPoints, 1e-8);
    BandDetector detector(kPoints);
    constexpr size_t kSegments = 64;
    for (size_t s = 0; s < kSegments; ++s) {
        std::vector<float> powers = NoiseSegment(random, level);
        for (int p = 500; p < 540; ++p) powers[p] += static_cast<float>(1e-8 * (p == 519 || p == 520 ? 1.5 : 31.6));
        powers[1200] += 1e-6f;
        if (s >= 20 && s < 40)
            for (int p = 1600; p < 1612; ++p) powers[p] += 1e-7f;
        detector.AddSegment(powers.data());
    }
    const std::vector<DetectedBand> bands = detector.Detect({});
    ASSERT_EQ(bands.size(), 3u);
    EXPECT_NEAR(bands[0].centre, 520.0, 0.3);
    EXPECT_NEAR(bands[0].width, 0.99 * 40, 2.0);
    EXPECT_NEAR(bands[0].duty, 1.0, 1e-9);
    EXPECT_NEAR(bands[0].snrDb, 10.0 * std::log10((38 * 31.6 + 2 * 1.5) / 40), 0.5);
    EXPECT_NEAR(bands[1].centre, 1200.5, 0.1);
    EXPECT_LT(bands[1].width, 1.5);
    EXPECT_NEAR(10.0 * std::log10(bands[1].meanPower), -60.0, 0.2);
    EXPECT_NEAR(bands[2].centre, 1606.0, 0.3);
    EXPECT_NEAR(bands[2].width, 0.99 * 12, 1.0);
    EXPECT_EQ(bands[2].firstSegment, 20u);
    EXPECT_EQ(bands[2].lastSegment, 39u);
    EXPECT_NEAR(bands[2].duty, 20.0 / kSegments, 1e-9);
    // On, the burst holds 12 points of 1e-7; over all segments 20/64 of it.
    EXPECT_NEAR(10.0 * std::log10(bands[2].peakPower), 10.0 * std::log10(12e-7), 0.3);
    EXPECT_NEAR(bands[2].meanPower / bands[2].peakPower, 20.0 / kSegments, 0.03);
}

// A receiver's band falls away at its edges, here 50 dB over the outer 5 %
// on each side: the floor follows it, no band is found there, and a tone
// beside the shoulder still is.
TEST(Detection, TheFallingEdgesOfAReceiversBandAreNoBands) {
    std::vector<double> level(kDetectionPoints, 1e-8);
    const int edge = kDetectionPoints / 20;
    for (int p = 0; p < edge; ++p) {
        level[p] = 1e-8 * std::pow(10.0, -5.0 * (edge - p) / edge);
        level[kDetectionPoints - 1 - p] = level[p];
    }
    for (const bool tone : {false, true}) {
        generate::Random random(21);
        BandDetector detector(kDetectionPoints);
        for (int s = 0; s < 16; ++s) {
            std::vector<float> powers = NoiseSegment(random, level, 4);
            if (tone) powers[edge + 10] += 1e-6f;
            detector.AddSegment(powers.data());
        }
        const std::vector<DetectedBand> bands = detector.Detect({});
        ASSERT_EQ(bands.size(), tone ? 1u : 0u);
        if (tone) EXPECT_NEAR(bands[0].centre, edge + 10.5, 0.1);
    }
}

// The survey's points hold 8 bins of a Blackman-Harris transform (about 4
// independent values); a picture's, 16.
TEST(Detection, PureNoiseGivesNoBands) {
    for (const auto [points, values] : {std::pair{kDetectionPoints, 4}, std::pair{2048, 8}}) {
        const std::vector<double> level(points, 1e-8);
        for (const size_t segments : {size_t{1}, size_t{3}, size_t{64}}) {
            for (uint64_t seed = 1; seed <= 5; ++seed) {
                generate::Random random(seed);
                BandDetector detector(points);
                for (size_t s = 0; s < segments; ++s) detector.AddSegment(NoiseSegment(random, level, values).data());
                EXPECT_TRUE(detector.Detect({}).empty()) << points << " points, " << segments << " segments, seed " << seed;
            }
        }
    }
}

// ---- Generated scenes through the tool -----------------------------------------

using generate::Signal;

std::vector<std::map<std::string, std::string>> ReadCsvRows(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> header;
    std::vector<std::map<std::string, std::string>> rows;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream fields(line);
        std::string cell;
        while (std::getline(fields, cell, ',')) cells.push_back(cell);
        if (!line.empty() && line.back() == ',') cells.emplace_back();
        if (header.empty()) {
            header = cells;
            continue;
        }
        EXPECT_EQ(cells.size(), header.size()) << line;
        std::map<std::string, std::string> row;
        for (size_t c = 0; c < cells.size() && c < header.size(); ++c) row[header[c]] = cells[c];
        rows.push_back(row);
    }
    EXPECT_EQ(header, (std::vector<std::string>{"center_hz", "absolute_hz", "bandwidth_hz", "peak_dbfs", "mean_dbfs",
                                                 "snr_db", "start_s", "end_s", "duty"}));
    return rows;
}

// The band holding 99 % of a signal's power, from a Hann-windowed average of
// its spectrum in 2^16 bins: the reference the detection is held to.
double OccupiedBandwidth(const Signal& signal, double rate) {
    constexpr int kOrder = 16, kSize = 1 << kOrder, kSegments = 8;
    ComplexFloat* data = AllocateComplexFloat(kSize);
    const FftPlanPtr plan = BuildFftPlan(kOrder, FftDirection::Forward, data);
    std::vector<double> power(kSize, 0.0);
    int64_t n = 0;
    for (int s = 0; s < kSegments; ++s) {
        for (int k = 0; k < kSize; ++k, ++n) {
            const generate::Sample x = signal(n) * (0.5 - 0.5 * std::cos(6.283185307179586 * k / kSize));
            data[k] = {static_cast<float>(x.real()), static_cast<float>(x.imag())};
        }
        ExecuteFft(*plan, data);
        for (int k = 0; k < kSize; ++k)
            power[(k + kSize / 2) % kSize] += double{data[k].re} * data[k].re + double{data[k].im} * data[k].im;
    }
    FreeBuffer(data);
    double total = 0.0;
    for (double p : power) total += p;
    int lo = 0, hi = kSize - 1;
    for (double sum = 0.0; (sum += power[lo]) < 0.005 * total;) ++lo;
    for (double sum = 0.0; (sum += power[hi]) < 0.005 * total;) --hi;
    return (hi - lo + 1) * rate / kSize;
}

constexpr double kRate = 10e6;
constexpr double kNoisePower = 800.0;  // 20 LSB rms on I and on Q
constexpr double kPointHz = kRate / kDetectionPoints;

struct Kind {
    const char* name;
    std::function<Signal(double frequency, double power, uint64_t seed)> make;
    bool tone = false;
    bool burst = false;
    double band = 0;  // its 99 % band, measured
};

std::vector<Kind> SceneKinds() {
    using namespace generate;
    std::vector<Kind> kinds = {
        {"tone", [](double f, double p, uint64_t) { return Tone(f, kRate, std::sqrt(p)); }, true},
        {"AM", [](double f, double p, uint64_t seed) { return AmSignal(f, kRate, p, 5000, seed); }},
        {"NBFM", [](double f, double p, uint64_t seed) { return FmSignal(f, kRate, p, 2500, 3000, seed); }},
        {"WBFM", [](double f, double p, uint64_t seed) { return FmSignal(f, kRate, p, 30000, 15000, seed); }},
        {"QPSK 25k", [](double f, double p, uint64_t seed) { return QpskSignal(f, kRate, p, 25e3, seed); }},
        {"QPSK 250k", [](double f, double p, uint64_t seed) { return QpskSignal(f, kRate, p, 250e3, seed); }},
        {"QPSK 1M", [](double f, double p, uint64_t seed) { return QpskSignal(f, kRate, p, 1e6, seed); }},
        // On for 6 ms of every 20 ms; its band is that of the signal while on.
        {"burst", [](double f, double p, uint64_t seed) { return Gated(QpskSignal(f, kRate, p, 100e3, seed), 200000, 60000); },
         false, true},
    };
    for (Kind& kind : kinds) {
        if (!kind.tone)
            kind.band = OccupiedBandwidth(kind.burst ? generate::QpskSignal(0, kRate, 1, 100e3, 5) : kind.make(0, 1, 5), kRate);
    }
    return kinds;
}

struct Placed {
    const Kind* kind;
    double frequency;
    double levelDb;
};

// 30 signals packed across the band with 120 kHz between them, each at a
// level 15 to 40 dB above the noise density (a tone: above the noise in one
// of the detection's points, fs / 4096).
std::vector<Placed> Scene(const std::vector<Kind>& kinds) {
    const int order[] = {0, 1, 4, 2, 5, 3, 7, 0, 2, 1, 6, 0, 4, 2, 5, 1, 3, 0, 7, 2, 4, 1, 5, 0, 3, 2, 1, 0, 2, 0};
    std::vector<Placed> scene;
    double cursor = -4.4e6;
    for (size_t i = 0; i < std::size(order); ++i) {
        const Kind& kind = kinds[order[i]];
        const double half = kind.band / 2;
        scene.push_back({&kind, std::round(cursor + half) + 1000.0 * static_cast<double>(i % 3), 15.0 + 25.0 * static_cast<double>((7 * i) % 30) / 29});
        cursor += 2 * half + 120e3;
    }
    EXPECT_LT(cursor, 4.4e6) << "the scene does not fit the band";
    return scene;
}

Signal SceneSignal(const std::vector<Placed>& scene, bool withSignals) {
    std::vector<Signal> parts = {generate::GaussianNoise(kNoisePower, 99)};
    uint64_t seed = 100;
    for (const Placed& placed : scene) {
        const double band = placed.kind->tone ? kPointHz : placed.kind->band;
        const double power = kNoisePower * band / kRate * std::pow(10.0, placed.levelDb / 10.0);
        if (withSignals) parts.push_back(placed.kind->make(placed.frequency, power, ++seed));
    }
    return generate::Sum(std::move(parts));
}

// Every signal found with its centre within max(10 % of its 99 % band, 2 kHz)
// and a bandwidth within a factor 2 of that band (a tone: narrower than two
// of the detection's points); at most one detection that is no signal.
void ExpectScene(const std::vector<Placed>& scene, const std::vector<std::map<std::string, std::string>>& rows) {
    std::vector<bool> matched(rows.size(), false);
    for (const Placed& placed : scene) {
        const double tolerance = std::max(0.1 * placed.kind->band, 2000.0);
        bool found = false;
        for (size_t r = 0; r < rows.size(); ++r) {
            const double centre = std::stod(rows[r].at("center_hz")), width = std::stod(rows[r].at("bandwidth_hz"));
            if (std::fabs(centre - placed.frequency) > std::max(tolerance, placed.kind->band / 2)) continue;
            matched[r] = true;
            found = true;
            SCOPED_TRACE(std::string(placed.kind->name) + " at " + std::to_string(placed.frequency) + " Hz, " +
                         std::to_string(placed.levelDb) + " dB: row " + std::to_string(r));
            EXPECT_LE(std::fabs(centre - placed.frequency), tolerance);
            if (placed.kind->tone) {
                EXPECT_LT(width, 2 * kPointHz);
            } else {
                EXPECT_GE(width, placed.kind->band / 2);
                EXPECT_LE(width, placed.kind->band * 2);
            }
            const double duty = std::stod(rows[r].at("duty"));
            if (placed.kind->burst) {
                EXPECT_NEAR(duty, 0.3, 0.1);
            } else {
                EXPECT_GE(duty, 0.9);
            }
        }
        EXPECT_TRUE(found) << placed.kind->name << " at " << placed.frequency << " Hz, " << placed.levelDb << " dB";
    }
    EXPECT_LE(std::count(matched.begin(), matched.end(), false), 1);
}

TEST(Detection, FindsEverySignalOfAGeneratedScene) {
    const std::vector<Kind> kinds = SceneKinds();
    const std::vector<Placed> scene = Scene(kinds);
    TempDir dir;
    const std::string capture = dir.File("scene.iq");
    ASSERT_TRUE(generate::WriteCapture(capture, 2000000, SceneSignal(scene, true)));
    const ToolResult result = RunTool({"survey", "-r", "10M", "-c", "100M", "-o", dir.File("s.svg"), "--detect",
                                       dir.File("found.csv"), capture, "-1.9M:8"});
    ASSERT_EQ(result.status, 0) << result.output;
    const auto rows = ReadCsvRows(test::ReadBytes(dir.File("found.csv")));
    // The picture marks each band found, apart from the channel asked for.
    tinyxml2::XMLDocument svg;
    ASSERT_EQ(svg.Parse(test::ReadBytes(dir.File("s.svg")).c_str()), tinyxml2::XML_SUCCESS);
    std::map<std::string, int> groups;
    std::set<std::string> colours;
    for (auto* g = svg.RootElement()->FirstChildElement("g"); g != nullptr; g = g->NextSiblingElement("g")) {
        const char* kind = g->Attribute("class");
        ++groups[kind != nullptr ? kind : ""];
        if (kind != nullptr && (std::string(kind) == "channel" || std::string(kind) == "detection"))
            colours.insert(std::string(kind) + " " + g->FirstChildElement("rect")->Attribute("fill"));
    }
    EXPECT_EQ(groups["detection"], static_cast<int>(rows.size()));
    EXPECT_EQ(groups["channel"], 1);
    EXPECT_EQ(colours.size(), 2u) << "one colour for the channels, another for the bands found";
    EXPECT_EQ(rows.size(), scene.size()) << test::ReadBytes(dir.File("found.csv"));
    ExpectScene(scene, rows);
    for (const auto& row : rows)
        EXPECT_NEAR(std::stod(row.at("absolute_hz")) - std::stod(row.at("center_hz")), 100e6, 1.0);
    EXPECT_NE(result.output.find(std::to_string(rows.size()) + " bands detected"), std::string::npos) << result.output;

    // The detections as the channel list of an extraction: one output a row,
    // each with the largest decimation whose pass band, 0.8 fs / D, holds the
    // row's band with a quarter to spare.
    const ToolResult extraction =
        RunTool({"-q", "-r", "10M", "-o", dir.File("out"), "--no-metadata", "--channels", dir.File("found.csv"), capture});
    ASSERT_EQ(extraction.status, 0) << extraction.output;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("out")), std::filesystem::directory_iterator()),
              static_cast<std::ptrdiff_t>(rows.size()));
    for (const auto& row : rows) {
        const double band = std::stod(row.at("bandwidth_hz")) * 1.25;
        int decimation = 1;
        while (0.8 * kRate / (2 * decimation) >= band) decimation *= 2;
        const std::string name = row.at("center_hz") + "_" + std::to_string(decimation) + ".dat";
        EXPECT_EQ(test::FileSize(dir.File("out/" + name)), 2000000 / decimation * 4) << name;
    }
}

// Noise alone, a long capture and one of a single segment: nothing found,
// the CSV's header alone, on standard output with the report apart.
TEST(Detection, PureNoiseCaptureGivesNoDetection) {
    TempDir dir;
    for (const int64_t samples : {int64_t{2000000}, int64_t{30000}}) {
        const std::string capture = dir.File("noise.iq");
        ASSERT_TRUE(generate::WriteCapture(capture, samples, generate::GaussianNoise(kNoisePower, 3)));
        const ToolResult result =
            RunTool({"survey", "-r", "10M", "-o", dir.File("s.svg"), "--detect", "-", capture}, "", "</dev/null 2>/dev/null");
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(result.output, "center_hz,absolute_hz,bandwidth_hz,peak_dbfs,mean_dbfs,snr_db,start_s,end_s,duty\n")
            << samples << " samples";
    }
}

// A SigMF capture's detections as annotations: a new metadata file beside
// its own, which stays as it was, that opens the same samples and holds the
// capture's annotations and one "detected" for each band, in order of start.
TEST(Detection, AnnotatesASigmfCaptureInANewMetadataFile) {
    TempDir dir;
    constexpr double kRate = 1e6;
    // A tone throughout, and QPSK on for the first half only.
    ASSERT_TRUE(generate::WriteCapture(
        dir.File("rec.sigmf-data"), 400000,
        generate::Sum({generate::GaussianNoise(800, 4), generate::Tone(-200e3, kRate, 30),
                       generate::Gated(generate::QpskSignal(150e3, kRate, 400, 20e3, 6), 400000, 200000)})));
    const std::string meta =
        R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 1000000, "core:version": "1.2.0"},
            "captures": [{"core:sample_start": 0, "core:frequency": 433000000}],
            "annotations": [{"core:sample_start": 100000, "core:sample_count": 1000, "core:label": "mine"}]})";
    test::WriteBytes(dir.File("rec.sigmf-meta"), meta);
    const ToolResult result = RunTool({"survey", "-o", dir.File("s.svg"), "--detect", dir.File("found.csv"),
                                       "--detect-annotate", dir.File("rec.sigmf-meta")});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(test::ReadBytes(dir.File("rec.sigmf-meta")), meta);
    const auto rows = ReadCsvRows(test::ReadBytes(dir.File("found.csv")));
    ASSERT_EQ(rows.size(), 2u) << test::ReadBytes(dir.File("found.csv"));
    const nlohmann::json annotated = nlohmann::json::parse(test::ReadBytes(dir.File("rec.detected.sigmf-meta")));
    EXPECT_EQ(annotated["global"]["core:dataset"], "rec.sigmf-data");
    EXPECT_EQ(annotated["captures"], nlohmann::json::parse(meta)["captures"]);
    const nlohmann::json& annotations = annotated["annotations"];
    ASSERT_EQ(annotations.size(), 3u) << annotations.dump();
    for (size_t a = 1; a < annotations.size(); ++a)
        EXPECT_LE(annotations[a - 1]["core:sample_start"], annotations[a]["core:sample_start"]);
    int found = 0;
    for (const auto& annotation : annotations) {
        if (annotation["core:label"] == "mine") continue;
        EXPECT_EQ(annotation["core:label"], "detected");
        const double lower = annotation["core:freq_lower_edge"], upper = annotation["core:freq_upper_edge"];
        const int64_t start = annotation["core:sample_start"], count = annotation["core:sample_count"];
        for (const auto& row : rows) {
            if (std::fabs((lower + upper) / 2 - std::stod(row.at("absolute_hz"))) > 1) continue;
            ++found;
            EXPECT_NEAR(upper - lower, std::stod(row.at("bandwidth_hz")), 1.0);
            EXPECT_NEAR(start, std::stod(row.at("start_s")) * kRate, 1.0);
            EXPECT_NEAR(start + count, std::stod(row.at("end_s")) * kRate, 1.0);
        }
    }
    EXPECT_EQ(found, 2);
    // The QPSK's annotation ends near the middle, the tone's at the end.
    for (const auto& row : rows) {
        const double end = std::stod(row.at("end_s")) * kRate;
        EXPECT_NEAR(end, std::stod(row.at("center_hz")) > 0 ? 200000 : 400000, 33000) << row.at("center_hz");
    }
    // The new metadata opens the recording as the capture's own does.
    const ToolResult reopened = RunTool({"survey", "-o", dir.File("t.svg"), dir.File("rec.detected.sigmf-meta")});
    EXPECT_EQ(reopened.status, 0) << reopened.output;
    // A capture without SigMF metadata is refused before anything is written.
    ASSERT_TRUE(generate::WriteCapture(dir.File("raw.iq"), 50000, generate::GaussianNoise(800, 5)));
    const ToolResult raw =
        RunTool({"survey", "-r", "1M", "-o", dir.File("u.svg"), "--detect-annotate", dir.File("raw.iq")});
    EXPECT_EQ(raw.status, 2) << raw.output;
    EXPECT_NE(raw.output.find("has no SigMF metadata"), std::string::npos) << raw.output;
    EXPECT_FALSE(test::FileExists(dir.File("u.svg")));
}

// ---- GNU Radio's sources as the writer ------------------------------------------

// A Python that has GNU Radio's modules (Debian's gnuradio package), or empty.
std::string GnuRadioPython() {
    for (const char* python : {"python3", "/usr/bin/python3"}) {
        const std::string command = std::string(python) + " -c 'from gnuradio import analog, digital' >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) return python;
    }
    return "";
}

TEST(Detection, FindsTheSignalsOfAGnuRadioFlowgraph) {
    const std::string python = GnuRadioPython();
    if (python.empty()) {
        const char* ci = std::getenv("CI");
        ASSERT_FALSE(ci != nullptr && std::string(ci) == "true") << "GNU Radio (Debian package gnuradio) is missing";
        GTEST_SKIP() << "GNU Radio's Python modules are missing (Debian package gnuradio)";
    }
    TempDir dir;
    const std::string capture = dir.File("flowgraph.cf32");
    const std::string command = python + " " + Quote(TESSALEON_SOURCE_DIR "/tests/gnuradio_scene.py") + " " +
                                Quote(capture) + " 1000000";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const ToolResult result = RunTool({"survey", "-r", "2M", "--type", "cf32_le", "-o", dir.File("s.svg"), "--detect",
                                       dir.File("found.csv"), capture});
    ASSERT_EQ(result.status, 0) << result.output;
    const auto rows = ReadCsvRows(test::ReadBytes(dir.File("found.csv")));
    // What the flowgraph holds (tests/gnuradio_scene.py): its 99 % bands.
    const Kind tone{"tone", nullptr, true}, nbfm{"NBFM", nullptr, false, false, 12e3},
        qpsk{"QPSK 250k", nullptr, false, false, 310e3};
    ExpectScene({{&tone, -700e3, 0}, {&qpsk, -250e3, 0}, {&nbfm, 300e3, 0}, {&tone, 650e3, 0}}, rows);
}

}  // namespace
}  // namespace tessaleon::files
