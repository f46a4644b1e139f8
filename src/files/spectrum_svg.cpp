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

// Geometry of the picture, in pixels: a header (title, note, legend), lanes
// for the channel labels, the spectrum, the channel marks and the waterfall
// with its colour scale.
constexpr double kWidth = 1200;
constexpr double kLeft = 80, kRight = 110;
constexpr double kPlotWidth = kWidth - kLeft - kRight;
constexpr int kLabelLanes = 4;
constexpr double kLaneHeight = 14, kLanesTop = 92;
constexpr double kTop = kLanesTop + kLabelLanes * kLaneHeight + 10;
constexpr double kPlotHeight = 360;
// The channels' marks lie in a strip of their own above the raster, never over it.
constexpr double kMarksTop = kTop + kPlotHeight + 28, kMarksHeight = 10;
constexpr double kWaterfallTop = kMarksTop + kMarksHeight + 2, kWaterfallHeight = 280;
constexpr double kHeight = kWaterfallTop + kWaterfallHeight + 56;
// Narrow channels are drawn at least this wide so that they can be seen.
constexpr double kMinBandWidth = 5, kMinPassWidth = 3;
// A label may move this far from its channel, its leader line showing whose it is.
constexpr double kMaxLabelShift = 90, kLabelGap = 6;
constexpr const char* kBandColour = "#2a9d8f";
constexpr const char* kDetectionColour = "#e76f00";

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

// The frequencies the picture shows: the span of the accumulator's points.
struct Axis {
    double low = 0, high = 0;
    double X(double hertz) const { return kLeft + (hertz - low) / (high - low) * kPlotWidth; }
};

Axis AxisOf(const SpectrumAccumulator& spectrum, const SpectrumPicture& picture) {
    const double fs = picture.sampleRate, width = fs / spectrum.bandPoints();
    const double low = picture.centreFrequency.value_or(0.0) - fs / 2 + spectrum.firstPoint() * width;
    return {low, low + spectrum.points() * width};
}

