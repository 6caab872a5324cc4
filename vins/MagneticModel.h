#pragma once
// Spherical-harmonic coefficients of a geomagnetic main-field model and the
// readers of its two text forms: the COF form (a header line "epoch name
// date", one line "n m g h gDot hDot" per degree and order, end lines
// starting with "9999") and the SHDF form ('%' header lines with keys such as
// "%Epoch:" and "%IntStaticDeg:", '#' comments, data lines "I,n,m,g,h,gDot,hDot").
//
// Model files are outside input: the readers bound every count before they
// allocate, keep at most the first maxModelNameLength characters of a name,
// parse integers with overflow checks and skip coefficient lines that are
// malformed or out of range. Nothing here is shared; a model is built per use.
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace geomag {

// Beyond any published model; a larger degree makes a file unreadable.
constexpr int maxModelDegree = 200;
constexpr std::size_t maxModelNameLength = 31;

struct MagneticModel {
    explicit MagneticModel(int degree);

    // Entry of degree n and order m in g, h, gDot and hDot.
    static int index(int n, int m) { return m + n * (n + 1) / 2; }

    double editionDate = 0.0;
    double epoch = 0.0;              // decimal year of the coefficients
    std::string modelName;           // at most maxModelNameLength characters
    int nMax = 0;                    // highest degree
    int nMaxSecVar = 0;              // highest degree of the secular variation
    double coefficientEndDate = 0.0; // kept only; dates are not checked against it
    std::vector<double> g, h;        // main field, nT; entry 0 unused
    std::vector<double> gDot, hDot;  // secular variation, nT per year
};

// The COF form, from the stream's position on (it is read twice, so the
// stream must seek). Empty when the file is unreadable: no header epoch, or
// a degree count of 0 or above maxModelDegree.
std::optional<MagneticModel> readCofModel(std::istream& in);

// The SHDF form, room for one model; a second model header prints a message on
// standard error and ends the reading. Empty when the file is unreadable.
std::optional<MagneticModel> readShdfModel(std::istream& in);

// Coefficients moved to decimalYear along their secular variation.
MagneticModel modelAtDate(const MagneticModel& model, double decimalYear);

} // namespace geomag
