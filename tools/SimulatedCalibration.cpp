/*
 * Makes up sensor calibrations with fixed numbers and writes a calibration as XML text in two
 * layouts. Two builders fill a SensorCalibration, one of them with a choice of lens and time
 * shift, and both derive Rsi from Ric through one helper, so Ric must be set before it. The two
 * writers only read the struct they are given and don't check it. Nothing is kept between calls,
 * so equal inputs give equal text.
 */
#include "tools/SimulatedCalibration.h"

#include <Eigen/Geometry>

#include <cstdio>
#include <iomanip>
#include <numbers>
#include <sstream>

namespace kxtools {

namespace {

// Joins the values with single spaces and none at the ends. Seventeen significant digits are
// enough for a double to read back as the same value, at the price of text such as
// 0.050000000000000003 for 0.05.
template <std::size_t N>
std::string numbers(const std::array<double, N>& values)
{
    std::string text;
    // The longest %.17g text of a double is 24 characters, as in -1.2345678901234567e-308; with
    // the separator and the terminator it needs 26 bytes.
    char buf[40];
    for (std::size_t i = 0; i < N; ++i) {
        std::snprintf(buf, sizeof buf, "%s%.17g", i ? " " : "", values[i]);
        text += buf;
    }
    return text;
}

std::string number(double value)
{
    return numbers(std::array<double, 1>{value});
}

// Rsi of the fiducial pose: the pose solver's camera axes (forward, right,
// down) in the IMU frame, R_ic [e3 e1 e2], from Ric (IMU to camera), row by row.
std::array<double, 9> solverPlacement(const std::array<double, 9>& ric)
{
    // Ric is a rotation, so its transpose is its inverse: row k of Ric, read as a column, is
    // camera axis k in the IMU frame. The loops place rows 2, 0 and 1 as columns 0, 1 and 2. For
    // Ric = 0 -1 0, 1 0 0, 0 0 1 the result is 0 0 1, 0 -1 0, 1 0 0.
    std::array<double, 9> rsi{};
    const int axis[3] = {2, 0, 1};  // column j of [e3 e1 e2] is e_axis[j]
    for (int r = 0; r < 3; ++r)
        for (int j = 0; j < 3; ++j)
            rsi[static_cast<std::size_t>(3 * r + j)] = ric[static_cast<std::size_t>(3 * axis[j] + r)];
    return rsi;
}

} // namespace

// The lens model is stored as given, but only 1 selects the first set of lens numbers; any other
// value gets the second. Everything else except the time shift is the same for all arguments.
SensorCalibration generatedCalibration(int lensModel, double timeShiftS)
{
    SensorCalibration c;
    c.version = "1.2";
    c.calibration_date = "2024-01-01";
    c.camera_sn = "KVSIM002";
    c.ombrix_sn = "104729SM";
    c.model = lensModel;
    c.width = 1280;
    c.height = 960;
    c.timeshiftCamToIMU = timeShiftS;
    if (lensModel == 1) {
        c.fc = {911.0, 912.5};
        c.cc = {638.5, 481.5};
        c.kc = {-0.0125, 0.0031, -0.0006, 0.0001, 0, 0, 0, 0};
    } else {
        // This set has five nonzero entries in kc, the other one four.
        c.fc = {760.0, 761.5};
        c.cc = {641.5, 478.5};
        c.kc = {-0.21, 0.045, 0.0007, -0.0005, -0.002, 0, 0, 0};
    }
    c.alpha_c = 0.0;
    c.theta_max_data = 1.0;
    c.theta_max = 1.2;
    // IMU to camera: camera z along IMU x, camera x along IMU -y, camera y
    // along IMU -z, then turned by a few degrees.
    Eigen::Matrix3d axes;
    axes << 0, -1, 0, 0, 0, -1, 1, 0, 0;
    const double deg = std::numbers::pi / 180.0;
    // With column vectors the rightmost factor acts first: 3 degrees about z, then -1.5 about y,
    // then 2 about x.
    const Eigen::Matrix3d turn = (Eigen::AngleAxisd(2.0 * deg, Eigen::Vector3d::UnitX()) *
                                  Eigen::AngleAxisd(-1.5 * deg, Eigen::Vector3d::UnitY()) *
                                  Eigen::AngleAxisd(3.0 * deg, Eigen::Vector3d::UnitZ()))
                                     .toRotationMatrix();
    // The product of two rotations is again a rotation, which solverPlacement relies on when it
    // transposes.
    const Eigen::Matrix3d ric = axes * turn;
    // Copied by element because Eigen stores matrices by column unless told otherwise, while Ric
    // is held row by row; a plain memory copy would transpose it.
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 3; ++col)
            c.Ric[static_cast<std::size_t>(3 * r + col)] = ric(r, col);
    c.Rsi = solverPlacement(c.Ric);
    c.tic = {0.05, 0.02, 0.01};
    c.descriptor_trans_ib = {0, 0, 0};
    c.descriptor_Rib = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    return c;
}

// Has the lens numbers of generatedCalibration(1, ...) but its own serial number, offset and a
// plain quarter turn about z as Ric. Fields not set here, such as the time shift, keep the
// defaults of SensorCalibration.
SensorCalibration builtInCalibration()
{
    SensorCalibration c;
    c.version = "1.2";
    c.calibration_date = "2024-01-01";
    c.camera_sn = "KVSIM001";
    c.ombrix_sn = "104729SM";
    c.model = 1;
    c.width = 1280;
    c.height = 960;
    c.fc = {911.0, 912.5};
    c.cc = {638.5, 481.5};
    c.kc = {-0.0125, 0.0031, -0.0006, 0.0001, 0, 0, 0, 0};
    c.theta_max_data = 1.0;
    c.theta_max = 1.2;
    c.Ric = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    c.Rsi = solverPlacement(c.Ric);
    c.tic = {0.012, -0.021, 0.004};
    c.descriptor_Rib = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    return c;
}