// The waterfall as a data URI: one pixel a column of the plot, the
// strongest of the points it covers (a renderer's averaging would hide a
// narrow signal); with fewer rows than the frame's pixels, each pixel row
// shows the row of its time, so that a row's height is the time it stands for.
std::string WaterfallImage(const std::vector<SpectrumAccumulator::Row>& rows, double low, double high) {
    const int width = static_cast<int>(kPlotWidth);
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
        const int points = static_cast<int>(power.size());
        for (int column = 0; column < width; ++column) {
            const int first = std::min(points - 1, column * points / width);
            const int end = std::max(first + 1, (column + 1) * points / width);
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

// A channel as drawn: its band, its pass band and where its label went.
struct Mark {
    size_t channel;
    double bandLeft, bandRight, passLeft, passRight, centre;
    std::string label;
    double labelLeft = 0, labelRight = 0;
    int lane = -1;  // -1: no room for the label, which is left out
};

std::vector<Mark> ChannelMarks(const SpectrumPicture& picture, const Axis& axis) {
    std::vector<Mark> marks;
    const double origin = picture.centreFrequency.value_or(0.0);
    for (size_t k = 0; k < picture.channels.size(); ++k) {
        const SpectrumChannel& channel = picture.channels[k];
        const double centre = origin + static_cast<double>(channel.frequency);
        // The band a rate keeps is that of the rate, not of the factor feeding it.
        const double rate = channel.rate > 0 ? channel.rate : picture.sampleRate / channel.decimation;
        if (centre + rate / 2 < axis.low || centre - rate / 2 > axis.high) continue;  // outside the span shown
        const auto x = [&](double hertz) { return std::clamp(axis.X(hertz), kLeft, kLeft + kPlotWidth); };
        Mark mark{k, x(centre - rate / 2), x(centre + rate / 2), x(centre - 0.4 * rate), x(centre + 0.4 * rate),
                  x(centre), ChannelLabel(channel, picture)};
        if (mark.bandRight - mark.bandLeft < kMinBandWidth) {
            mark.bandLeft = mark.centre - kMinBandWidth / 2;
            mark.bandRight = mark.centre + kMinBandWidth / 2;
        }
        if (mark.passRight - mark.passLeft < kMinPassWidth) {
            mark.passLeft = mark.centre - kMinPassWidth / 2;
            mark.passRight = mark.centre + kMinPassWidth / 2;
        }
        marks.push_back(mark);
    }
    return marks;
}

// Each label, from the left, in the first lane where it fits at its channel
// or moved right by at most kMaxLabelShift; a label that fits nowhere is left
// out (its band is still drawn, its output's name in the tooltip). Labels in
// one lane never overlap.
void PlaceLabels(std::vector<Mark>& marks) {
    std::vector<size_t> order(marks.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return marks[a].centre < marks[b].centre; });
    std::vector<double> laneEnd(kLabelLanes, -1e300);
    for (size_t k : order) {
        Mark& mark = marks[k];
        const double half = 3.3 * static_cast<double>(mark.label.size());
        const double ideal = std::clamp(mark.centre - half, kLeft, kLeft + kPlotWidth - 2 * half);
        for (int lane = 0; lane < kLabelLanes && mark.lane < 0; ++lane) {
            const double left = std::max(ideal, laneEnd[lane] + kLabelGap);
            if (left - ideal > kMaxLabelShift || left + 2 * half > kLeft + kPlotWidth) continue;
            mark.lane = lane;
            mark.labelLeft = left;
            mark.labelRight = left + 2 * half;
            laneEnd[lane] = mark.labelRight;
        }
    }
}

// The picture's parts, each a step of its own.
struct Scene {
    const SpectrumAccumulator& spectrum;
    const SpectrumPicture& picture;
    Axis axis;
    std::vector<double> mean, peak;
    double top = 0, bottom = 0;  // of the spectrum's dBFS axis
    std::vector<Mark> marks{};
    std::ostringstream svg{};

    double Y(double db) const { return kTop + (top - std::clamp(db, bottom, top)) / (top - bottom) * kPlotHeight; }
};

void DrawHeader(Scene& scene) {
    const SpectrumPicture& picture = scene.picture;
    const double fs = picture.sampleRate;
    std::ostringstream& svg = scene.svg;
    const double seconds = fs > 0 ? picture.captureSamples / fs : 0;
    std::string title = picture.captureName + ": " + FormatHertz(fs) + " sample rate";
    if (picture.centreFrequency) title += ", centre " + FormatHertz(*picture.centreFrequency);
    title += ", " + std::to_string(picture.captureSamples) + " samples (" + Number(seconds) + " s)";
    svg << R"(<text class="title" x=")" << kLeft << R"(" y="26" font-size="16" font-weight="bold">)" << EscapeXml(title)
        << "</text>\n";
    std::string note = "4-term Blackman-Harris window; 0 dBFS = a full-scale tone. " + picture.note;
    if (scene.spectrum.samplesLeftOut() > 0)
        note += " The short last block (" + std::to_string(scene.spectrum.samplesLeftOut()) +
                " samples) is its own waterfall row, as tall as its time; the traces leave it out, its window cut.";
    svg << R"(<text class="note" x=")" << kLeft << R"(" y="44" fill="#555">)" << EscapeXml(note) << "</text>\n";
    // What the traces are made of: two pictures whose estimates differ in
    // length differ in their max hold (a longer estimate holds more noise
    // per point and lets less of a burst stand out).
    if (picture.estimateSamples > 0) {
        const int64_t estimates = scene.spectrum.blocks() - (scene.spectrum.samplesLeftOut() > 0 ? 1 : 0);
        char milliseconds[32];
        std::snprintf(milliseconds, sizeof milliseconds, "%.3g ms", picture.estimateSamples / fs * 1e3);
        const std::string length = "Traces: " + std::to_string(estimates) + (estimates == 1 ? " estimate of " : " estimates of ") +
                                   std::to_string(picture.estimateSamples) + " samples (" + milliseconds +
                                   ") each; max hold: the highest single one, so estimates of another length hold "
                                   "another max.";
        svg << R"(<text class="estimate" x=")" << kLeft << R"(" y="60" fill="#555">)" << EscapeXml(length) << "</text>\n";
    }
    svg << R"(<g class="legend" font-size="11">)" << '\n';
    double lx = kLeft;
    const auto legendLine = [&](const char* colour, const char* text) {
        svg << R"(<line x1=")" << lx << R"(" y1="75" x2=")" << lx + 22 << R"(" y2="75" stroke=")" << colour
            << R"(" stroke-width="2"/>)" << R"(<text x=")" << lx + 28 << R"(" y="79">)" << text << "</text>\n";
        lx += 34 + 7 * std::char_traits<char>::length(text);
    };
    const auto legendBox = [&](const char* opacity, const char* text) {
        svg << R"(<rect x=")" << lx << R"(" y="69" width="22" height="12" fill=")" << kBandColour
            << R"(" fill-opacity=")" << opacity << R"("/>)" << R"(<text x=")" << lx + 28 << R"(" y="79">)" << text
            << "</text>\n";
        lx += 34 + 6 * std::char_traits<char>::length(text);
    };
    legendLine("#1d3557", "mean (weighted by samples)");
    legendLine("#d62828", "max hold");
    legendBox("0.15", "channel band, fs/D");
    legendBox("0.4", "pass band, 0.8 fs/D");
    if (!picture.detections.empty()) {
        svg << R"(<rect x=")" << lx << R"(" y="69" width="22" height="12" fill=")" << kDetectionColour
            << R"(" fill-opacity="0.1" stroke=")" << kDetectionColour << R"(" stroke-dasharray="3,2"/>)"
            << R"(<text x=")" << lx + 28 << R"(" y="79">detected band, 99 % of its power</text>)" << '\n';
    }
    svg << "</g>\n";
}

