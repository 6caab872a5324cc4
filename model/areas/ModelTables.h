#pragma once
// The two fiducial tables of the model inputs. Both hold records of 41
// parameters ("PSE" records) stored parameter by parameter: parameter p of
// record r (both counted from 0) stands at r + records * p.
//
// Parameters the system gives a meaning: 5 the identifier of a constellation
// point; 14..16 a position or translation (x, y, z); 20..28 a 3 x 3 rotation,
// row after row. The others are carried unchanged.

constexpr int pseParameterCount = 41;
constexpr int pseIdentifier = 5;
constexpr int psePosition = 14;   // 14, 15, 16
constexpr int pseRotation = 20;   // 20..28, row by row

template <int Records>
struct PseTable {
    static constexpr int records = Records;
    static constexpr int size = Records * pseParameterCount;

    double& at(int record, int parameter) { return values[record + Records * parameter]; }
    double at(int record, int parameter) const { return values[record + Records * parameter]; }

    double values[size];
};

// Fiducial points of the environment ("environmentPSEs.cfg"); a fiducial is
// three consecutive records with identifiers k, k + 1, k + 2.
using ConstellationTable = PseTable<600>;
// Components of the tracker ("devicePSEs.cfg", or built from the calibration):
// record 0 the output mounting, record 1 the camera placement.
using DeviceTable = PseTable<5>;

static_assert(sizeof(ConstellationTable) == 600 * 41 * 8, "ConstellationTable layout");
static_assert(sizeof(DeviceTable) == 5 * 41 * 8, "DeviceTable layout");
