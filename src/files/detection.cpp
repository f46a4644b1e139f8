#include "detection.h"

#include <algorithm>
#include <cmath>

namespace tessaleon::files {

namespace {

double Quantile(std::vector<double>& values, double q) {
    const auto k = static_cast<std::ptrdiff_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    std::nth_element(values.begin(), values.begin() + k, values.end());
    return values[static_cast<size_t>(k)];
}

// The window of `width` points around p, moved inside [0, n).
void Window(int p, int width, int n, int& lo, int& hi) {
    width = std::min(width, n);
    lo = std::clamp(p - width / 2, 0, n - width);
    hi = lo + width;
}

// The runs of true in `mask`, as [first, end) pairs.
std::vector<std::pair<int, int>> Runs(const std::vector<bool>& mask) {
    const int n = static_cast<int>(mask.size());
    std::vector<std::pair<int, int>> runs;
    for (int p = 0; p < n;) {
        if (!mask[p]) {
            ++p;
            continue;
        }
        int end = p;
        while (end < n && mask[end]) ++end;
        runs.emplace_back(p, end);
        p = end;
    }
    return runs;
}

// The spread of `values` about their median, as a fraction of it (from the
// median absolute deviation, so robust to what little signal is left).
double RelativeSpread(std::vector<double> values, double* median = nullptr) {
    if (values.empty()) return 0.0;
    const double middle = Quantile(values, 0.5);
    for (double& value : values) value = std::fabs(value - middle);
    if (median != nullptr) *median = middle;
    return middle > 0.0 ? 1.4826 * Quantile(values, 0.5) / middle : 0.0;
}

// Points standing above what `floor` lets noise reach (twice it, or five
// spreads of the noise where few segments were averaged), with two
// neighbours on each side: a band's skirts do not belong to the noise either.
std::vector<bool> AboveFloor(const std::vector<double>& power, const std::vector<double>& floor) {
    const int n = static_cast<int>(power.size());
    std::vector<double> ratios(power.size());
    for (int p = 0; p < n; ++p) ratios[p] = floor[p] > 0.0 ? power[p] / floor[p] : 0.0;
    double median = 1.0;
    const double spread = RelativeSpread(ratios, &median);
    const double limit = median * (1.0 + std::max(1.0, 5.0 * spread));
    std::vector<bool> marked(power.size(), false);
    for (int p = 0; p < n; ++p) {
        if (ratios[p] <= limit) continue;
        for (int q = std::max(0, p - 2); q <= std::min(n - 1, p + 2); ++q) marked[q] = true;
    }
    return marked;
}

// The median of the unmarked points near each unmarked point, the window
// widened until a quarter of it is unmarked; under a marked run, the line
// (in dB) between the floors on either side of it. `fallback` where
// nothing is unmarked.
std::vector<double> UnmarkedMedian(const std::vector<double>& power, const std::vector<bool>& marked,
                                   const std::vector<double>& fallback) {
    const int n = static_cast<int>(power.size()), local = std::max(8, n / 32);
    if (std::find(marked.begin(), marked.end(), false) == marked.end()) return fallback;
    std::vector<double> floor(power.size()), values;
    for (int p = 0; p < n; ++p) {
        if (marked[p]) continue;
        for (int width = local;; width *= 2) {
            int lo = 0, hi = 0;
            Window(p, width, n, lo, hi);
            values.clear();
            for (int q = lo; q < hi; ++q)
                if (!marked[q]) values.push_back(power[q]);
            if (4 * static_cast<int>(values.size()) >= hi - lo || hi - lo >= n) {
                floor[p] = Quantile(values, 0.5);
                break;
            }
        }
    }
    for (const auto& [p, end] : Runs(marked)) {
        const double left = p > 0 ? std::log(floor[p - 1]) : std::log(floor[end]);
        const double right = end < n ? std::log(floor[end]) : left;
        for (int q = p; q < end; ++q)
            floor[q] = std::exp(left + (right - left) * (q - p + 1) / static_cast<double>(end - p + 1));
    }
    return floor;
}

// How far above its median noise of relative spread `spread` reaches at z
// standard deviations: an average of k = 1 / spread^2 squared Gaussian
// values, whose cube root is nearly normal (Wilson and Hilferty).
double NoiseReach(double spread, double z) {
    if (spread <= 0.0) return 1.0;
    const double k = 1.0 / (spread * spread), middle = 1.0 - 1.0 / (9.0 * k);
    return std::pow((middle + z / (3.0 * std::sqrt(k))) / middle, 3.0);
}

// Points of a band: above `low` times the floor, in a run that reaches
// `high` times it somewhere.
void MarkBands(const std::vector<double>& power, const std::vector<double>& floor, double high, double low,
               std::vector<bool>& mask) {
    const int n = static_cast<int>(power.size());
    for (int p = 0; p < n;) {
        if (power[p] <= low * floor[p]) {
            ++p;
            continue;
        }
        int end = p;
        bool strong = false;
        for (; end < n && power[end] > low * floor[end]; ++end) strong = strong || power[end] > high * floor[end];
        if (strong)
            for (int q = p; q < end; ++q) mask[q] = true;
        p = end;
    }
}

// The spread of the noise about its floor, signals left out.
double NoiseSpread(const std::vector<double>& power, const std::vector<double>& floor) {
    std::vector<double> ratios;
    for (size_t p = 0; p < power.size(); ++p)
        if (floor[p] > 0 && power[p] < 2.0 * floor[p]) ratios.push_back(power[p] / floor[p]);
    return RelativeSpread(std::move(ratios));
}

}  // namespace

std::vector<double> LocalNoiseFloor(const std::vector<double>& power) {
    const int n = static_cast<int>(power.size());
    if (n == 0) return {};
    // The median over a sixteenth of the band stays on the noise beside
    // narrow bands and follows a steep slope. Under a wider band it is
    // lifted, but the noise beside it lies lower on both sides, within half
    // the band; the falling edge of a receiver's band is lower on one side
    // only and is followed. It only tells which points to leave out.
    std::vector<double> local(power.size()), values;
    for (int p = 0; p < n; ++p) {
        int lo = 0, hi = 0;
        Window(p, std::max(16, n / 16), n, lo, hi);
        values.assign(power.begin() + lo, power.begin() + hi);
        local[p] = Quantile(values, 0.5);
    }
    const int reach = std::max(8, n / 2);
    std::vector<double> coarse(power.size());
    for (int p = 0; p < n; ++p) {
        const double left = *std::min_element(local.begin() + std::max(0, p - reach), local.begin() + p + 1);
        const double right = *std::min_element(local.begin() + p, local.begin() + std::min(n, p + reach + 1));
        coarse[p] = std::min(local[p], std::max(left, right));
    }
    const std::vector<double> first = UnmarkedMedian(power, AboveFloor(power, coarse), coarse);
    // Once more against the better floor, which leaves out fewer noise points.
    return UnmarkedMedian(power, AboveFloor(power, first), first);
}

void BandDetector::AddSegment(const float* powers) {
    segments_.insert(segments_.end(), powers, powers + points_);
    ++count_;
}

std::vector<DetectedBand> BandDetector::Detect(const DetectionSettings& settings) const {
    const int n = points_;
    const size_t count = count_;
    if (count == 0 || n <= 0) return {};
    std::vector<double> mean(n, 0.0), peak(n, 0.0);
    for (size_t s = 0; s < count; ++s) {
        const float* row = &segments_[s * n];
        for (int p = 0; p < n; ++p) {
            mean[p] += row[p];
            peak[p] = std::max(peak[p], static_cast<double>(row[p]));
        }
    }
    for (double& value : mean) value /= static_cast<double>(count);
    const std::vector<double> floor = LocalNoiseFloor(mean), peakFloor = LocalNoiseFloor(peak);

    // The threshold, or further where few segments were averaged, so far
    // that pure noise crosses it in one point of 10^8.
    const double threshold = std::pow(10.0, settings.thresholdDb / 10.0);
    const double half = std::pow(10.0, settings.thresholdDb / 20.0);
    std::vector<bool> mask(n, false);
    for (const auto& [power, under] : {std::pair{&mean, &floor}, std::pair{&peak, &peakFloor}}) {
        const double spread = NoiseSpread(*power, *under);
        MarkBands(*power, *under, std::max(threshold, NoiseReach(spread, 5.6)), std::max(half, NoiseReach(spread, 3.0)),
                  mask);
    }
    // Gaps of one or two points inside a band join it.
    const std::vector<std::pair<int, int>> found = Runs(mask);
    for (size_t r = 1; r < found.size(); ++r)
        if (found[r].first - found[r - 1].second <= 2)
            std::fill(mask.begin() + found[r - 1].second, mask.begin() + found[r].first, true);
    const std::vector<std::pair<int, int>> runs = Runs(mask);

    // The spread of a single segment's noise points about the floor.
    std::vector<double> ratios;
    const size_t stride = std::max<size_t>(1, count / 64);
    for (size_t s = 0; s < count; s += stride) {
        for (int p = 0; p < n; ++p)
            if (!mask[p] && floor[p] > 0) ratios.push_back(segments_[s * n + p] / floor[p]);
    }
    const double segmentSpread = RelativeSpread(ratios);

    std::vector<DetectedBand> bands;
    std::vector<double> excess(count), on, strong;
    for (size_t b = 0; b < runs.size(); ++b) {
        const auto [first, end] = runs[b];
        // The band's skirts below the threshold hold power too: measure over
        // a quarter of its width beside it, at most halfway to its neighbours.
        const int guard = std::max(2, (end - first) / 4);
        const int lo = std::max({0, first - guard, b > 0 ? (runs[b - 1].second + first + 1) / 2 : 0});
        const int hi = std::min({n, end + guard, b + 1 < runs.size() ? (end + runs[b + 1].first) / 2 : n});
        double noise = 0.0, noiseSquares = 0.0;
        for (int p = lo; p < hi; ++p) {
            noise += floor[p];
            noiseSquares += floor[p] * floor[p];
        }
        double strongest = 0.0, total = 0.0;
        for (size_t s = 0; s < count; ++s) {
            double sum = 0.0;
            for (int p = lo; p < hi; ++p) sum += segments_[s * n + p];
            excess[s] = sum - noise;
            strongest = std::max(strongest, excess[s]);
            total += excess[s];
        }
        // On where it stands clearly above the noise, at half the threshold,
        // and holds half of what it holds when on (the median of those
        // segments), so that a segment a burst only touches does not count.
        const double clear = std::max((half - 1.0) * noise, 4.0 * segmentSpread * std::sqrt(noiseSquares));
        strong.clear();
        for (size_t s = 0; s < count; ++s)
            if (excess[s] > clear) strong.push_back(excess[s]);
        const double bar = strong.empty() ? HUGE_VAL : std::max(clear, 0.5 * Quantile(strong, 0.5));
        size_t present = 0, firstOn = count, lastOn = 0;
        on.assign(hi - lo, 0.0);
        for (size_t s = 0; s < count; ++s) {
            if (excess[s] < bar) continue;
            ++present;
            firstOn = std::min(firstOn, s);
            lastOn = s;
            for (int p = lo; p < hi; ++p) on[p - lo] += segments_[s * n + p];
        }
        if (present == 0) {  // too weak for single segments: the mean is all there is
            present = count;
            firstOn = 0;
            lastOn = count - 1;
            for (int p = lo; p < hi; ++p) on[p - lo] = mean[p] * static_cast<double>(count);
        }
        double power = 0.0, moment = 0.0;
        for (int p = lo; p < hi; ++p) {
            on[p - lo] = on[p - lo] / static_cast<double>(present) - floor[p];
            power += on[p - lo];
            moment += on[p - lo] * (p + 0.5);
        }
        if (power <= 0.0) continue;
        // The edges of the central 99 %, the power spread evenly over each point.
        const auto edge = [&](bool upward) {
            const double target = 0.005 * power;
            double sum = 0.0;
            for (int k = 0; k < hi - lo; ++k) {
                const int p = upward ? lo + k : hi - 1 - k;
                const double here = on[p - lo];
                if (sum + here >= target && here > 0.0) {
                    const double into = (target - sum) / here;
                    return upward ? p + into : p + 1 - into;
                }
                sum += here;
            }
            return upward ? static_cast<double>(lo) : static_cast<double>(hi);
        };
        const double lower = edge(true), upper = edge(false);
        double inside = 0.0, inBandNoise = 0.0;
        for (int p = first; p < end; ++p) {
            inside += on[p - lo];
            inBandNoise += floor[p];
        }
        DetectedBand band;
        band.centre = moment / power;
        band.width = std::max(upper - lower, 0.0);
        band.meanPower = std::max(total / static_cast<double>(count), 0.0);
        band.peakPower = strongest;
        band.snrDb = 10.0 * std::log10(std::max(inside, 1e-30) / std::max(inBandNoise, 1e-30));
        band.firstSegment = firstOn;
        band.lastSegment = lastOn;
        band.duty = static_cast<double>(present) / static_cast<double>(count);
        bands.push_back(band);
    }
    return bands;
}

}  // namespace tessaleon::files