// Channels: the band fs/D wide, its pass band (+-0.4 fs/D) darker, a label
// in a lane above the plot with a leader line to its channel, the output's
// name as the tooltip.
void DrawChannels(Scene& scene) {
    std::ostringstream& svg = scene.svg;
    size_t unlabelled = 0;
    for (const Mark& m : scene.marks) {
        svg << R"(<g class="channel">)" << '\n'
            << R"(<rect class="band" x=")" << m.bandLeft << R"(" y=")" << kTop << R"(" width=")"
            << m.bandRight - m.bandLeft << R"(" height=")" << kPlotHeight << R"(" fill=")" << kBandColour
            << R"(" fill-opacity="0.15"/>)" << '\n'
            << R"(<rect class="passband" x=")" << m.passLeft << R"(" y=")" << kTop << R"(" width=")"
            << m.passRight - m.passLeft << R"(" height=")" << kPlotHeight << R"(" fill=")" << kBandColour
            << R"(" fill-opacity="0.25" stroke=")" << kBandColour << R"(" stroke-width="0.5"/>)" << '\n';
        if (m.lane >= 0) {
            const double labelY = kLanesTop + (m.lane + 1) * kLaneHeight - 3;
            const double middle = (m.labelLeft + m.labelRight) / 2;
            svg << R"(<polyline class="leader" fill="none" points=")" << middle << ',' << labelY + 2 << ' ' << m.centre
                << ',' << kTop - 4 << ' ' << m.centre << ',' << kTop << R"(" stroke=")" << kBandColour
                << R"(" stroke-width="0.75"/>)" << '\n'
                << R"(<text class="label" x=")" << middle << R"(" y=")" << labelY
                << R"(" text-anchor="middle" font-size="11" fill="#1d6f65">)" << EscapeXml(m.label) << "</text>\n";
        } else {
            ++unlabelled;
        }
        svg << "<title>" << EscapeXml(scene.picture.channels[m.channel].label) << "</title>\n"
            << "</g>\n";
    }
    if (unlabelled > 0)
        svg << R"(<text class="thinned" x=")" << kLeft + kPlotWidth << R"(" y=")" << kLanesTop - 2
            << R"(" text-anchor="end" font-size="10" fill="#555">)" << unlabelled << " of " << scene.marks.size()
            << " channel labels left out for room; every band is drawn, its output named as its tooltip</text>\n";
}

