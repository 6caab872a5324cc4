#pragma once
// Magnetic declination from a spherical-harmonic main-field model: the
// geodetic position is taken to spherical coordinates on the WGS 84
// ellipsoid, the field is synthesised from the coefficients moved to the
// requested date, rotated to the local geodetic frame, and D = atan2(Y, X).
//
// Stateless: the coefficient file is read, the model built and dropped on
// every call, so any thread may call at any time.
#include <string>

namespace geomag {

struct MagneticModel;

// Read from the working directory by magneticDeclination.
inline const std::string coefficientFileName = "WMM.COF";

// Declination in degrees, positive east of true north, at a geodetic position
// heightKm above the ellipsoid, for the model's coefficients as they are.
double declination(const MagneticModel& model, double latitudeDeg, double longitudeDeg,
                   double heightKm);

// Reads coefficientFileName past a UTF-8 byte-order mark (the SHDF form
// when its first line starts with '%', otherwise the COF form), moves it to
// decimalYear (any date; no check against the model's validity) and returns
// the declination in degrees. A missing, unreadable or UTF-16 file prints its
// message and gives 0.0.
double magneticDeclination(double latitudeDeg, double longitudeDeg, double decimalYear,
                           double heightKm);

} // namespace geomag
