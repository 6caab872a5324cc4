/*
 * Turns GPS fixes into metres about an origin, estimator positions back into degrees, and
 * magnetometer samples into a heading. setFix and setMagnetic store the samples; localPosition
 * consumes the waiting fix, while toLatLon and magneticHeading only read. Both position
 * conversions rest on the same origin, so a reset between them changes what their numbers refer
 * to.
 */
#include "records/GeodeticState.h"

#include <algorithm>
#include <cmath>

GeodeticState::GeodeticState(double earthRadiusM) : radiusM(earthRadiusM) {}

void GeodeticState::reset()
{
    std::lock_guard lock(stateMutex);
    newFix = false;
    originLatDeg = originLonDeg = 0.0;
    fixLatDeg = fixLonDeg = 0.0;
    accuracyM = 0.0;
    declinationDeg = 0.0;
    std::fill(std::begin(magnetic), std::end(magnetic), 0.0);
    std::fill(std::begin(attitude), std::end(attitude), 0.0);
}

void GeodeticState::setFix(double latitudeDeg, double longitudeDeg, double accuracy)
{
    std::lock_guard lock(stateMutex);
    // (0, 0) doubles as "no origin yet"; a real fix there is not worth a flag.
    if (originLatDeg == 0.0 && originLonDeg == 0.0) {
        originLatDeg = latitudeDeg;
        originLonDeg = longitudeDeg;
    }
    fixLatDeg = latitudeDeg;
    fixLonDeg = longitudeDeg;
    accuracyM = accuracy;
    newFix = true;
}

void GeodeticState::setMagnetic(const float mag[3], const float att[9], double declination)
{
    std::lock_guard lock(stateMutex);
    for (int i = 0; i < 3; ++i)
        magnetic[i] = mag[i];
    for (int i = 0; i < 9; ++i)
        attitude[i] = att[i];
    declinationDeg = declination;
}

bool GeodeticState::localPosition(double position[3], double deviation[3])
{
    std::lock_guard lock(stateMutex);
    if (!newFix)
        return false;
    const double phi = fixLatDeg * degToRad;
    const double phi0 = originLatDeg * degToRad;
    const double dLambda = (fixLonDeg - originLonDeg) * degToRad;
    position[0] = radiusM * std::cos(phi) * std::sin(dLambda);
    // Orthographic projection onto the plane touching the sphere at the origin. With equal
    // longitudes this is radius * sin(phi - phi0): 0.001 degrees further north gives about 111.3
    // m.
    position[1] = radiusM * (std::cos(phi0) * std::sin(phi) - std::sin(phi0) * std::cos(phi) * std::cos(dLambda));
    position[2] = 0.0;
    deviation[0] = accuracyM;
    deviation[1] = accuracyM;
    deviation[2] = 1e9; // height unconstrained
    newFix = false;
    return true;
}

void GeodeticState::toLatLon(const float position[3], double geodetic[3])
{
    std::lock_guard lock(stateMutex);
    // The output's y points south: read as north it would mirror the
    // latitude about the origin.
    const double east = position[0];
    const double north = -position[1];
    const double phi0 = originLatDeg * degToRad;
    // Small-distance inverse: 111.3 m north adds about 0.001 degrees. Meridians draw together by
    // cos(phi0), hence the extra divisor for east.
    geodetic[0] = originLatDeg + (north / radiusM) * radToDeg;
    geodetic[1] = originLonDeg + (east / (radiusM * std::cos(phi0))) * radToDeg;
    geodetic[2] = position[2];
}

double GeodeticState::magneticHeading()
{
    std::lock_guard lock(stateMutex);
    const double norm = std::sqrt(magnetic[0] * magnetic[0] + magnetic[1] * magnetic[1] + magnetic[2] * magnetic[2]);
    // Negated so that a NaN norm, which fails the comparison, is turned away too.
    if (!(norm <= 0.65))
        return 0.0;
    const double roll = std::atan2(attitude[7], attitude[8]);
    // Rounding can push the element slightly past 1, where asin would return NaN.
    const double pitch = -std::asin(std::clamp(attitude[6], -1.0, 1.0));
    return tiltCompensatedHeading(magnetic[0], magnetic[1], magnetic[2], roll, pitch) + declinationDeg * degToRad
        - headingOffset;
}

double tiltCompensatedHeading(double x, double y, double z, double roll, double pitch)
{
    // For a level body this reduces to atan2(-y, x): (1, 0) gives 0 and (0, -1) gives pi/2.
    return std::atan2(z * std::sin(roll) - y * std::cos(roll),
                      x * std::cos(pitch) + y * std::sin(roll) * std::sin(pitch) + z * std::cos(roll) * std::sin(pitch));
}
