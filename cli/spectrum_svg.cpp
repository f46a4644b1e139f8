#include "spectrum_svg.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "frequency.h"

namespace tessaleon::cli {

std::string EscapeXml(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&apos;"; break;
            default:
                // Control characters are not allowed in XML 1.0 text.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
                    escaped += '?';
                } else {
                    escaped += c;
                }
        }
    }
    return escaped;
}

namespace {

// Geometry of the picture, in pixels.
constexpr double kWidth = 1200, kHeight = 640;
constexpr double kLeft = 80, kRight = 30, kTop = 70, kBottom = 60;
constexpr double kPlotWidth = kWidth - kLeft - kRight, kPlotHeight = kHeight - kTop - kBottom;

// A tick step of 1, 2 or 5 times a power of ten giving about `ticks` ticks.
double NiceStep(double span, int ticks) {
    const double raw = span / ticks;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= raw) return m * power;
    }
    return 10 * power;
}

std::string Number(double value) {
    std::ostringstream out;
    out.precision(6);
    out << std::fixed << value;
    std::string text = out.str();
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
    return text == "-0" ? "0" : text;
}

}  // namespace

std::string RenderSpectrumSvg(const SpectrumAccumulator& spectrum, const SpectrumPicture& picture) {
    const double fs = static_cast<double>(picture.sampleRate);
    const double origin = picture.centreFrequency.value_or(0.0);
    const double low = origin - fs / 2, high = origin + fs / 2;
    const std::vector<double> mean = spectrum.MeanDb(), peak = spectrum.MaxDb();
    double top = *std::max_element(peak.begin(), peak.end());
    top = std::ceil(std::max(top, -150.0) / 10.0) * 10.0 + 10.0;
    double bottom = *std::min_element(mean.begin(), mean.end());
    bottom = std::max(std::floor(bottom / 10.0) * 10.0, top - 160.0);
    if (bottom >= top - 10) bottom = top - 40;
    const auto x = [&](double hertz) { return kLeft + (hertz - low) / (high - low) * kPlotWidth; };
    const auto y = [&](double db) {
        return kTop + (top - std::clamp(db, bottom, top)) / (top - bottom) * kPlotHeight;
    };

    std::ostringstream svg;
    svg.precision(2);
    svg << std::fixed;
    svg << R"(<?xml version="1.0" encoding="UTF-8"?>)" << '\n'
        << R"(<svg xmlns="http://www.w3.org/2000/svg" width=")" << kWidth << R"(" height=")" << kHeight
        << R"(" viewBox="0 0 )" << kWidth << ' ' << kHeight << R"(" font-family="sans-serif" font-size="12">)" << '\n'
        << R"(<rect width="100%" height="100%" fill="white"/>)" << '\n';
    const double seconds = fs > 0 ? picture.captureSamples / fs : 0;
    svg << R"(<text class="title" x=")" << kLeft << R"(" y="28" font-size="16" font-weight="bold">)"
        << EscapeXml(picture.captureName + ": " + FormatHertz(fs) + ", " + std::to_string(picture.captureSamples) +
                     " samples (" + Number(seconds) + " s)")
        << "</text>\n";
    svg << R"(<text class="note" x=")" << kLeft << R"(" y="48" fill="#555">)"
        << EscapeXml("Power per " + FormatHertz(fs / SpectrumAccumulator::kPoints) +
                     " in dB relative to a full-scale tone; blue: mean, red: max hold. " + picture.note)
        << "</text>\n";
    svg << R"(<rect class="plot" x=")" << kLeft << R"(" y=")" << kTop << R"(" width=")" << kPlotWidth
        << R"(" height=")" << kPlotHeight << R"(" fill="#fafafa" stroke="#333"/>)" << '\n';

    // Channels: the band fs/D wide, its pass band (+-0.4 fs/D) darker, and the file's name.
    for (const SpectrumChannel& channel : picture.channels) {
        const double centre = origin + static_cast<double>(channel.frequency);
        const double rate = fs / channel.decimation;
        const double bandLeft = x(centre - rate / 2), bandRight = x(centre + rate / 2);
        const double passLeft = x(centre - 0.4 * rate), passRight = x(centre + 0.4 * rate);
        svg << R"(<g class="channel">)" << '\n'
            << R"(<rect class="band" x=")" << bandLeft << R"(" y=")" << kTop << R"(" width=")"
            << std::max(bandRight - bandLeft, 1.0) << R"(" height=")" << kPlotHeight
            << R"(" fill="#2a9d8f" fill-opacity="0.12"/>)" << '\n'
            << R"(<rect class="passband" x=")" << passLeft << R"(" y=")" << kTop << R"(" width=")"
            << std::max(passRight - passLeft, 1.0) << R"(" height=")" << kPlotHeight
            << R"(" fill="#2a9d8f" fill-opacity="0.18" stroke="#2a9d8f" stroke-width="0.5"/>)" << '\n'
            << R"(<text class="label" transform="translate()" << (bandLeft + bandRight) / 2 + 4 << ',' << kTop + 6
            << R"svg() rotate(90)" fill="#1d6f65">)svg" << EscapeXml(channel.label) << "</text>\n</g>\n";
    }

    // Grid and ticks.
    const double step = NiceStep(high - low, 10);
    for (double f = std::ceil(low / step) * step; f <= high + step * 1e-9; f += step) {
        svg << R"(<line x1=")" << x(f) << R"(" y1=")" << kTop << R"(" x2=")" << x(f) << R"(" y2=")"
            << kTop + kPlotHeight << R"(" stroke="#ddd"/>)" << '\n'
            << R"(<text class="xtick" x=")" << x(f) << R"(" y=")" << kTop + kPlotHeight + 18
            << R"(" text-anchor="middle">)" << EscapeXml(FormatHertz(std::fabs(f) < step * 1e-9 ? 0.0 : f))
            << "</text>\n";
    }
    for (double db = top; db >= bottom - 1e-9; db -= 10) {
        svg << R"(<line x1=")" << kLeft << R"(" y1=")" << y(db) << R"(" x2=")" << kLeft + kPlotWidth << R"(" y2=")"
            << y(db) << R"(" stroke="#ddd"/>)" << '\n'
            << R"(<text class="ytick" x=")" << kLeft - 8 << R"(" y=")" << y(db) + 4 << R"(" text-anchor="end">)"
            << Number(db) << "</text>\n";
    }
    svg << R"(<text x=")" << kLeft + kPlotWidth / 2 << R"(" y=")" << kHeight - 15 << R"(" text-anchor="middle">)"
        << (picture.centreFrequency ? "frequency" : "offset from the capture's centre") << "</text>\n"
        << R"(<text transform="translate(20,)" << kTop + kPlotHeight / 2
        << R"svg() rotate(-90)" text-anchor="middle">dBFS</text>)svg" << '\n';

    const auto trace = [&](const std::vector<double>& db, const char* name, const char* colour) {
        svg << R"(<polyline class=")" << name << R"(" fill="none" stroke=")" << colour
            << R"(" stroke-width="1" points=")";
        for (int p = 0; p < SpectrumAccumulator::kPoints; ++p) {
            const double f = low + (p + 0.5) * (high - low) / SpectrumAccumulator::kPoints;
            svg << x(f) << ',' << y(db[p]) << (p + 1 < SpectrumAccumulator::kPoints ? " " : "");
        }
        svg << R"("/>)" << '\n';
    };
    trace(peak, "maxhold", "#d62828");
    trace(mean, "mean", "#1d3557");
    svg << "</svg>\n";
    return svg.str();
}

SpectrumPicture DescribePicture(const CapturePlan& plan, const std::vector<std::string>& labels, std::string note) {
    SpectrumPicture picture;
    picture.captureName = std::filesystem::path(plan.capture).filename().string();
    picture.sampleRate = plan.sampleRate;
    picture.captureSamples = plan.samples;
    picture.centreFrequency = plan.centre;
    picture.note = std::move(note);
    for (size_t k = 0; k < plan.signals.size(); ++k) {
        picture.channels.push_back({plan.signals[k].frequency, plan.signals[k].decimation,
                                    std::filesystem::path(labels[k]).filename().string()});
    }
    return picture;
}

bool WriteSpectrumSvg(const std::string& path, const SpectrumAccumulator& spectrum, const SpectrumPicture& picture) {
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << RenderSpectrumSvg(spectrum, picture);
    out.close();
    return static_cast<bool>(out);
}

}  // namespace tessaleon::cli
