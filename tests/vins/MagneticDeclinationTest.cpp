// Declination from "WMM.COF": the published test values of the 2010 model, an
// independent synthesis as oracle for every date, height and latitude, the
// SHDF form, and malformed coefficient files.
#include "support/TempWorkDir.h"
#include "support/TextFiles.h"
#include "vins/MagneticDeclination.h"
#include "vins/MagneticModel.h"
#include "vins/libvins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double degToRad = std::numbers::pi / 180.0;
// Compared whole with the captured standard output, so the wording and the trailing newline of
// both messages are part of what is tested.
const std::string notFoundMessage = "Filter: 'WMM.COF' file not found - true mag heading not available.\n";
const std::string unreadableMessage = "Filter: 'WMM.COF' unreadable - true mag heading not available.\n";

// Binary mode keeps the bytes as stored, which matters because the malformed cases search the text
// for "\n" and turn it into "\r\n" themselves. A file that cannot be opened yields an empty string
// and no error here.
std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Read once, on the first call. The static keeps the string alive to the end of the process, so
// tests may hold the returned reference.
const std::string& wmm2010()
{
    static const std::string text = readText(std::filesystem::path(KX_SOURCE_DIR) / "tests/data/WMM.COF");
    return text;
}

// A scratch working directory that the process runs in while the object lives,
// because the declination reads its file from the working directory.
class CoefficientDir {
public:
    // The old directory is recorded in the initializer list, before the body changes into the
    // scratch one. Objects of this class must be destroyed in reverse order of creation, since
    // each puts back the directory it found.
    CoefficientDir() : previous(std::filesystem::current_path()) { std::filesystem::current_path(dir.path()); }
    // The body runs before the members are destroyed, so the process has already left the scratch
    // directory when its owner goes.
    ~CoefficientDir() { std::filesystem::current_path(previous); }
    void write(const std::string& text) const { dir.write("WMM.COF", text); }

private:
    kxtest::TempWorkDir dir{"kx-wmm"};
    std::filesystem::path previous;
};

struct Outcome {
    double declination;
    std::string output;
};

// Each call uses a new libvins object, so nothing kept in an object can carry over from an earlier
// file. The object is built before the capture starts; the output therefore holds what the
// declination call printed and nothing from the constructor.
Outcome declinationAt(double latitudeDeg, double longitudeDeg, double decimalYear)
{
    libvins vins;
    testing::internal::CaptureStdout();
    const double d = vins.getMagneticDeclination(latitudeDeg, longitudeDeg, decimalYear);
    return {d, testing::internal::GetCapturedStdout()};
}

// Oracle: the scalar potential summed with Legendre functions from the explicit
// polynomial of each degree, its gradient taken numerically in Earth-centred
// coordinates and projected on the local geodetic north and east. Shares no
// formula with the synthesis under test beyond the ellipsoid's constants.
class PotentialOracle {
public:
    // Takes the epoch from the number that starts the header line, then one term per line until
    // the line of nines. The fields are not checked, so the text must be well formed; std::stod
    // throws if the header does not begin with a number.
    explicit PotentialOracle(const std::string& cof)
    {
        std::istringstream in(cof);
        std::string line;
        std::getline(in, line);
        epoch = std::stod(line);
        int n, m;
        double g, h, gDot, hDot;
        while (std::getline(in, line) && line.rfind("9999", 0) != 0) {
            std::istringstream fields(line);
            fields >> n >> m >> g >> h >> gDot >> hDot;
            terms.push_back({n, m, g, h, gDot, hDot});
        }
    }