// Bands a survey found: a dashed outline over their 99 % band and a bar
// along the plot's foot, in a colour of their own, what was measured as the
// tooltip; those outside the span shown are left out, the others cut to it.
void DrawDetections(Scene& scene) {
    std::ostringstream& svg = scene.svg;
    const double origin = scene.picture.centreFrequency.value_or(0.0);
    for (const SpectrumDetection& band : scene.picture.detections) {
        const double centre = origin + band.frequency;
        if (centre + band.bandwidth / 2 < scene.axis.low || centre - band.bandwidth / 2 > scene.axis.high) continue;
        const double middle = scene.axis.X(centre);
        const double half = std::max(scene.axis.X(centre + band.bandwidth / 2) - middle, kMinPassWidth / 2);
        const double left = std::max(middle - half, kLeft), right = std::min(middle + half, kLeft + kPlotWidth);
        svg << R"(<g class="detection">)" << '\n'
            << R"(<rect class="detected" x=")" << left << R"(" y=")" << kTop << R"(" width=")" << right - left
            << R"(" height=")" << kPlotHeight << R"(" fill=")" << kDetectionColour << R"(" fill-opacity="0.06" stroke=")"
            << kDetectionColour << R"(" stroke-width="0.75" stroke-dasharray="3,2"/>)" << '\n'
            << R"(<rect x=")" << left << R"(" y=")" << kTop + kPlotHeight - 5 << R"(" width=")" << right - left
            << R"(" height="5" fill=")" << kDetectionColour << R"("/>)" << '\n'
            << "<title>" << EscapeXml(band.label) << "</title>\n"
            << "</g>\n";
    }
}

// Grid and ticks, the frequency ticks under the spectrum and the waterfall.
void DrawGrid(Scene& scene) {
    std::ostringstream& svg = scene.svg;
    const Axis& axis = scene.axis;
    const double step = NiceStep(axis.high - axis.low, 10);
    for (double f = std::ceil(axis.low / step) * step; f <= axis.high + step * 1e-9; f += step) {
        const std::string text = EscapeXml(FormatHertz(std::fabs(f) < step * 1e-9 ? 0.0 : f));
        svg << R"(<line x1=")" << axis.X(f) << R"(" y1=")" << kTop << R"(" x2=")" << axis.X(f) << R"(" y2=")"
            << kTop + kPlotHeight << R"(" stroke="#ddd"/>)" << '\n'
            << R"(<text class="xtick" x=")" << axis.X(f) << R"(" y=")" << kTop + kPlotHeight + 18
            << R"(" text-anchor="middle">)" << text << "</text>\n"
            << R"(<text class="xtick" x=")" << axis.X(f) << R"(" y=")" << kWaterfallTop + kWaterfallHeight + 18
            << R"(" text-anchor="middle">)" << text << "</text>\n";
    }
    for (double db = scene.top; db >= scene.bottom - 1e-9; db -= 10) {
        svg << R"(<line x1=")" << kLeft << R"(" y1=")" << scene.Y(db) << R"(" x2=")" << kLeft + kPlotWidth
            << R"(" y2=")" << scene.Y(db) << R"(" stroke="#ddd"/>)" << '\n'
            << R"(<text class="ytick" x=")" << kLeft - 8 << R"(" y=")" << scene.Y(db) + 4 << R"(" text-anchor="end">)"
            << Number(db) << "</text>\n";
    }
    const double fs = scene.picture.sampleRate;
    svg << R"(<text x=")" << kLeft + kPlotWidth / 2 << R"(" y=")" << kHeight - 18 << R"(" text-anchor="middle">)"
        << (scene.picture.centreFrequency ? "frequency" : "offset from the capture's centre") << "</text>\n"
        << R"(<text transform="translate(22,)" << kTop + kPlotHeight / 2
        << R"svg() rotate(-90)" text-anchor="middle">)svg"
        << EscapeXml("dBFS in " + FormatHertz(fs / scene.spectrum.bandPoints()) + " (RBW)") << "</text>\n";
}

void DrawTraces(Scene& scene) {
    const auto trace = [&](const std::vector<double>& db, const char* name, const char* colour) {
        scene.svg << R"(<polyline class=")" << name << R"(" fill="none" stroke=")" << colour
                  << R"(" stroke-width="1" points=")";
        const size_t points = db.size();
        for (size_t p = 0; p < points; ++p) {
            const double f = scene.axis.low + (p + 0.5) * (scene.axis.high - scene.axis.low) / points;
            scene.svg << scene.axis.X(f) << ',' << scene.Y(db[p]) << (p + 1 < points ? " " : "");
        }
        scene.svg << R"("/>)" << '\n';
    };
    trace(scene.peak, "maxhold", "#d62828");
    trace(scene.mean, "mean", "#1d3557");
}

