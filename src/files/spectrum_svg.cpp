#include "spectrum_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "frequency.h"
#include "waterfall_image.h"

namespace tessaleon::files {

namespace {

// Bytes of the well-formed UTF-8 sequence at text[at], or 0 when there is none.
size_t Utf8Length(const std::string& text, size_t at) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(at);
    const size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                          : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || at + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80) return 0;
    }
    // No overlong forms, surrogates or code points past U+10FFFF.
    if ((lead == 0xE0 && byte(at + 1) < 0xA0) || (lead == 0xED && byte(at + 1) > 0x9F) ||
        (lead == 0xF0 && byte(at + 1) < 0x90) || (lead == 0xF4 && byte(at + 1) > 0x8F))
        return 0;
    return length;
}

}  // namespace

std::string EscapeXml(const std::string& text) {
    std::string escaped;
    for (size_t at = 0; at < text.size();) {
        const char c = text[at];
        const size_t length = Utf8Length(text, at);
        if (length == 0) {
            escaped += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8, as in the JSON files
            ++at;
            continue;
        }
        if (length > 1) {
            escaped.append(text, at, length);
            at += length;
            continue;
        }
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
        ++at;
    }
    return escaped;
}

namespace {

// Geometry of the picture, in pixels: a header (title, note, legend), a lane
// for the channel labels, the spectrum, the waterfall with its colour scale.
constexpr double kWidth = 1200;
constexpr double kLeft = 80, kRight = 110;
constexpr double kPlotWidth = kWidth - kLeft - kRight;
constexpr int kLabelLanes = 3;
constexpr double kLaneHeight = 15, kLanesTop = 78;
constexpr double kTop = kLanesTop + kLabelLanes * kLaneHeight + 8;
constexpr double kPlotHeight = 360;
constexpr double kWaterfallTop = kTop + kPlotHeight + 34, kWaterfallHeight = 280;
constexpr double kHeight = kWaterfallTop + kWaterfallHeight + 56;
// Narrow channels are drawn at least this wide so that they can be seen.
constexpr double kMinBandWidth = 5, kMinPassWidth = 3;
constexpr const char* kBandColour = "#2a9d8f";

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

// The lowest frequency the picture shows, and its span.
struct Axis {
    double low = 0, high = 0;
    double X(double hertz) const { return kLeft + (hertz - low) / (high - low) * kPlotWidth; }
};

// The waterfall's range of colours: from a little under the floor to the strongest point.
std::pair<double, double> WaterfallRange(const std::vector<SpectrumAccumulator::Row>& rows) {
    std::vector<float> values;
    for (const auto& row : rows)
        for (float power : row.power) values.push_back(static_cast<float>(PowerToDb(power)));
    if (values.empty()) return {-100, 0};
    const double high = std::ceil(*std::max_element(values.begin(), values.end()) / 10.0) * 10.0;
    auto floor = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 10);
    std::nth_element(values.begin(), floor, values.end());
    // The floor matters most (what comes and goes near it), so a range too
    // wide gives up the top: the strongest signals saturate.
    const double low = std::floor((*floor - 5.0) / 10.0) * 10.0;
    return {low, std::clamp(high, low + 20.0, low + 100.0)};
}

// The waterfall as a data URI: one pixel a column of the plot, the
// strongest of the points it covers (a renderer's averaging would hide a
// narrow signal); with fewer rows than the frame's pixels, each pixel row
// shows the row of its time, so that the image fills its frame unsmoothed.
std::string WaterfallImage(const std::vector<SpectrumAccumulator::Row>& rows, double low, double high) {
    const int width = static_cast<int>(kPlotWidth), points = SpectrumAccumulator::kPoints;
    const size_t frame = static_cast<size_t>(kWaterfallHeight);
    const size_t height = std::max(rows.size(), frame);
    int64_t total = 0;
    for (const auto& row : rows) total += row.duration;
    std::vector<Rgb> pixels;
    pixels.reserve(height * static_cast<size_t>(width));
    size_t r = 0;
    int64_t rowEnd = rows.empty() ? 0 : rows[0].duration;
    for (size_t y = 0; y < height && !rows.empty(); ++y) {
        if (rows.size() >= frame) {
            r = y;
        } else {
            const double t = (static_cast<double>(y) + 0.5) / static_cast<double>(height) * static_cast<double>(total);
            while (r + 1 < rows.size() && t >= static_cast<double>(rowEnd)) rowEnd += rows[++r].duration;
        }
        const auto& power = rows[r].power;
        for (int column = 0; column < width; ++column) {
            const int first = column * points / width, end = std::max(first + 1, (column + 1) * points / width);
            const float strongest = *std::max_element(power.begin() + first, power.begin() + end);
            pixels.push_back(ScaleColour((PowerToDb(strongest) - low) / (high - low)));
        }
    }
    const std::string png = EncodePng(pixels, width);
    return png.empty() ? std::string() : PngDataUri(png);
}