    // Converts the geodetic position to Earth-centred x, y, z, differentiates the potential along
    // those axes and reads the angle of the horizontal field. Latitude and longitude are in
    // degrees, height is in kilometres above the ellipsoid.
    double declination(double latitudeDeg, double longitudeDeg, double year, double heightKm) const
    {
        const double phi = latitudeDeg * degToRad, lambda = longitudeDeg * degToRad;
        const double f = 1.0 / 298.257223563, e2 = f * (2.0 - f);
        // Radius of curvature across the meridian: 6378.137 km at the equator, growing to about
        // 6399.594 km at the poles. The factor 1 - e2 in the z coordinate below accounts for the
        // flattening.
        const double nu = 6378.137 / std::sqrt(1.0 - e2 * std::sin(phi) * std::sin(phi));
        const double x[3] = {(nu + heightKm) * std::cos(phi) * std::cos(lambda),
                             (nu + heightKm) * std::cos(phi) * std::sin(lambda),
                             (nu * (1.0 - e2) + heightKm) * std::sin(phi)};
        const double step = 0.02; // km: rounding and truncation both well below 1e-6 degree
        double b[3];
        for (int k = 0; k < 3; ++k) {
            double plus[3] = {x[0], x[1], x[2]}, minus[3] = {x[0], x[1], x[2]};
            plus[k] += step;
            minus[k] -= step;
            // The field is the negative gradient of the potential. A central difference cancels
            // the error term linear in the step, which is why both a plus and a minus point are
            // evaluated on each axis.
            b[k] = -(potential(plus, year) - potential(minus, year)) / (2.0 * step);
        }
        // The unit vectors for north and east depend on the given longitude even at a pole. At
        // latitude 90 and longitude 0, north is -x and east is +y, so the declination there is
        // still defined and turns with the longitude.
        const double north = -std::sin(phi) * std::cos(lambda) * b[0] - std::sin(phi) * std::sin(lambda) * b[1] +
                             std::cos(phi) * b[2];
        const double east = -std::sin(lambda) * b[0] + std::cos(lambda) * b[1];
        // Positive when the field points east of north. atan2 keeps the quadrant, so the result
        // covers -180 to 180 degrees.
        return std::atan2(east, north) / degToRad;
    }

private:
    struct Term {
        int n, m;
        double g, h, gDot, hDot;
    };

    // Sums a (a/r)^(n+1) (g cos m lambda + h sin m lambda) times the normalised Legendre function
    // over the terms. The point must not be the Earth's centre, where r is zero.
    double potential(const double (&x)[3], double year) const
    {
        const double a = 6371.2;
        const double r = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
        // sin from the distance to the axis: 1 - cos^2 loses every digit near the poles
        const double cosTheta = x[2] / r, sinTheta = std::hypot(x[0], x[1]) / r;
        // On the axis itself the longitude has no meaning, but there sinTheta is 0 and its m-th
        // power removes the terms with m above 0, so the value returned for it has no effect.
        const double lambda = std::atan2(x[1], x[0]);
        double v = 0.0;
        for (const Term& t : terms) {
            // Multiplied out factor by factor instead of from two factorials. For n = 3, m = 2 the
            // loop divides by 2, 3, 4 and 5, giving 1/120 = 1!/5!. For m = 0 the loop is empty and
            // the ratio stays 1.
            double ratio = 1.0; // (n - m)! / (n + m)!
            for (int k = t.n - t.m + 1; k <= t.n + t.m; ++k)
                ratio /= k;
            // Schmidt semi-normalisation without the alternating sign (-1)^m. For n = m = 1 the
            // root is sqrt(2 * 1/2) = 1, the derivative is 1, and the function is simply sinTheta.
            const double schmidt = std::sqrt((t.m == 0 ? 1.0 : 2.0) * ratio) * std::pow(sinTheta, t.m) *
                                   legendreDerivative(t.n, t.m, cosTheta);
            // Linear change from the epoch, with no limit on the year. In 2012.5 a coefficient of
            // -29496.6 with a yearly change of 11.6 becomes -29496.6 + 2.5 * 11.6 = -29467.6.
            const double g = t.g + (year - epoch) * t.gDot, h = t.h + (year - epoch) * t.hDot;
            v += a * std::pow(a / r, t.n + 1) * (g * std::cos(t.m * lambda) + h * std::sin(t.m * lambda)) * schmidt;
        }
        return v;
    }

