#pragma once
// A Kavelo tracker on simulated hardware, in this process: the simulated
// Ombrix IMU on a pseudo-terminal, listed as a Kavelo IMU port in a fake
// sysfs tree, the camera stand-in installed as the camera backend (its NVRAM
// holding tests/data/SensorCal.xml), its frames triggered by the IMU's frame
// markers; a scratch working directory with "kxHub.info" whose Meta stream
// goes to a loopback receiver; model and estimator test doubles; the
// console captured. Shared by the tracker's tests and its benchmark.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "devices/SensorTessel.h"
#include "devices/TrackerRig.h"
#include "support/FakeVins.h"
#include "support/SimCamera.h"
#include "tools/OmbrixSim.h"

namespace kxtest {

class KaveloRig : public TrackerRig<SensorTessel> {
public:
    // The camera's key: the USB device that carries both functions.
    static constexpr const char* usbDevice = "9-9";

    KaveloRig() : TrackerRig("kx-kavelo", usbDevice, "04b4", "f9f9")
    {
        plugImu();
        settings.insert({
            {"General.Master.sensorType", "2"},
            {"General.Master.logData", "0"},
            {"Communication.Master.udpCore", "\"\""},
            {"Communication.Master.udpImg", "\"\""},
            {"Communication.Master.imgTx", "0"},
            {"Kavelo.Master.omDataDiv", "1"},
            {"Kavelo.Master.frameInterval", "33333"},
            {"Kavelo.Master.autoExposure", "0"},
            {"Kavelo.Master.autoExposureMin", "100"},
            {"Kavelo.Master.autoExposureMax", "20000"},
            {"Kavelo.Master.autoExposureLum", "1280"},
            {"Kavelo.Master.manualExposure", "3500"},
            {"Kavelo.Master.illuminator", "1"},
            {"VINS.Master.outImgType", "1"},
        });
        markEvery(33);
    }

    ~KaveloRig()
    {
        tracker.reset();
        imu->setMarker(0);
    }

    // Frame markers every k samples, each triggering a camera frame.
    void markEvery(unsigned k)
    {
        imu->setMarker(k, [this](std::uint32_t tick) {
            if (triggerFrames)
                camera.sim.triggerFrame(tick);
        });
    }

    // Lists the current simulated IMU as ttyACM<n> on the USB device; a
    // previous listing goes.
    void plugImu() { plugSerial(imu->devName()); }

    // A new simulated IMU on a new pseudo-terminal, listed in place of the
    // old one.
    void replaceImu()
    {
        imu->setMarker(0);
        imu = std::make_unique<kxtools::OmbrixSim>();
        markEvery(33);
        plugImu();
    }

    // Streaming, with the IMU stream synchronised.
    bool waitUntilSynchronised(std::chrono::milliseconds bound = std::chrono::seconds(20 * slowdown)) const
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (tracker->state.load() != 2 || !tracker->enabled.load()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // The simulated IMU has taken a start command: every request sent
    // before it is in its log.
    bool waitUntilImuStreams(std::chrono::milliseconds bound = std::chrono::seconds(20 * slowdown)) const
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!imu->streaming()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    std::string imuPort() const { return imu->port(); }

    std::unique_ptr<kxtools::OmbrixSim> imu = std::make_unique<kxtools::OmbrixSim>();
    InstalledSimCamera camera;
    ScopedFakeVins vins;
    std::atomic<bool> triggerFrames{true};
};

} // namespace kxtest
