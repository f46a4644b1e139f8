// Finding the occupied bands of a capture from its survey spectra: a local
// noise floor, points that stand a threshold above it, and each band measured
// from the power it holds above the floor.
#pragma once

#include <cstddef>
#include <vector>

namespace tessaleon::files {

struct DetectionSettings {
    // A band needs a point this far above the floor; its other points need
    // half of it, so that a dip inside a band does not cut it in two.
    double thresholdDb = 6.0;
};

// Positions are in points of the spectrum: point p spans [p, p + 1).
struct DetectedBand {
    double centre = 0;        // the centroid of the power above the floor
    double width = 0;         // the span holding 99 % of that power
    double meanPower = 0;     // power above the floor, relative to full scale, averaged over all segments
    double peakPower = 0;     // the same in the segment where it is strongest
    double snrDb = 0;         // mean density above the floor in the band, against the floor
    size_t firstSegment = 0;  // the first and last segments in which it is present
    size_t lastSegment = 0;
    double duty = 0;          // the fraction of the segments in which it is present
};

// The noise floor under `power` (linear), point by point: the median of the
// points around each one over a sliding window, leaving out those that stand
// well above a coarse lower percentile over a wider window, so that a band
// wider than the local window does not lift the floor under itself.
std::vector<double> LocalNoiseFloor(const std::vector<double>& power);

// Gathers the spectra of a survey's segments (each `points` linear powers)
// and finds the bands in them: in the mean for what is always there, in the
// max hold for what comes and goes; the segments tell when each band is on.
class BandDetector {
public:
    explicit BandDetector(int points) : points_(points) {}

    void AddSegment(const float* powers);
    size_t segments() const { return count_; }

    // The bands, from the lowest frequency up.
    std::vector<DetectedBand> Detect(const DetectionSettings& settings) const;

private:
    int points_;
    size_t count_ = 0;
    std::vector<float> segments_;  // count_ rows of points_
};

}  // namespace tessaleon::files