    // m-th derivative of the Legendre polynomial of degree n, from
    // P_n(x) = 2^-n sum_k (-1)^k C(n,k) C(2n-2k,n) x^(n-2k).
    static double legendreDerivative(int n, int m, double x)
    {
        const auto choose = [](int a, int b) {
            double c = 1.0;
            // Multiplying before dividing leaves a whole number after every step: choose(5, 2)
            // goes 4, then 4 * 5 / 2 = 10. For the degrees up to 12 used here the results are
            // therefore exact in double.
            for (int i = 1; i <= b; ++i)
                c = c * (a - b + i) / i;
            return c;
        };
        double sum = 0.0;
        for (int k = 0; 2 * k <= n; ++k) {
            const int power = n - 2 * k;
            // Powers below m vanish when differentiated m times. Without the skip, the falling
            // product would be 0 and std::pow could be infinite at x = 0, and their product would
            // be NaN.
            if (power < m)
                continue;
            double falling = 1.0; // power! / (power - m)!
            for (int i = 0; i < m; ++i)
                falling *= power - i;
            sum += (k % 2 ? -1.0 : 1.0) * choose(n, k) * choose(2 * n - 2 * k, n) * falling * std::pow(x, power - m);
        }
        return sum / std::pow(2.0, n);
    }

    double epoch = 0.0;
    std::vector<Term> terms;
};

// The same coefficients in the SHDF form.
std::string toShdf(const std::string& cof, const std::string& extraHeader = "")
{
    std::istringstream in(cof);
    std::string line;
    std::getline(in, line);
    std::ostringstream out;
    out << "%SHDF 16695 Geomagnetic reference field model coefficient file\n"
        << "%ModelName: WMM2010\n%Publisher: test\n%Epoch: 2010\n%ModelStartYear: 2010\n"
        << "%ModelEndYear: 2015\n%IntStaticDeg: 12\n%IntSecVarDeg: 12\n%ExtStaticDeg: 0\n%ExtSecVarDeg: 0\n"
        << "%GeoMagRefRad: 6371.2\n%Normalization: Schmidt\n%SpatBasFunc: spherical harmonics\n"
        << extraHeader << "#   I/E, n, m,        Gnm,       Hnm,       SV-Gnm,   SV-Hnm\n";
    int n, m;
    // Kept as strings, so the digits reach the other form unchanged and no rounding is added by
    // printing numbers again.
    std::string g, h, gDot, hDot;
    while (std::getline(in, line) && line.rfind("9999", 0) != 0) {
        std::istringstream fields(line);
        fields >> n >> m >> g >> h >> gDot >> hDot;
        out << "I," << n << ',' << m << ',' << g << ',' << h << ',' << gDot << ',' << hDot << '\n';
    }
    return out.str();
}

// The COF text with every coefficient line of degree above nMax left out.
std::string truncatedTo(const std::string& cof, int nMax)
{
    std::istringstream in(cof);
    std::string line, out;
    std::getline(in, line);
    out = line + "\n";
    while (std::getline(in, line)) {
        // The nines must be tested first: std::stoi would throw on a number that long. For
        // coefficient lines it skips the leading blanks and reads the degree, the first field.
        if (line.rfind("9999", 0) == 0 || std::stoi(line) <= nMax)
            out += line + "\n";
    }
    return out;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text, such as "\r\n" for "\n", does not loop. The searched text must not be empty, and one
    // that is absent leaves the input unchanged.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(MagneticDeclination, PublishedTestValuesOfTheModel)
{
    CoefficientDir dir;
    dir.write(wmm2010());
    struct Case {
        double year, heightKm, latitude, longitude, declination;
    };
    const Case cases[] = {
        {2010.0, 0.0, 80.0, 0.0, -6.13},     {2010.0, 0.0, 0.0, 120.0, 0.97},
        {2010.0, 0.0, -80.0, 240.0, 70.21},  {2010.0, 100.0, 80.0, 0.0, -6.57},
        {2010.0, 100.0, 0.0, 120.0, 0.94},   {2010.0, 100.0, -80.0, 240.0, 69.62},
        {2012.5, 0.0, 80.0, 0.0, -5.21},     {2012.5, 0.0, 0.0, 120.0, 0.88},
        {2012.5, 0.0, -80.0, 240.0, 70.04},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << " " << c.heightKm << " km " << c.latitude << " " << c.longitude);
        // The estimator wrapper has no height argument, so the rows at 100 km go through the free
        // function alone. The tolerance matches the two decimals of the published values.
        if (c.heightKm == 0.0) {
            const Outcome o = declinationAt(c.latitude, c.longitude, c.year);
            EXPECT_NEAR(o.declination, c.declination, 0.01);
            EXPECT_EQ(o.output, "");
        }
        EXPECT_NEAR(geomag::magneticDeclination(c.latitude, c.longitude, c.year, c.heightKm), c.declination, 0.01);
    }
}

