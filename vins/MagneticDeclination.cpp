#include "vins/MagneticDeclination.h"

#include "console/Console.h"
#include "platform/TextEncoding.h"
#include "vins/MagneticModel.h"

#include <cmath>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace geomag {

namespace {

// WGS 84; the eccentricity follows from the flattening.
constexpr double semiMajorAxisKm = 6378.137;
constexpr double flattening = 1.0 / 298.257223563;
constexpr double eccentricitySquared = flattening * (2.0 - flattening);
// Geomagnetic reference radius
constexpr double referenceRadiusKm = 6371.2;

// Below this cosine of the spherical latitude the position is a geographic
// pole, where Y' needs its limit instead of a division by the cosine.
constexpr double poleCosine = 1e-10;

constexpr double degToRad = std::numbers::pi / 180.0;

void printLine(const std::string& text)
{
    writeConsoleText(text);
}

// Schmidt semi-normalised associated Legendre functions P[n,m](sin phi) and
// their derivatives by the spherical latitude phi, for every n <= nMax, from
// the recursions in degree of the normalised functions (stable at any degree
// a model file may have; the sectoral terms vanish smoothly towards the poles).
void legendre(int nMax, double sinPhi, double cosPhi, std::vector<double>& p, std::vector<double>& dp)
{
    const std::size_t size = static_cast<std::size_t>(MagneticModel::index(nMax, nMax) + 1);
    p.assign(size, 0.0);
    dp.assign(size, 0.0);
    p[0] = 1.0;
    for (int m = 0; m <= nMax; ++m) {
        const int mm = MagneticModel::index(m, m);
        if (m > 0) {
            const int prev = MagneticModel::index(m - 1, m - 1);
            const double k = m == 1 ? 1.0 : std::sqrt((2.0 * m - 1.0) / (2.0 * m));
            p[mm] = k * cosPhi * p[prev];
            dp[mm] = k * (cosPhi * dp[prev] - sinPhi * p[prev]);
        }
        for (int n = m + 1; n <= nMax; ++n) {
            const int i = MagneticModel::index(n, m);
            const int i1 = MagneticModel::index(n - 1, m);
            const double norm = std::sqrt(static_cast<double>(n * n - m * m));
            double value = (2.0 * n - 1.0) * sinPhi * p[i1];
            double slope = (2.0 * n - 1.0) * (cosPhi * p[i1] + sinPhi * dp[i1]);
            if (n >= m + 2) {
                const int i2 = MagneticModel::index(n - 2, m);
                const double k = std::sqrt(static_cast<double>((n - 1) * (n - 1) - m * m));
                value -= k * p[i2];
                slope -= k * dp[i2];
            }
            p[i] = value / norm;
            dp[i] = slope / norm;
        }
    }
}

} // namespace

double declination(const MagneticModel& model, double latitudeDeg, double longitudeDeg,
                   double heightKm)
{
    // Geodetic to spherical coordinates on the ellipsoid.
    const double phi = latitudeDeg * degToRad;
    const double lambda = longitudeDeg * degToRad;
    const double sinPhi = std::sin(phi);
    const double cosPhi = std::cos(phi);
    const double rc = semiMajorAxisKm / std::sqrt(1.0 - eccentricitySquared * sinPhi * sinPhi);
    const double p = (rc + heightKm) * cosPhi;
    const double z = (rc * (1.0 - eccentricitySquared) + heightKm) * sinPhi;
    const double r = std::hypot(p, z);
    const double sinPhiS = z / r;
    const double cosPhiS = p / r;
    const double phiS = std::asin(sinPhiS);

    std::vector<double> pnm, dpnm;
    legendre(model.nMax, sinPhiS, cosPhiS, pnm, dpnm);

    const bool atPole = cosPhiS <= poleCosine;
    double xs = 0.0, ys = 0.0, zs = 0.0;
    double scale = (referenceRadiusKm / r) * (referenceRadiusKm / r);
    for (int n = 1; n <= model.nMax; ++n) {
        scale *= referenceRadiusKm / r; // (a/r)^(n+2)
        double sumX = 0.0, sumY = 0.0, sumZ = 0.0;
        for (int m = 0; m <= n; ++m) {
            const int i = MagneticModel::index(n, m);
            const double cosM = std::cos(m * lambda);
            const double sinM = std::sin(m * lambda);
            const double gh = model.g[i] * cosM + model.h[i] * sinM;
            sumX += gh * dpnm[i];
            sumZ += gh * pnm[i];
            if (!atPole)
                sumY += m * (model.g[i] * sinM - model.h[i] * cosM) * pnm[i];
        }
        if (atPole) {
            // Only order 1 survives: P[n,1] / cos phi tends to sqrt(n(n+1)/2),
            // with the sign (-1)^(n+1) at the south pole.
            const int i = MagneticModel::index(n, 1);
            const double limit = std::sqrt(n * (n + 1) / 2.0) * ((sinPhiS > 0.0 || n % 2 == 1) ? 1.0 : -1.0);
            sumY = (model.g[i] * std::sin(lambda) - model.h[i] * std::cos(lambda)) * limit;
        }
        xs -= scale * sumX;
        ys += scale * sumY;
        zs -= (n + 1) * scale * sumZ;
    }
    if (!atPole)
        ys /= cosPhiS;

    // Rotation from the spherical to the geodetic frame; Y is common to both.
    const double psi = phiS - phi;
    const double x = xs * std::cos(psi) - zs * std::sin(psi);
    return std::atan2(ys, x) / degToRad;
}

double magneticDeclination(double latitudeDeg, double longitudeDeg, double decimalYear,
                           double heightKm)
{
    std::ifstream in(coefficientFileName, std::ios::binary);
    if (!in) {
        printLine("Filter: 'WMM.COF' file not found - true mag heading not available.\n");
        return 0.0;
    }
    if (platform::skipByteOrderMark(in) == platform::TextStart::utf16) {
        printLine(std::string("Filter: 'WMM.COF': ") + platform::utf16Reason + " - true mag heading not available.\n");
        return 0.0;
    }
    const bool shdf = in.peek() == '%';
    std::optional<MagneticModel> model = shdf ? readShdfModel(in) : readCofModel(in);
    if (!model) {
        printLine("Filter: 'WMM.COF' unreadable - true mag heading not available.\n");
        return 0.0;
    }
    return declination(modelAtDate(*model, decimalYear), latitudeDeg, longitudeDeg, heightKm);
}

} // namespace geomag
