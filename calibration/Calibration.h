#pragma once
// Per-device calibration records, filled from the tracker's XML calibration
// files by CalUtil::readSensorCal and CalUtil::readFisheyeCal. Plain values:
// every number is 0 and every text empty after construction.
#include <array>
#include <cstdint>
#include <string>

// Kavelo tracker, "SensorCal.xml": camera intrinsics and camera-to-IMU geometry.
struct SensorCalibration {
    std::string version;
    std::string calibration_date;
    std::string camera_sn;          // camera serial number (names the recording folder)
    std::string ombrix_sn;          // IMU serial number
    std::int32_t model = 0;         // camera model code
    std::int32_t width = 0;         // pixels
    std::int32_t height = 0;        // pixels
    double timeshiftCamToIMU = 0.0; // time offset between camera and IMU
    std::array<double, 2> fc{};     // focal lengths, pixels
    std::array<double, 2> cc{};     // principal point, pixels
    std::array<double, 8> kc{};     // distortion coefficients
    double alpha_c = 0.0;           // skew coefficient
    double theta_max_data = 0.0;
    double theta_max = 0.0;
    std::array<double, 9> Ric{};    // 3x3 rotation, row by row
    std::array<double, 9> Rsi{};    // 3x3 rotation, row by row
    std::array<double, 3> tic{};
    std::array<double, 3> descriptor_trans_ib{};
    std::array<double, 9> descriptor_Rib{}; // 3x3 rotation, row by row
};

// Brenza tracker, "Fisheye_calib.xml": fisheye camera model with its
// undistortion and distortion lookup tables.
struct FisheyeCalibration {
    std::string version;
    std::string stand_mapped_date;
    std::string data_acquired_date;
    std::string calibration_date;
    std::string camera_sn;
    std::string ombrix_sn;
    std::int32_t model = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::array<double, 4> fc{};     // the models use the first 2
    std::array<double, 2> cc{};
    std::array<double, 8> kc{};     // the models use the first 4
    std::array<double, 8> kc_error{};
    double alpha_c = 0.0;
    double alpha_c_error = 0.0;
    std::array<double, 2> err_std{};
    double err_norm_max = 0.0;
    double err_norm_mean = 0.0;
    std::array<double, 3> cam_trans_range{};
    std::array<double, 3> cam_trans_std{};
    double theta_max_data = 0.0;
    double theta_max = 0.0;
    std::array<double, 16> theta_edge{};
    std::array<double, 16> theta_n{};
    double lut_undistort_max = 0.0;       // range of the undistortion table
    std::array<double, 500> lut_undistort{}; // "lut_undistort.data"
    double lut_distort_max = 0.0;         // range of the distortion table
    std::array<double, 500> lut_distort{};   // "lut_distort.data"
    std::array<double, 3> v{};
    std::array<double, 9> Ric{};          // "Ric.data", 3x3 row by row
    std::array<double, 9> Rsi{};          // "Rsi.data", 3x3 row by row
    std::array<double, 2> gs_mean{};
    std::array<double, 2> gs_std{};
    double gs_norm_max = 0.0;
    double gs_norm_mean = 0.0;
    double planefit_std = 0.0;
    double rotation_coverage = 0.0;
    double n_ima = 0.0;
    double n_act = 0.0;
};