TEST(MagneticDeclination, AgreesWithTheGradientOfThePotential)
{
    CoefficientDir dir;
    dir.write(wmm2010());
    const PotentialOracle oracle(wmm2010());
    struct Case {
        double latitude, longitude, year, heightKm;
    };
    // Besides ordinary places, the rows take both poles with several longitudes, a point a hair
    // from the pole, a longitude above 360, and the years 2008 and 2020 on either side of the 2010
    // to 2015 span, where the linear change is simply carried on.
    const Case cases[] = {
        {47.4, 8.5, 2010.0, 0.0},    {47.4, 8.5, 2014.9, 0.0},   {-33.9, 151.2, 2012.5, 0.4},
        {64.1, -21.9, 2011.0, 100.0}, {-77.8, 166.7, 2013.2, 400.0}, {0.0, -90.0, 2008.0, 0.0},
        {90.0, 0.0, 2010.0, 0.0},    {90.0, -135.0, 2012.5, 50.0}, {-90.0, 0.0, 2010.0, 0.0},
        {-90.0, 60.0, 2014.0, 0.0},  {89.9999999, 30.0, 2010.0, 0.0}, {35.0, 400.0, 2020.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.latitude << " " << c.longitude << " " << c.year << " " << c.heightKm);
        const double d = geomag::magneticDeclination(c.latitude, c.longitude, c.year, c.heightKm);
        ASSERT_TRUE(std::isfinite(d));
        // A plain difference with no wrap at 180 degrees: a new row should keep its declination
        // away from that jump, or two agreeing results could differ by 360.
        EXPECT_NEAR(d, oracle.declination(c.latitude, c.longitude, c.year, c.heightKm), 1e-6);
    }
}

TEST(MagneticDeclination, MissingFileGivesZeroAndTheMessageOnEveryCall)
{
    CoefficientDir dir;
    // Two calls, because a message printed once per process, or a failure remembered without a
    // word, would pass with a single one.
    for (int call = 0; call < 2; ++call) {
        const Outcome o = declinationAt(80.0, 0.0, 2010.0);
        EXPECT_EQ(o.declination, 0.0);
        EXPECT_EQ(o.output, notFoundMessage);
    }
    dir.write(wmm2010()); // tried again on the next call
    EXPECT_NEAR(declinationAt(80.0, 0.0, 2010.0).declination, -6.13, 0.01);
}

