#pragma once
// A libvins on an estimator core of its own, set up from the reference
// "filter.info" (with the test's values written over it) and a calibration
// of 1280 x 960 pixels whose images reach the estimator halved, and a
// standstill IMU to feed it on the caller's thread.
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <Eigen/Core>

#include "calibration/Calibration.h"
#include "support/TempWorkDir.h"
#include "vins/RuzerCore.h"
#include "vins/libvins.h"

namespace kxtest {

// Records what the core's hooks see and lets a test block or throw in them.
class HookedCore : public ruzer::RuzerCore {
public:
    using RuzerCore::RuzerCore;
    using RuzerCore::bufferMutex;
    using RuzerCore::historyMutex;

    void onImuPredicted(double t) override
    {
        if (imuHook)
            imuHook(t);
    }
    void onImageUpdated(double t) override
    {
        updates.push_back(t);
        if (imageHook)
            imageHook(t);
    }
    void onResetWaited(int polls) override
    {
        if (resetHook)
            resetHook(polls);
    }

    std::function<void(double)> imuHook;
    std::function<void(double)> imageHook;
    std::function<void(int)> resetHook;  // with the 1 ms polls a re-initialisation waited
    std::vector<double> updates;  // times of the safe updates that advanced
};

// The output record's attitude (row by row) and position.
inline Eigen::Matrix3d attitudeOf(const VinsState& s)
{
    Eigen::Matrix3d m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m(r, c) = s.attitude[3 * r + c];
    return m;
}
inline Eigen::Vector3d positionOf(const VinsState& s) { return {s.position[0], s.position[1], s.position[2]}; }

inline SensorCalibration estimatorCalibration(double timeShiftS = 0.0, int width = 1280, int height = 960)
{
    SensorCalibration c;
    c.model = 2;
    c.width = width;
    c.height = height;
    c.fc = {1000.0, 1000.0};
    c.cc = {width / 2.0, height / 2.0};
    c.timeshiftCamToIMU = timeShiftS;
    c.Ric = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    c.descriptor_Rib = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    return c;
}

// The reference parameter file with the given keys set ("Reset.darkTimeTh").
inline std::string writeFilterInfo(const TempWorkDir& dir, const std::map<std::string, std::string>& values)
{
    boost::property_tree::ptree tree;
    boost::property_tree::read_info(std::string(KX_SOURCE_DIR) + "/examples/demo/filter.info", tree);
    for (const auto& [key, value] : values)
        tree.put(key, value);
    const std::string path = (dir.path() / "filter.info").string();
    boost::property_tree::write_info(path, tree);
    return path;
}

struct EstimatorOptions {
    std::map<std::string, std::string> values;  // parameter keys written over the reference file
    double timeShiftS = 0.0;
    bool masterMode = true;
    bool gps = false;
    int width = 1280;  // of the calibration
    int height = 960;
};

struct EstimatorRig {
    using Options = EstimatorOptions;

    explicit EstimatorRig(const Options& o = Options()) : options(o)
    {
        std::cout.setstate(std::ios::failbit);  // the filter's construction reports its reset
        filter = std::make_shared<ruzer::RuzerFilter>();
        core = std::make_shared<HookedCore>(filter);
        std::cout.clear();
        vins = std::make_unique<libvins>(core);
        init();
    }
    ~EstimatorRig() { std::cout << std::noboolalpha; }

    // As the tracking set-up does: standard output off around init.
    void init()
    {
        const std::string path = writeFilterInfo(dir, options.values);
        std::cout.setstate(std::ios::failbit);
        vins->init(path, estimatorCalibration(options.timeShiftS, options.width, options.height),
                   options.masterMode, true, options.gps);
        std::cout.clear();
    }

    // One standstill sample at tick (time tick x period).
    void imu(std::uint32_t tick)
    {
        const double acc[3] = {force.x(), force.y(), force.z()};
        const double rate[3] = {0.0, 0.0, 0.0};
        vins->addImu(acc, rate, tick * period, tick);
    }
    // A blank frame marked by the sample at tick, exposed for 4 ms.
    void frame(std::uint32_t tick)
    {
        const int w = vins->imageWidth(), h = vins->imageHeight();
        pixels.assign(std::size_t(w) * h, 128);
        vins->addImage(pixels.data(), w, h, frameTime(tick), tick, 0);
    }
    double frameTime(std::uint32_t tick) const { return tick * period + 0.002; }

    // Samples up to and including tick `last`, a frame at every tenth.
    void run(std::uint32_t first, std::uint32_t last,
             const std::function<void(std::uint32_t)>& afterSample = {})
    {
        for (std::uint32_t tick = first; tick <= last; ++tick) {
            imu(tick);
            if (tick % 10 == 0)
                frame(tick);
            if (afterSample)
                afterSample(tick);
        }
    }

    Options options;
    TempWorkDir dir{"kx-core"};
    std::shared_ptr<ruzer::RuzerFilter> filter;
    std::shared_ptr<HookedCore> core;
    std::unique_ptr<libvins> vins;
    double period = 0.005;
    // Specific force of a tilted IMU at rest, body frame.
    Eigen::Vector3d force = Eigen::Vector3d(1.2, -0.8, 9.6).normalized() * 9.81;
    std::vector<std::uint8_t> pixels;
};

} // namespace kxtest