// Floating-point fields go through number and numbers because a stream's default of six
// significant digits would round the rotation entries. Strings are inserted as they are, so they
// must not contain XML markup characters.
std::string sensorCalXml(const SensorCalibration& c)
{
    std::ostringstream x;
    x << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root>\n"
      << "  <!-- Synthetic Kavelo tracker -->\n"
      << "  <header>\n"
      << "    <version>" << c.version << "</version>\n"
      << "    <calibration_date>" << c.calibration_date << "</calibration_date>\n"
      << "    <camera_sn>" << c.camera_sn << "</camera_sn>\n"
      << "    <ombrix_sn>" << c.ombrix_sn << "</ombrix_sn>\n"
      << "  </header>\n  <calibration>\n"
      << "    <model>" << c.model << "</model>\n"
      << "    <width>" << c.width << "</width>\n"
      << "    <height>" << c.height << "</height>\n"
      << "    <timeshiftCamToIMU>" << number(c.timeshiftCamToIMU) << "</timeshiftCamToIMU>\n"
      << "    <fc>" << numbers(c.fc) << "</fc>\n"
      << "    <cc>" << numbers(c.cc) << "</cc>\n"
      << "    <kc>" << numbers(c.kc) << "</kc>\n"
      << "    <alpha_c>" << number(c.alpha_c) << "</alpha_c>\n"
      << "    <theta_max_data>" << number(c.theta_max_data) << "</theta_max_data>\n"
      << "    <theta_max>" << number(c.theta_max) << "</theta_max>\n"
      << "    <Ric>" << numbers(c.Ric) << "</Ric>\n"
      << "    <Rsi>" << numbers(c.Rsi) << "</Rsi>\n"
      << "    <tic>" << numbers(c.tic) << "</tic>\n"
      << "    <descriptor_trans_ib>" << numbers(c.descriptor_trans_ib) << "</descriptor_trans_ib>\n"
      << "    <descriptor_Rib>" << numbers(c.descriptor_Rib) << "</descriptor_Rib>\n"
      << "  </calibration>\n</root>\n";
    return x.str();
}

std::string fisheyeCalXml(const SensorCalibration& c)
{
    std::ostringstream x;
    // The precision stays in force for the whole stream, so it also covers alpha_c and the theta
    // values written directly below.
    x << std::setprecision(17);
    // Writes exactly count values, cutting a longer array and filling a shorter one with zeros: fc
    // asked for 4 gives "760 761.5 0 0".
    const auto list = [&x](const auto& values, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            x << (i ? " " : "") << (i < values.size() ? static_cast<double>(values[i]) : 0.0);
    };
    const auto zeros = [&x](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            x << (i ? " " : "") << 0;
    };
    // The single calibration date fills all three date elements. Elements for which the struct
    // supplies no value are written as zeros of a fixed count, so the layout is the same for every
    // calibration.
    x << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
      << "<version>" << c.version << "</version>\n"
      << "<stand_mapped_date>" << c.calibration_date << "</stand_mapped_date>\n"
      << "<data_acquired_date>" << c.calibration_date << "</data_acquired_date>\n"
      << "<calibration_date>" << c.calibration_date << "</calibration_date>\n"
      << "<camera_sn>" << c.camera_sn << "</camera_sn>\n"
      << "<ombrix_sn>" << c.ombrix_sn << "</ombrix_sn>\n"
      << "<model>" << c.model << "</model>\n<width>" << c.width << "</width>\n<height>" << c.height
      << "</height>\n<fc>";
    list(c.fc, 4);
    x << "</fc>\n<cc>";
    list(c.cc, 2);
    x << "</cc>\n<kc>";
    list(c.kc, 8);
    x << "</kc>\n<kc_error>";
    zeros(8);
    x << "</kc_error>\n<alpha_c>" << c.alpha_c << "</alpha_c>\n<alpha_c_error>0</alpha_c_error>\n<err_std>";
    zeros(2);
    x << "</err_std>\n<err_norm_max>0</err_norm_max>\n<err_norm_mean>0</err_norm_mean>\n<cam_trans_range>";
    zeros(3);
    x << "</cam_trans_range>\n<cam_trans_std>";
    zeros(3);
    x << "</cam_trans_std>\n<theta_max_data>" << c.theta_max_data << "</theta_max_data>\n<theta_max>"
      << c.theta_max << "</theta_max>\n<theta_edge>";
    zeros(16);
    x << "</theta_edge>\n<theta_n>";
    zeros(16);
    x << "</theta_n>\n<lut_undistort_max>0</lut_undistort_max>\n<lut_undistort><data>";
    zeros(500);
    x << "</data></lut_undistort>\n<lut_distort_max>0</lut_distort_max>\n<lut_distort><data>";
    zeros(500);
    x << "</data></lut_distort>\n<v>";
    zeros(3);
    x << "</v>\n<Ric><data>";
    list(c.Ric, 9);
    x << "</data></Ric>\n<Rsi><data>";
    list(c.Rsi, 9);
    x << "</data></Rsi>\n<gs_mean>";
    zeros(2);
    x << "</gs_mean>\n<gs_std>";
    zeros(2);
    x << "</gs_std>\n<gs_norm_max>0</gs_norm_max>\n<gs_norm_mean>0</gs_norm_mean>\n<planefit_std>0</planefit_std>\n"
      << "<rotation_coverage>0</rotation_coverage>\n<n_ima>0</n_ima>\n<n_act>0</n_act>\n</opencv_storage>\n";
    return x.str();
}

} // namespace kxtools