TEST(MagneticDeclination, ShdfFormGivesTheSameDeclinations)
{
    CoefficientDir dir;
    const double points[][2] = {{80.0, 0.0}, {0.0, 120.0}, {-80.0, 240.0}, {90.0, 10.0}, {47.4, 8.5}};
    std::vector<double> fromCof;
    dir.write(wmm2010());
    for (const auto& p : points)
        fromCof.push_back(geomag::magneticDeclination(p[0], p[1], 2012.5, 10.0));

    dir.write(toShdf(wmm2010()));
    for (std::size_t i = 0; i < fromCof.size(); ++i)
        EXPECT_NEAR(geomag::magneticDeclination(points[i][0], points[i][1], 2012.5, 10.0), fromCof[i], 1e-9);

    // A second model ends the reading; the first is used.
    dir.write(toShdf(wmm2010()) + toShdf(replaceAll(wmm2010(), "-29496.6", "-1.0")));
    // The second model has -1.0 in place of -29496.6, so taking it by mistake would move the
    // declination far beyond the tolerance. This message is expected on standard error, unlike the
    // wrapper's messages.
    testing::internal::CaptureStderr();
    const double d = geomag::magneticDeclination(80.0, 0.0, 2012.5, 10.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Header limit exceeded - too many models in model file. (2)\n");
    EXPECT_NEAR(d, fromCof[0], 1e-9);
}

// Windows editors put a byte-order mark before the text: both forms read
// as they would without it. UTF-16 is not read, and the line says why.
TEST(MagneticDeclination, ByteOrderMarkIsSkippedAndUtf16Refused)
{
    CoefficientDir dir;
    for (const std::string& text : {wmm2010(), toShdf(wmm2010())}) {
        dir.write(text);
        const double plain = declinationAt(47.4, 8.5, 2012.5).declination;
        dir.write(kxtest::utf8Mark + text);
        const Outcome marked = declinationAt(47.4, 8.5, 2012.5);
        // Exact equality is meant: once the mark is skipped, the same digits are parsed and the
        // same sums follow.
        EXPECT_EQ(marked.declination, plain);
        EXPECT_EQ(marked.output, "");
    }
    dir.write(kxtest::utf16Text(wmm2010().substr(0, 200)));
    const Outcome refused = declinationAt(47.4, 8.5, 2012.5);
    EXPECT_EQ(refused.declination, 0.0);
    EXPECT_EQ(refused.output,
              "Filter: 'WMM.COF': UTF-16 text; save it as UTF-8 - true mag heading not available.\n");
}

TEST(MagneticModel, ReadsTheCofForm)
{
    std::istringstream in(wmm2010());
    const auto model = geomag::readCofModel(in);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->nMax, 12);
    EXPECT_EQ(model->nMaxSecVar, 12);
    // Degree n has n + 1 orders, so degrees 1 to 12 give 2 + 3 + ... + 13 = 90.
    EXPECT_EQ(model->g.size(), 91u); // entry 0 and the 90 of degrees 1 to 12
    EXPECT_EQ(model->epoch, 2010.0);
    EXPECT_EQ(model->coefficientEndDate, 2015.0);
    EXPECT_EQ(model->modelName, "WMM-2010");
    EXPECT_EQ(model->g[geomag::MagneticModel::index(1, 1)], -1586.3);
    EXPECT_EQ(model->hDot[geomag::MagneticModel::index(12, 12)], 0.0);
    EXPECT_EQ(model->gDot[geomag::MagneticModel::index(12, 12)], 0.1);

    // Two years after the epoch: g(1,0) goes to -29473.4 and h(1,1) to 4892.6. The secular change
    // has to be applied to both arrays with its sign.
    const auto later = geomag::modelAtDate(*model, 2012.0);
    EXPECT_DOUBLE_EQ(later.g[geomag::MagneticModel::index(1, 0)], -29496.6 + 2.0 * 11.6);
    EXPECT_DOUBLE_EQ(later.h[geomag::MagneticModel::index(1, 1)], 4944.4 - 2.0 * 25.9);
}

TEST(MagneticModel, NamesAreBounded)
{
    const std::string longName(40, 'N');
    std::istringstream cof(replaceAll(wmm2010(), "WMM-2010", longName));
    std::istringstream shdf(replaceAll(toShdf(wmm2010()), "WMM2010", longName));
    // The pointer tells which reader fits the stream. An overlong name is cut to its first 31
    // characters, and the model is still accepted.
    for (auto* in : {&cof, &shdf}) {
        const auto model = in == &cof ? geomag::readCofModel(*in) : geomag::readShdfModel(*in);
        ASSERT_TRUE(model);
        EXPECT_EQ(model->modelName, std::string(31, 'N'));
    }
}

