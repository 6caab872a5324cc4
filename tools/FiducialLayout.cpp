/*
 * Builds constellations of three-point fiducials, writes them and a calibration as tables of 41
 * numbers a line, and works out how a camera sees one fiducial. The volume layout starts from the
 * planar one, so both give the same ids in the same order for the same settings. cameraPoseOf
 * turns a body pose into the camera pose that viewOf takes. No state is kept between calls, and
 * the random draws are seeded from the settings.
 */
#include "tools/FiducialLayout.h"

#include <Eigen/Geometry>

#include <cmath>
#include <fstream>
#include <iomanip>
#include <random>
#include <stdexcept>

namespace kxtools {

namespace {

constexpr double minimumDepthM = 0.1;

// A fiducial at P0 in the plane spanned by u and v (navigation frame).
Fiducial makeFiducial(int id, const Eigen::Vector3d& p0, const Eigen::Vector3d& u, const Eigen::Vector3d& v,
                      double side)
{
    Fiducial f;
    f.id = id;
    f.points[0] = p0;
    f.points[1] = p0 + side * v;
    f.points[2] = p0 + side * u;
    return f;
}

// Parameters are counted from 0, so p is the column index, and columns without a meaning here are
// written as 0. A null rotationRows leaves the rotation 0 too; otherwise it must point to nine
// values.
void writeRecord(std::ostream& out, int id, const Eigen::Vector3d& position, const double* rotationRows)
{
    for (int p = 0; p < 41; ++p) {
        double value = 0.0;
        if (p == 5)
            value = id;
        else if (p >= 14 && p <= 16)
            value = position[p - 14];
        else if (p >= 20 && p <= 28 && rotationRows != nullptr)
            value = rotationRows[p - 20];
        out << value << (p == 40 ? '\n' : ' ');
    }
}

std::ofstream openTable(const std::string& path)
{
    std::ofstream out(path);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    // With 17 significant digits a double reads back exactly from its text.
    out << std::setprecision(17);
    return out;
}

} // namespace

Eigen::Matrix3d worldToNavigation()
{
    // This matrix is its own inverse, so it also converts navigation to world.
    return Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();
}

std::vector<Fiducial> planarLayout(const LayoutSettings& s)
{
    std::mt19937_64 random(s.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // A jittered grid over the square keeps fiducials apart.
    const int columns = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(s.count))));
    // The default 40 fiducials in 4 m give 7 columns and cells 0.571 m wide. The jitter then puts
    // P0 between 0.2 and 0.67 of a cell, 0.11 to 0.39 m from its lower edge. A count of 0 skips
    // the loop and returns an empty list.
    const double cell = s.areaM / columns;
    std::vector<Fiducial> out;
    for (int i = 0; i < s.count; ++i) {
        const double x = -0.5 * s.areaM + cell * ((i % columns) + 0.2 + 0.6 * unit(random) * (1.0 - s.sideM / cell));
        const double y = -0.5 * s.areaM + cell * ((i / columns) + 0.2 + 0.6 * unit(random) * (1.0 - s.sideM / cell));
        const double angle = 2.0 * M_PI * unit(random);
        const Eigen::Vector3d u(std::cos(angle), std::sin(angle), 0.0);
        const Eigen::Vector3d v(-std::sin(angle), std::cos(angle), 0.0);
        // Steps of 4 keep the table's ids distinct, where a fiducial takes three in a row: 4, 5,
        // 6, then 8, 9, 10.
        out.push_back(makeFiducial(s.firstId + 4 * i, Eigen::Vector3d(x, y, 0.0), u, v, s.sideM));
    }
    return out;
}

std::vector<Fiducial> volumeLayout(const LayoutSettings& s)
{
    std::vector<Fiducial> out = planarLayout(s);
    // A second generator leaves the planar draws as they were.
    std::mt19937_64 random(s.seed ^ 0x5eedULL);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (Fiducial& f : out) {
        // Height 0..1.2 m (navigation z is down), plane tilted up to 40 degrees.
        const double height = 1.2 * unit(random);
        const Eigen::Matrix3d tilt =
            Eigen::AngleAxisd(0.7 * (unit(random) - 0.5), Eigen::Vector3d::UnitX()).toRotationMatrix() *
            Eigen::AngleAxisd(0.7 * (unit(random) - 0.5), Eigen::Vector3d::UnitY()).toRotationMatrix();
        const Eigen::Vector3d p0 = f.points[0] - Eigen::Vector3d(0.0, 0.0, height);
        for (auto& p : f.points)
            p = p0 + tilt * (p - f.points[0]);
    }
    return out;
}

void writeEnvironmentTable(const std::string& path, const std::vector<Fiducial>& fiducials)
{
    std::ofstream out = openTable(path);
    out << "# synthetic constellation: id in parameter 5, x y z (navigation frame, m) in 14-16\n";
    for (const Fiducial& f : fiducials)
        for (int j = 0; j < 3; ++j)
            writeRecord(out, f.id + j, f.points[j], nullptr);
}

void writeDeviceTable(const std::string& path, const SensorCalibration& c)
{
    std::ofstream out = openTable(path);
    out << "# synthetic device: output mounting, then camera placement\n";
    writeRecord(out, 0, Eigen::Vector3d(c.descriptor_trans_ib[0], c.descriptor_trans_ib[1], c.descriptor_trans_ib[2]),
                c.descriptor_Rib.data());
    writeRecord(out, 0, Eigen::Vector3d(c.tic[0], c.tic[1], c.tic[2]), c.Rsi.data());
}

CameraPose cameraPoseOf(const CameraModel& camera, const Eigen::Matrix3d& bodyToNavigation,
                        const Eigen::Vector3d& bodyPosition)
{
    return {bodyToNavigation * camera.cameraToImu(), bodyPosition + bodyToNavigation * camera.cameraInImu()};
}

// All three points are worked out even after one fails, so largestDistanceM covers the whole
// fiducial. When visible is false, pixels may be unset and normalised may be mirrored or infinite,
// so check visible first.
FiducialView viewOf(const CameraModel& camera, const CameraPose& pose, const Fiducial& fiducial)
{
    FiducialView view;
    view.visible = true;
    for (int j = 0; j < 3; ++j) {
        const Eigen::Vector3d relative = fiducial.points[j] - pose.centre;
        const Eigen::Vector3d inCamera = pose.rotation.transpose() * relative;
        view.largestDistanceM = std::max(view.largestDistanceM, relative.norm());
        view.normalised[j] = inCamera.head<2>() / inCamera.z();
        // The depth test comes first, so project is not called for a point behind the camera or
        // too close to it.
        if (inCamera.z() < minimumDepthM || !camera.project(inCamera, view.pixels[j]) ||
            view.pixels[j].x() < 0.0 || view.pixels[j].y() < 0.0 || view.pixels[j].x() > camera.width() - 1.0 ||
            view.pixels[j].y() > camera.height() - 1.0)
            view.visible = false;
    }
    return view;
}

} // namespace kxtools
