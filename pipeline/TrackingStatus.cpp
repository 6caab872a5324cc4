/*
 * Turns floating-point model outputs into an integer state code, a status byte and a quality
 * figure. The functions keep no state between calls. The status and the qualification test both
 * branch on codes 3 and 4, and position tracking decides how 4 counts in each.
 */
#include "pipeline/TrackingStatus.h"

#include <algorithm>
#include <cmath>

int truncatedCode(double value)
{
    // The range test is negated so that NaN, which fails both comparisons, is rejected too;
    // casting such a value to int would be undefined.
    if (!(value > -2147483648.0 && value < 2147483648.0))
        return -1;
    return static_cast<int>(value);
}

std::uint8_t fusionCoreTrackingStatus(int code, bool positionTracking)
{
    if (code == 3)
        return 2;
    if (code == 4 && !positionTracking)
        return 1;
    return 3;
}

bool fusionCoreQualityApplies(int code, bool positionTracking)
{
    return positionTracking ? code == 3 : (code == 3 || code == 4);
}

std::uint8_t qualityScore(double count, double divisor, const double values[3], const double thresholds[3],
                          const double offsets[3], const double positionValues[3],
                          const double positionThresholds[3], const double positionOffsets[3])
{
    // A NaN would otherwise vanish inside max() and read as a perfect score.
    auto score = [](double value, double threshold, double offset) {
        // With threshold 2 and offset 1, a value of 2 is 1 over and scores 0.5; from 3 upwards it
        // scores 0.
        return std::max(0.0, threshold - std::max(0.0, value - offset)) / threshold;
    };
    if (std::isnan(count))
        return 0;
    for (int i = 0; i < 3; ++i)
        if (std::isnan(values[i]))
            return 0;
    // The first two scores are averaged but the third multiplies, so a zero there alone brings q
    // to 0.
    const double attitude =
        (score(values[0], thresholds[0], offsets[0]) + score(values[1], thresholds[1], offsets[1])) * 0.5
        * score(values[2], thresholds[2], offsets[2]);
    double position = 1.0;
    if (positionValues && positionThresholds && positionOffsets) {
        double sum = 0.0;
        for (int i = 0; i < 3; ++i) {
            if (std::isnan(positionValues[i]))
                return 0;
            sum += score(positionValues[i], positionThresholds[i], positionOffsets[i]);
        }
        position = sum / 3.0;
    }
    const double f = std::min(1.0, count / divisor);
    const double q = attitude * position * f * 100.0;
    if (std::isnan(q))
        return 0;
    const auto quality = static_cast<std::uint8_t>(std::clamp(q, 0.0, 100.0));
    return quality == 0 ? 1 : quality; // 0 is kept for "does not qualify"
}
