#pragma once
// A fiducial-and-IMU scenario of the generator streamed by a BrenzaRig's
// simulated device: the scenario's records (raw increments, camera markers,
// detections) as the device's feed from its first tick on, its device table
// and a "Fisheye_calib.xml" for its camera as the device's files, its
// constellation in the data folder, the IMU rate divisor for its rate. The
// truth of every record fed is kept by tick for the checks.
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "devices/BrenzaRig.h"
#include "support/TextFiles.h"
#include "tools/FiducialLayout.h"
#include "tools/FiducialScenario.h"

namespace kxtest {

// A "Fisheye_calib.xml" that CalUtil::readFisheyeCal reads in full: the
// camera's intrinsics and rotations; fields the calibration does not have
// (error figures, lookup tables, gravity statistics) are zero.
inline std::string fisheyeCalXml(const SensorCalibration& c)
{
    std::ostringstream x;
    x << std::setprecision(17);
    const auto list = [&x](const auto& values, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            x << (i ? " " : "") << (i < values.size() ? static_cast<double>(values[i]) : 0.0);
    };
    const auto zeros = [&x](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            x << (i ? " " : "") << 0;
    };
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

class BrenzaScenario {
public:
    // The rig's device serves the scenario once streaming starts; call before
    // rig.start(). The scenario's rate must be 1000 / d records a second.
    BrenzaScenario(BrenzaRig& rig, const kxtools::ScenarioSettings& settings) : generator(settings)
    {
        const auto divisor = static_cast<std::uint8_t>(std::lround(1000.0 / settings.imuRateHz));
        const std::string table = (rig.work.path() / "scenario-devicePSEs.cfg").string();
        kxtools::writeDeviceTable(table, generator.calibration());
        rig.device->setFile("devicePSEs.cfg", readBytes(table));
        rig.device->setFile("Fisheye_calib.xml", BrenzaRig::bytesOf(fisheyeCalXml(generator.calibration())));
        kxtools::writeEnvironmentTable((rig.dataFolder() / "environmentPSEs.cfg").string(), generator.fiducials());
        rig.device->setImuRegister(15, divisor);
        rig.device->setSequence(settings.firstTick & 0xFFFFFF);
        rig.device->setFeed([this](std::uint32_t sequence, kxtools::BrenzaSim::FeedRecord& record) {
            return feed(sequence, record);
        });
    }
    BrenzaScenario(const BrenzaScenario&) = delete;
    BrenzaScenario& operator=(const BrenzaScenario&) = delete;

    // Records fed so far, and whether the scenario has ended.
    std::size_t fed() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return truthByTick.size();
    }
    bool finished() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ended;
    }
    std::optional<kxtools::ScenarioTruth> truth(std::uint32_t tick) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = truthByTick.find(tick);
        if (found == truthByTick.end())
            return std::nullopt;
        return found->second;
    }
    const kxtools::ScenarioGenerator& scenario() const { return generator; }

private:
    // On the simulator's thread. A record whose sequence is not the
    // scenario's next tick (the stream restarted elsewhere) ends the feed.
    bool feed(std::uint32_t sequence, kxtools::BrenzaSim::FeedRecord& record)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (ended || !generator.next(step) || (step.imu.tick & 0xFFFFFF) != sequence) {
            ended = true;
            return false;
        }
        for (int i = 0; i < 3; ++i) {
            record.raw[i] = step.imu.deltaVelocityRaw[i];
            record.raw[3 + i] = step.imu.deltaAngleRaw[i];
        }
        record.marker = step.frame;
        record.hasTargets = step.hasTargets;
        if (step.hasTargets)
            record.targets = step.targets;
        truthByTick[step.imu.tick] = step.truth;
        return true;
    }

    mutable std::mutex mutex;
    kxtools::ScenarioGenerator generator;
    kxtools::ScenarioStep step;
    std::map<std::uint32_t, kxtools::ScenarioTruth> truthByTick;
    bool ended = false;
};

} // namespace kxtest