// The waterfall: time down, one row per estimate (or per group of them),
// the channels' pass bands marked in the strip above it.
void DrawWaterfall(Scene& scene, double low, double high) {
    std::ostringstream& svg = scene.svg;
    const std::vector<SpectrumAccumulator::Row> rows = scene.spectrum.Rows();
    const std::string image = WaterfallImage(rows, low, high);
    svg << R"(<rect class="waterfall-frame" x=")" << kLeft << R"(" y=")" << kWaterfallTop << R"(" width=")"
        << kPlotWidth << R"(" height=")" << kWaterfallHeight << R"(" fill="#222" stroke="#333"/>)" << '\n';
    if (!image.empty()) {
        svg << R"(<image class="waterfall" x=")" << kLeft << R"(" y=")" << kWaterfallTop << R"(" width=")"
            << kPlotWidth << R"(" height=")" << kWaterfallHeight
            << R"(" preserveAspectRatio="none" xlink:href=")" << image << R"("/>)" << '\n';
    }
    for (const Mark& m : scene.marks) {
        svg << R"(<rect class="waterfall-channel" x=")" << m.passLeft << R"(" y=")" << kMarksTop << R"(" width=")"
            << m.passRight - m.passLeft << R"(" height=")" << kMarksHeight << R"(" fill=")" << kBandColour
            << R"("/>)" << '\n';
    }
    // Time ticks, from where the rows start over the time they stand for.
    const double fs = scene.picture.sampleRate;
    int64_t shown = 0;
    for (const auto& row : rows) shown += row.duration;
    const double span = fs > 0 ? static_cast<double>(shown) / fs : 0;
    if (span > 0) {
        const double timeStep = NiceStep(span, 5), offset = scene.picture.timeOffset;
        for (double t = std::ceil(offset / timeStep) * timeStep; t <= offset + span + timeStep * 1e-9; t += timeStep) {
            const double ty = kWaterfallTop + (t - offset) / span * kWaterfallHeight;
            svg << R"(<line x1=")" << kLeft - 5 << R"(" y1=")" << ty << R"(" x2=")" << kLeft << R"(" y2=")" << ty
                << R"(" stroke="#333"/>)" << R"(<text class="ttick" x=")" << kLeft - 8 << R"(" y=")" << ty + 4
                << R"(" text-anchor="end">)" << Number(t) << "</text>\n";
        }
    }
    svg << R"(<text transform="translate(22,)" << kWaterfallTop + kWaterfallHeight / 2
        << R"svg() rotate(-90)" text-anchor="middle">time (s)</text>)svg" << '\n';
}

// The colour scale beside the waterfall, from `low` to `high` dBFS.
void DrawColourScale(Scene& scene, double low, double high) {
    std::ostringstream& svg = scene.svg;
    const double barLeft = kLeft + kPlotWidth + 16, barWidth = 14;
    svg << R"(<defs><linearGradient id="scale" x1="0" y1="1" x2="0" y2="0">)";
    for (int s = 0; s <= 16; ++s)
        svg << R"(<stop offset=")" << s / 16.0 << R"(" stop-color=")" << HexColour(ScaleColour(s / 16.0)) << R"("/>)";
    svg << "</linearGradient></defs>\n"
        << R"(<rect class="colour-scale" x=")" << barLeft << R"(" y=")" << kWaterfallTop << R"(" width=")" << barWidth
        << R"(" height=")" << kWaterfallHeight << R"svg(" fill="url(#scale)" stroke="#333"/>)svg" << '\n';
    // The limits themselves, and round steps between them.
    const double dbStep = NiceStep(high - low, 5);
    std::vector<double> ticks = {low};
    for (double db = std::ceil(low / dbStep) * dbStep; db < high - 1e-9; db += dbStep) {
        if (db - low > dbStep / 3 && high - db > dbStep / 3) ticks.push_back(db);
    }
    ticks.push_back(high);
    for (const double db : ticks) {
        const double ty = kWaterfallTop + (high - db) / (high - low) * kWaterfallHeight;
        svg << R"(<line x1=")" << barLeft + barWidth << R"(" y1=")" << ty << R"(" x2=")" << barLeft + barWidth + 4
            << R"(" y2=")" << ty << R"(" stroke="#333"/>)" << R"(<text class="scale-tick" x=")" << barLeft + barWidth + 7
            << R"(" y=")" << ty + 4 << R"(" font-size="11">)" << Number(db) << "</text>\n";
    }
    svg << R"(<text x=")" << barLeft << R"(" y=")" << kWaterfallTop - 8 << R"(" font-size="11">dBFS</text>)" << '\n';
}

}  // namespace