std::string ChannelLabel(const SpectrumChannel& channel, const SpectrumPicture& picture) {
    const double f = static_cast<double>(channel.frequency);
    std::string where;
    if (picture.centreFrequency) {
        where = FormatHertz(*picture.centreFrequency + f);
    } else {
        if (channel.frequency > 0) where = "+";
        where += FormatHertz(f);
    }
    if (channel.rate > 0) return where + " @" + FormatHertz(channel.rate);
    return where + " /" + std::to_string(channel.decimation);
}

// Each label in the first lane where it clears the labels before it.
std::vector<int> PlaceLabels(const std::vector<std::pair<double, double>>& extents) {
    std::vector<size_t> order(extents.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return extents[a].first < extents[b].first; });
    std::vector<double> laneEnd(kLabelLanes, -1e300);
    std::vector<int> lanes(extents.size(), 0);
    for (size_t k : order) {
        int lane = 0;
        for (int l = 0; l < kLabelLanes; ++l) {
            if (laneEnd[l] + 6 <= extents[k].first) {
                lane = l;
                break;
            }
            if (laneEnd[l] < laneEnd[lane]) lane = l;
        }
        lanes[k] = lane;
        laneEnd[lane] = extents[k].second;
    }
    return lanes;
}

}  // namespace

std::string RenderSpectrumSvg(const SpectrumAccumulator& spectrum, const SpectrumPicture& picture) {
    const double fs = picture.sampleRate;
    const double origin = picture.centreFrequency.value_or(0.0);
    const Axis axis{origin - fs / 2, origin + fs / 2};
    const std::vector<double> mean = spectrum.MeanDb(), peak = spectrum.MaxDb();
    double top = *std::max_element(peak.begin(), peak.end());
    top = std::ceil(std::max(top, -150.0) / 10.0) * 10.0 + 10.0;
    double bottom = *std::min_element(mean.begin(), mean.end());
    bottom = std::max(std::floor(bottom / 10.0) * 10.0, top - 160.0);
    if (bottom >= top - 10) bottom = top - 40;
    const auto x = [&](double hertz) { return axis.X(hertz); };
    const auto y = [&](double db) {
        return kTop + (top - std::clamp(db, bottom, top)) / (top - bottom) * kPlotHeight;
    };

    std::ostringstream svg;
    svg.precision(2);
    svg << std::fixed;
    svg << R"(<?xml version="1.0" encoding="UTF-8"?>)" << '\n'
        << R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width=")" << kWidth << R"(" height=")" << kHeight
        << R"(" viewBox="0 0 )" << kWidth << ' ' << kHeight << R"(" font-family="sans-serif" font-size="12">)" << '\n'
        << R"(<rect width="100%" height="100%" fill="white"/>)" << '\n';
    const double seconds = fs > 0 ? picture.captureSamples / fs : 0;
    std::string title = picture.captureName + ": " + FormatHertz(fs) + " sample rate";
    if (picture.centreFrequency) title += ", centre " + FormatHertz(*picture.centreFrequency);
    title += ", " + std::to_string(picture.captureSamples) + " samples (" + Number(seconds) + " s)";
    svg << R"(<text class="title" x=")" << kLeft << R"(" y="26" font-size="16" font-weight="bold">)" << EscapeXml(title)
        << "</text>\n";
    std::string note = "4-term Blackman-Harris window; 0 dBFS = a full-scale tone. " + picture.note;
    if (spectrum.samplesLeftOut() > 0)
        note += " Left out: the short last block (" + std::to_string(spectrum.samplesLeftOut()) +
                " samples), whose window would be cut.";
    svg << R"(<text class="note" x=")" << kLeft << R"(" y="46" fill="#555">)" << EscapeXml(note) << "</text>\n";

    // The legend, on a line of its own above the plot.
    svg << R"(<g class="legend" font-size="11">)" << '\n';
    double lx = kLeft;
    const auto legendLine = [&](const char* colour, const char* text) {
        svg << R"(<line x1=")" << lx << R"(" y1="63" x2=")" << lx + 22 << R"(" y2="63" stroke=")" << colour
            << R"(" stroke-width="2"/>)" << R"(<text x=")" << lx + 28 << R"(" y="67">)" << text << "</text>\n";
        lx += 34 + 7 * std::char_traits<char>::length(text);
    };
    const auto legendBox = [&](const char* opacity, const char* text) {
        svg << R"(<rect x=")" << lx << R"(" y="57" width="22" height="12" fill=")" << kBandColour
            << R"(" fill-opacity=")" << opacity << R"("/>)" << R"(<text x=")" << lx + 28 << R"(" y="67">)" << text
            << "</text>\n";
        lx += 34 + 6 * std::char_traits<char>::length(text);
    };
    legendLine("#1d3557", "mean (weighted by samples)");
    legendLine("#d62828", "max hold");
    legendBox("0.15", "channel band, fs/D");
    legendBox("0.4", "pass band, 0.8 fs/D");
    svg << "</g>\n";

    svg << R"(<rect class="plot" x=")" << kLeft << R"(" y=")" << kTop << R"(" width=")" << kPlotWidth
        << R"(" height=")" << kPlotHeight << R"(" fill="#fafafa" stroke="#333"/>)" << '\n';

    // Channels: the band fs/D wide, its pass band (+-0.4 fs/D) darker, a
    // label above the plot and the output's name as the tooltip.
    struct Mark {
        double bandLeft, bandRight, passLeft, passRight, centre;
    };
    std::vector<Mark> marks;
    std::vector<std::string> labels;
    std::vector<std::pair<double, double>> extents;
    for (const SpectrumChannel& channel : picture.channels) {
        const double centre = origin + static_cast<double>(channel.frequency);
        // The band a rate keeps is that of the rate, not of the factor feeding it.
        const double rate = channel.rate > 0 ? channel.rate : fs / channel.decimation;
        Mark mark{x(centre - rate / 2), x(centre + rate / 2), x(centre - 0.4 * rate), x(centre + 0.4 * rate), x(centre)};
        if (mark.bandRight - mark.bandLeft < kMinBandWidth) {
            mark.bandLeft = mark.centre - kMinBandWidth / 2;
            mark.bandRight = mark.centre + kMinBandWidth / 2;
        }
        if (mark.passRight - mark.passLeft < kMinPassWidth) {
            mark.passLeft = mark.centre - kMinPassWidth / 2;
            mark.passRight = mark.centre + kMinPassWidth / 2;
        }
        marks.push_back(mark);
        labels.push_back(ChannelLabel(channel, picture));
        const double half = 3.3 * static_cast<double>(labels.back().size());
        const double middle = std::clamp(mark.centre, kLeft + half, kLeft + kPlotWidth - half);
        extents.emplace_back(middle - half, middle + half);
    }
    const std::vector<int> lanes = PlaceLabels(extents);
    for (size_t k = 0; k < marks.size(); ++k) {
        const Mark& m = marks[k];
        const double labelY = kLanesTop + (lanes[k] + 1) * kLaneHeight - 3;
        svg << R"(<g class="channel">)" << '\n'
            << R"(<rect class="band" x=")" << m.bandLeft << R"(" y=")" << kTop << R"(" width=")"
            << m.bandRight - m.bandLeft << R"(" height=")" << kPlotHeight << R"(" fill=")" << kBandColour
            << R"(" fill-opacity="0.15"/>)" << '\n'
            << R"(<rect class="passband" x=")" << m.passLeft << R"(" y=")" << kTop << R"(" width=")"
            << m.passRight - m.passLeft << R"(" height=")" << kPlotHeight << R"(" fill=")" << kBandColour
            << R"(" fill-opacity="0.25" stroke=")" << kBandColour << R"(" stroke-width="0.5"/>)" << '\n'
            << R"(<line class="leader" x1=")" << m.centre << R"(" y1=")" << labelY + 3 << R"(" x2=")" << m.centre
            << R"(" y2=")" << kTop << R"(" stroke=")" << kBandColour << R"(" stroke-width="0.75"/>)" << '\n'
            << R"(<text class="label" x=")" << (extents[k].first + extents[k].second) / 2 << R"(" y=")" << labelY
            << R"(" text-anchor="middle" font-size="11" fill="#1d6f65">)" << EscapeXml(labels[k]) << "</text>\n"
            << "<title>" << EscapeXml(picture.channels[k].label) << "</title>\n"
            << "</g>\n";
    }

    // Grid and ticks, the frequency ticks under the spectrum and the waterfall.
    const double step = NiceStep(axis.high - axis.low, 10);
    for (double f = std::ceil(axis.low / step) * step; f <= axis.high + step * 1e-9; f += step) {
        const std::string text = EscapeXml(FormatHertz(std::fabs(f) < step * 1e-9 ? 0.0 : f));
        svg << R"(<line x1=")" << x(f) << R"(" y1=")" << kTop << R"(" x2=")" << x(f) << R"(" y2=")"
            << kTop + kPlotHeight << R"(" stroke="#ddd"/>)" << '\n'
            << R"(<text class="xtick" x=")" << x(f) << R"(" y=")" << kTop + kPlotHeight + 18
            << R"(" text-anchor="middle">)" << text << "</text>\n"
            << R"(<text class="xtick" x=")" << x(f) << R"(" y=")" << kWaterfallTop + kWaterfallHeight + 18
            << R"(" text-anchor="middle">)" << text << "</text>\n";
    }
    for (double db = top; db >= bottom - 1e-9; db -= 10) {
        svg << R"(<line x1=")" << kLeft << R"(" y1=")" << y(db) << R"(" x2=")" << kLeft + kPlotWidth << R"(" y2=")"
            << y(db) << R"(" stroke="#ddd"/>)" << '\n'
            << R"(<text class="ytick" x=")" << kLeft - 8 << R"(" y=")" << y(db) + 4 << R"(" text-anchor="end">)"
            << Number(db) << "</text>\n";
    }
    svg << R"(<text x=")" << kLeft + kPlotWidth / 2 << R"(" y=")" << kHeight - 18 << R"(" text-anchor="middle">)"
        << (picture.centreFrequency ? "frequency" : "offset from the capture's centre") << "</text>\n"
        << R"(<text transform="translate(22,)" << kTop + kPlotHeight / 2
        << R"svg() rotate(-90)" text-anchor="middle">)svg"
        << EscapeXml("dBFS in " + FormatHertz(fs / SpectrumAccumulator::kPoints) + " (RBW)") << "</text>\n";

    const auto trace = [&](const std::vector<double>& db, const char* name, const char* colour) {
        svg << R"(<polyline class=")" << name << R"(" fill="none" stroke=")" << colour
            << R"(" stroke-width="1" points=")";
        for (int p = 0; p < SpectrumAccumulator::kPoints; ++p) {
            const double f = axis.low + (p + 0.5) * (axis.high - axis.low) / SpectrumAccumulator::kPoints;
            svg << x(f) << ',' << y(db[p]) << (p + 1 < SpectrumAccumulator::kPoints ? " " : "");
        }
        svg << R"("/>)" << '\n';
    };
    trace(peak, "maxhold", "#d62828");
    trace(mean, "mean", "#1d3557");

    // The waterfall: time down, one row per estimate (or per group of them).
    const auto& rows = spectrum.Rows();
    const auto [low, high] = WaterfallRange(rows);
    const std::string image = WaterfallImage(rows, low, high);
    svg << R"(<rect class="waterfall-frame" x=")" << kLeft << R"(" y=")" << kWaterfallTop << R"(" width=")"
        << kPlotWidth << R"(" height=")" << kWaterfallHeight << R"(" fill="#222" stroke="#333"/>)" << '\n';
    if (!image.empty()) {
        svg << R"(<image class="waterfall" x=")" << kLeft << R"(" y=")" << kWaterfallTop << R"(" width=")"
            << kPlotWidth << R"(" height=")" << kWaterfallHeight
            << R"(" preserveAspectRatio="none" xlink:href=")" << image << R"("/>)" << '\n';
    }
    for (const Mark& m : marks) {
        for (double edge : {m.passLeft, m.passRight}) {
            svg << R"(<line class="waterfall-channel" x1=")" << edge << R"(" y1=")" << kWaterfallTop << R"(" x2=")"
                << edge << R"(" y2=")" << kWaterfallTop + kWaterfallHeight
                << R"(" stroke="white" stroke-opacity="0.8" stroke-width="1" stroke-dasharray="4,3"/>)" << '\n';
        }
    }
    // Time ticks, from the start of the capture over the time the rows stand for.
    int64_t shown = 0;
    for (const auto& row : rows) shown += row.duration;
    const double span = fs > 0 ? static_cast<double>(shown) / fs : 0;
    if (span > 0) {
        const double timeStep = NiceStep(span, 5);
        for (double t = 0; t <= span + timeStep * 1e-9; t += timeStep) {
            const double ty = kWaterfallTop + t / span * kWaterfallHeight;
            svg << R"(<line x1=")" << kLeft - 5 << R"(" y1=")" << ty << R"(" x2=")" << kLeft << R"(" y2=")" << ty
                << R"(" stroke="#333"/>)" << R"(<text class="ttick" x=")" << kLeft - 8 << R"(" y=")" << ty + 4
                << R"(" text-anchor="end">)" << Number(t) << "</text>\n";
        }
    }
    svg << R"(<text transform="translate(22,)" << kWaterfallTop + kWaterfallHeight / 2
        << R"svg() rotate(-90)" text-anchor="middle">time (s)</text>)svg" << '\n';

    // The colour scale beside the waterfall.
    const double barLeft = kLeft + kPlotWidth + 16, barWidth = 14;
    svg << R"(<defs><linearGradient id="scale" x1="0" y1="1" x2="0" y2="0">)";
    for (int s = 0; s <= 16; ++s)
        svg << R"(<stop offset=")" << s / 16.0 << R"(" stop-color=")" << HexColour(ScaleColour(s / 16.0)) << R"("/>)";
    svg << "</linearGradient></defs>\n"
        << R"(<rect class="colour-scale" x=")" << barLeft << R"(" y=")" << kWaterfallTop << R"(" width=")" << barWidth
        << R"(" height=")" << kWaterfallHeight << R"svg(" fill="url(#scale)" stroke="#333"/>)svg" << '\n';
    const double dbStep = NiceStep(high - low, 5);
    for (double db = std::ceil(low / dbStep) * dbStep; db <= high + 1e-9; db += dbStep) {
        const double ty = kWaterfallTop + (high - db) / (high - low) * kWaterfallHeight;
        svg << R"(<line x1=")" << barLeft + barWidth << R"(" y1=")" << ty << R"(" x2=")" << barLeft + barWidth + 4
            << R"(" y2=")" << ty << R"(" stroke="#333"/>)" << R"(<text x=")" << barLeft + barWidth + 7 << R"(" y=")"
            << ty + 4 << R"(" font-size="11">)" << Number(db) << "</text>\n";
    }
    svg << R"(<text x=")" << barLeft << R"(" y=")" << kWaterfallTop - 8 << R"(" font-size="11">dBFS</text>)" << '\n';
    svg << "</svg>\n";
    return svg.str();
}

