#include "model/Model.h"

#include "calibration/Calibration.h"
#include "model/fiducial/PseFile.h"

#include <algorithm>
#include <cmath>

namespace {

// Both calibration records carry the intrinsics under the same names.
template <typename Calibration>
void copyIntrinsics(const Calibration& calibration, Model& model)
{
    model.width = calibration.width;
    model.height = calibration.height;
    std::copy_n(calibration.fc.begin(), 2, model.fc);
    std::copy_n(calibration.cc.begin(), 2, model.cc);
    std::copy_n(calibration.kc.begin(), 4, model.kc);
    model.alpha_c = calibration.alpha_c;
    model.theta_max = calibration.theta_max;
}

} // namespace

// The model's block is allocated zero-filled and its constructor leaves the
// input area alone, so the inputs are zero here without touching their pages.
Model::Model() = default;

Model::~Model() = default;

void Model::setCalibration(const SensorCalibration& calibration)
{
    copyIntrinsics(calibration, *this);

    DeviceTable& table = model.inputs().deviceTable;
    std::fill(std::begin(table.values), std::end(table.values), 0.0);
    for (int i = 0; i < 3; ++i) {
        table.at(0, psePosition + i) = calibration.descriptor_trans_ib[i];
        table.at(1, psePosition + i) = calibration.tic[i];
    }
    for (int i = 0; i < 9; ++i) {
        table.at(0, pseRotation + i) = calibration.descriptor_Rib[i];
        table.at(1, pseRotation + i) = calibration.Rsi[i];
    }
}

void Model::setFisheyeCalibration(const FisheyeCalibration& calibration)
{
    copyIntrinsics(calibration, *this);
    lut_undistort_max = calibration.lut_undistort_max;
    lut_distort_max = calibration.lut_distort_max;
    for (int i = 0; i < fisheyeLutSize; ++i) {
        lut_undistort[i] = static_cast<float>(calibration.lut_undistort[i]);
        lut_distort[i] = static_cast<float>(calibration.lut_distort[i]);
    }
}

ConstellationLoad Model::loadConstellation(std::string path)
{
    ConstellationTable& table = model.inputs().constellation;
    constellationLoaded = readConstellationFile(path, table.values, ConstellationTable::records);
    return constellationLoaded;
}

// The fixed-point iteration r -> r * rd / theta_d(r) runs 1000 times unless
// theta_d falls to 1e-8. Its iterates settle on one value or alternate between
// two long before that; once an iterate repeats the previous one or the one
// before, the rest of the sequence is known, so the loop stops and takes the
// 1000th from the parity: the same bits as all 1000 iterations.
bool Model::undistortPoint(float& u, float& v)
{
    constexpr int iterations = 1000;
    const double yd = (v - cc[1]) / fc[1];
    const double xd = (u - cc[0]) / fc[0] - alpha_c * yd;
    const double k1 = kc[0], k2 = kc[1], k3 = kc[2], k4 = kc[3];

    double x = xd, y = yd;
    double previousX = std::nan(""), previousY = 0.0;
    for (int k = 1; k <= iterations; ++k) {
        const double r = std::sqrt(x * x + y * y);
        const double t = std::atan(r);
        const double s = t * t;
        const double td = ((((k4 * s + k3) * s + k2) * s + k1) * s + 1.0) * t;
        if (!(td > 1e-8))
            break;
        const double nextX = (r / td) * xd;
        const double nextY = (r / td) * yd;
        if (nextX == x && nextY == y) {
            // Fixed point: every later iterate is the same.
            break;
        }
        if (nextX == previousX && nextY == previousY) {
            // Two-cycle: iterate k equals iterate k - 2; iterate 1000 is
            // iterate k when 1000 - k is even, else iterate k - 1 (x, y).
            if ((iterations - k) % 2 == 0) {
                x = nextX;
                y = nextY;
            }
            break;
        }
        previousX = x;
        previousY = y;
        x = nextX;
        y = nextY;
    }
    u = static_cast<float>(x);
    v = static_cast<float>(y);
    return true;
}

void Model::setObservations(std::uint32_t tick, const std::uint16_t* ids, const float* points)
{
    ModelInputs& in = model.inputs();
    in.tick = tick;
    if (ids == nullptr || points == nullptr)
        return;
    std::copy_n(ids, fiducialObservationRows, in.observationIds);
    std::copy_n(points, fiducialObservationRows * 6, &in.observationPoints[0][0]);
}