std::pair<double, double> WaterfallRange(const std::vector<SpectrumAccumulator::Row>& rows,
                                         std::optional<std::pair<double, double>> given) {
    if (given) return *given;
    std::vector<float> values;
    for (const auto& row : rows)
        for (float power : row.power) values.push_back(static_cast<float>(PowerToDb(power)));
    if (values.empty()) return {-100, 0};
    const auto percentile = [&](double fraction) {
        auto at = values.begin() + static_cast<std::ptrdiff_t>(fraction * static_cast<double>(values.size() - 1));
        std::nth_element(values.begin(), at, values.end());
        return static_cast<double>(*at);
    };
    // The floor matters most (what comes and goes near it); a lone extreme
    // (a spur, a decimated capture's empty edges) must not set the range.
    const double low = std::floor((percentile(0.10) - 5.0) / 5.0) * 5.0;
    const double high = std::ceil((percentile(0.999) + 3.0) / 5.0) * 5.0;
    return {low, std::clamp(high, low + 20.0, low + 100.0)};
}

std::string RenderSpectrumSvg(const SpectrumAccumulator& spectrum, const SpectrumPicture& picture) {
    Scene scene{spectrum, picture, AxisOf(spectrum, picture), spectrum.MeanDb(), spectrum.MaxDb()};
    scene.top = std::ceil(std::max(*std::max_element(scene.peak.begin(), scene.peak.end()), -150.0) / 10.0) * 10.0 + 10.0;
    const double lowest = *std::min_element(scene.mean.begin(), scene.mean.end());
    scene.bottom = std::max(std::floor(lowest / 10.0) * 10.0, scene.top - 160.0);
    if (scene.bottom >= scene.top - 10) scene.bottom = scene.top - 40;
    scene.marks = ChannelMarks(picture, scene.axis);
    PlaceLabels(scene.marks);

    std::ostringstream& svg = scene.svg;
    svg.precision(2);
    svg << std::fixed;
    svg << R"(<?xml version="1.0" encoding="UTF-8"?>)" << '\n'
        << R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width=")" << kWidth << R"(" height=")" << kHeight
        << R"(" viewBox="0 0 )" << kWidth << ' ' << kHeight << R"(" font-family="sans-serif" font-size="12">)" << '\n'
        << R"(<rect width="100%" height="100%" fill="white"/>)" << '\n';
    DrawHeader(scene);
    svg << R"(<rect class="plot" x=")" << kLeft << R"(" y=")" << kTop << R"(" width=")" << kPlotWidth
        << R"(" height=")" << kPlotHeight << R"(" fill="#fafafa" stroke="#333"/>)" << '\n';
    DrawChannels(scene);
    DrawDetections(scene);
    DrawGrid(scene);
    DrawTraces(scene);
    const auto [low, high] = WaterfallRange(spectrum.Rows(), picture.dbRange);
    DrawWaterfall(scene, low, high);
    DrawColourScale(scene, low, high);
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
        picture.channels.push_back({engine::HertzValue(plan.signals[k].frequency), plan.signals[k].decimation,
                                    std::filesystem::path(labels[k]).filename().string(),
                                    plan.signals[k].rate.numerator > 0 ? engine::RateInHertz(plan.signals[k].rate) : 0.0});
    }
    return picture;
}

std::string RenderSpectrumCsv(const SpectrumAccumulator& spectrum, const SpectrumPicture& picture) {
    const Axis axis = AxisOf(spectrum, picture);
    const std::vector<double> mean = spectrum.MeanDb(), peak = spectrum.MaxDb();
    const double width = picture.sampleRate / spectrum.bandPoints();
    std::string out = "frequency_hz,mean_dbfs,max_dbfs\n";
    char line[96];
    for (size_t p = 0; p < mean.size(); ++p) {
        std::snprintf(line, sizeof line, "%.3f,%.3f,%.3f\n", axis.low + (static_cast<double>(p) + 0.5) * width, mean[p],
                      peak[p]);
        out += line;
    }
    return out;
}

}  // namespace tessaleon::files