SpectrumPicture DescribePicture(const CapturePlan& plan, const std::vector<std::string>& labels, std::string note) {
    SpectrumPicture picture;
    picture.captureName = std::filesystem::path(plan.capture).filename().string();
    picture.sampleRate = engine::RateInHertz(plan.sampleRate);
    picture.captureSamples = plan.samples;
    picture.centreFrequency = plan.centre;
    picture.note = std::move(note);
    for (size_t k = 0; k < plan.signals.size(); ++k) {
        picture.channels.push_back({plan.signals[k].frequency, plan.signals[k].decimation,
                                    std::filesystem::path(labels[k]).filename().string(),
                                    plan.signals[k].rate.numerator > 0 ? engine::RateInHertz(plan.signals[k].rate) : 0.0});
    }
    return picture;
}

std::string RenderSpectrumCsv(const SpectrumAccumulator& spectrum, const SpectrumPicture& picture) {
    const double fs = picture.sampleRate;
    const double low = picture.centreFrequency.value_or(0.0) - fs / 2;
    const std::vector<double> mean = spectrum.MeanDb(), peak = spectrum.MaxDb();
    std::string out = "frequency_hz,mean_dbfs,max_dbfs\n";
    char line[96];
    for (int p = 0; p < SpectrumAccumulator::kPoints; ++p) {
        std::snprintf(line, sizeof line, "%.3f,%.3f,%.3f\n", low + (p + 0.5) * fs / SpectrumAccumulator::kPoints,
                      mean[p], peak[p]);
        out += line;
    }
    return out;
}

}  // namespace tessaleon::files
