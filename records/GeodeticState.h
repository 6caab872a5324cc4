#pragma once
// Shared GPS origin, last fix and magnetometer state through which GPS fixes
// and the magnetic heading reach the estimator.
//
// Writers: the IMU thread (setFix, setMagnetic) and the thread that changes the
// mode or starts/stops streaming (reset). Readers: the visual-inertial image
// thread (localPosition, magneticHeading) and the IMU thread (toLatLon).
// Every operation holds stateMutex for its whole duration and takes no other lock.
#include <mutex>

class GeodeticState {
public:
    static constexpr double degToRad = 0.017453292519944444;
    static constexpr double radToDeg = 57.29577951307855;
    // The heading is measured from north, the estimator's yaw from its x axis (east).
    static constexpr double headingOffset = 1.570796326795;

    explicit GeodeticState(double earthRadiusM = 6378137.0);

    void reset();

    // Degrees; accuracy in metres, already scaled. The first fix after a reset
    // becomes the origin (an exact (0, 0) fix does not).
    void setFix(double latitudeDeg, double longitudeDeg, double accuracyM);

    // Magnetometer vector of the sample that came with the fix, the estimator's
    // attitude matrix (row by row) at that sample, and the declination in degrees.
    void setMagnetic(const float magnetic[3], const float attitude[9], double declinationDeg);

    // The newest fix as (east, north, 0) metres about the origin with deviations
    // (accuracy, accuracy, 1e9); each stored fix is delivered once. False with the
    // outputs untouched when no new fix is waiting.
    bool localPosition(double position[3], double deviation[3]);

    // The estimator's output position, metres about the origin in its output
    // frame (x east, y south, z down: D times the frame a GPS correction
    // aligns east and north), to latitude and longitude in degrees; the third
    // value is passed through.
    void toLatLon(const float position[3], double geodetic[3]);

    // Tilt-compensated magnetic heading in radians, declination applied; 0 when the
    // magnetic vector is implausibly long (norm above 0.65) or not a number.
    double magneticHeading();

private:
    std::mutex stateMutex; // guards every field below
    bool newFix = false;
    const double radiusM;
    double originLatDeg = 0.0;
    double originLonDeg = 0.0;
    double fixLatDeg = 0.0;
    double fixLonDeg = 0.0;
    double accuracyM = 0.0;
    double declinationDeg = 0.0;
    double magnetic[3] = {};
    double attitude[9] = {};
};

// Heading in radians of a magnetometer vector (x, y, z) seen from a body rolled by
// roll and pitched by pitch (radians).
double tiltCompensatedHeading(double x, double y, double z, double roll, double pitch);