// Every case is read as "WMM.COF" through the estimator wrapper; a readable
// file must give the declination of its well-formed part.
TEST(MagneticDeclination, MalformedFilesGiveADefinedResult)
{
    const std::string& cof = wmm2010();
    const std::string header = cof.substr(0, cof.find('\n') + 1);
    // Must equal the end line of the data file in length; otherwise replaceAll finds nothing and
    // the cases built on it test the unchanged file.
    const std::string nines(48, '9');
    const std::string dipole = "  1  0 -29496.6 0.0 11.6 0.0\n  1  1 -1586.3 4944.4 16.5 -25.9\n";
    std::string binary;
    // 37 is odd, so the low byte runs through all 256 values, zero and line ends included, before
    // it repeats. The content is the same on every run.
    for (int i = 0; i < 4096; ++i)
        binary.push_back(static_cast<char>((i * 37) & 0xff));
    // Read in 79-character pieces, this line's tail would end the reading.
    const std::string line31 = "  3  1   -2326.2    -160.2       -4.1        7.3";
    std::string splitLine = line31;
    splitLine += std::string(78 - splitLine.size(), ' ') + "9999";

    struct Case {
        const char* name;
        std::string text;
        std::string sameAs; // empty: unreadable
    };
    // Accepted rows name a clean text that must give the same result. Bad lines carry large values
    // such as 1e5 and must leave no trace. The degree 200 line holds zeros and adds nothing to the
    // dipole, while 201 is refused outright. Where the usable degree is 2 although lines go on to
    // 12, the result is that of the model truncated to degree 2.
    const Case cases[] = {
        {"no end line", replaceAll(cof, nines + "\n", ""), cof},
        {"no line end at all", replaceAll(cof, "\n" + nines + "\n" + nines + "\n", ""), cof},
        {"CRLF line ends", replaceAll(cof, "\n", "\r\n"), cof},
        {"nines with a leading blank", replaceAll(cof, nines + "\n", " " + nines + "\n"), cof},
        {"degree above the counted one", replaceAll(cof, "  3  0", "end of count\n  3  0"), truncatedTo(cof, 2)},
        {"bad coefficient lines",
         header + "  3  4  1e5 1e5 0 0\n  0  0  1e5 0 0 0\n  3 -1  1e5 0 0 0\n  3  1  1e5 1e5\n  3  1 nan 0 0 0\n"
                  "  3  1 x 1e5 0 0\n  3  1.5 1e5 0 0 0\n" + cof.substr(header.size()),
         cof},
        {"a long coefficient line", replaceAll(cof, line31, splitLine), cof},
        {"degree 200 is the limit", header + "200 200 0.0 0.0 0.0 0.0\n" + dipole + nines + "\n", header + dipole},
        {"degree 201", header + "201 0 1.0 0.0 0.0 0.0\n" + cof.substr(header.size()), ""},
        {"degree 99998", header + "99998 0 1.0 0.0 0.0 0.0\n" + cof.substr(header.size()), ""},
        {"degree count 0", header + nines + "\n", ""},
        {"header without an epoch", "WMM-2010 11/20/2009\n" + cof.substr(header.size()), ""},
        {"empty file", "", ""},
        {"binary file", binary, ""},
        {"SHDF degree 201", replaceAll(toShdf(cof), "IntStaticDeg: 12", "IntStaticDeg: 201"), ""},
        {"SHDF without a degree", replaceAll(toShdf(cof), "%IntStaticDeg: 12\n", ""), ""},
        {"SHDF degree beyond any integer", replaceAll(toShdf(cof), "IntStaticDeg: 12", "IntStaticDeg: " + nines), ""},
        {"SHDF without an epoch", replaceAll(toShdf(cof), "%Epoch: 2010\n", ""), ""},
        {"SHDF lower degree than its lines", replaceAll(toShdf(cof), "IntStaticDeg: 12", "IntStaticDeg: 2"),
         truncatedTo(cof, 2)},
        {"SHDF bad lines", replaceAll(toShdf(cof), "I,3,0,", "I,3,4,1e5,0,0,0\nE,3,0,1e5,0,0,0\nI,3,0,"), cof},
    };

    CoefficientDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double expected = 0.0;
        if (!c.sameAs.empty()) {
            dir.write(c.sameAs);
            expected = declinationAt(80.0, 30.0, 2012.0).declination;
            // Zero is also the result of a failed read. Without this check, a reference text that
            // could not be read would match a case that could not be read either.
            ASSERT_NE(expected, 0.0);
        }
        dir.write(c.text);
        const Outcome o = declinationAt(80.0, 30.0, 2012.0);
        EXPECT_EQ(o.declination, expected);
        EXPECT_EQ(o.output, c.sameAs.empty() ? unreadableMessage : "");
    }
}

} // namespace
