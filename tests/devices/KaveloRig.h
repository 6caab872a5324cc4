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
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "config/ConfigStore.h"
#include "console/Console.h"
#include "devices/SensorTessel.h"
#include "net/UdpInputClient.h"
#include "support/ConsoleCapture.h"
#include "support/FakeModels.h"
#include "support/FakeSysfs.h"
#include "support/FakeVins.h"
#include "support/SettingsFile.h"
#include "support/SharedImageNames.h"
#include "support/SimCamera.h"
#include "support/TempWorkDir.h"
#include "support/UdpReceiver.h"
#include "tools/OmbrixSim.h"

namespace kxtest {

class KaveloRig {
public:
    // The camera's key: the USB device that carries both functions.
    static constexpr const char* usbDevice = "9-9";

    KaveloRig() : previousDir(std::filesystem::current_path())
    {
        std::filesystem::current_path(work.path());
        usb = sysfs.addUsbDevice(usbDevice, "04b4", "f9f9");
        imuInterface = sysfs.addInterface(usb, 0, "cdc_acm");
        plugImu();
        settings = {
            {"General.numSensors", "1"},
            {"General.Master.sensorType", "2"},
            {"General.Master.trkMode", "2"},
            {"General.Master.initState", "1"},
            {"General.Master.logData", "0"},
            {"Communication.Master.serialPort", "auto"},
            {"Communication.Master.tcpPort", "0"},
            {"Communication.Master.inputPort", std::to_string(freeUdpPort())},
            {"Communication.Master.udpMeta", "\"" + meta.address() + "\""},
            {"Communication.Master.udpCore", "\"\""},
            {"Communication.Master.udpNft", "\"\""},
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
            {"ImgProc.Master.undistort", "1"},
            {"VINS.Master.outImgType", "1"},
        };
        markEvery(33);
        previousVerbosity = verbosity;
        verbosity = 2;
    }

    ~KaveloRig()
    {
        tracker.reset();
        imu->setMarker(0);
        verbosity = previousVerbosity;
        std::filesystem::current_path(previousDir);
    }
    KaveloRig(const KaveloRig&) = delete;
    KaveloRig& operator=(const KaveloRig&) = delete;

    static std::uint16_t freeUdpPort()
    {
        UdpInputClient probe(0, nullptr, nullptr);
        return probe.localPort();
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
    void plugImu()
    {
        if (!ttyName.empty())
            sysfs.removeClassDevice("tty", ttyName);
        ttyName = "ttyACM" + std::to_string(ttyNumber++);
        sysfs.addTty(imuInterface, ttyName, imu->devName());
    }

    // A new simulated IMU on a new pseudo-terminal, listed in place of the
    // old one.
    void replaceImu()
    {
        imu->setMarker(0);
        imu = std::make_unique<kxtools::OmbrixSim>();
        markEvery(33);
        plugImu();
    }

    // Writes "kxHub.info" from settings (keys "Section.Sub.key") and loads it.
    void writeConfig() { loadSettingsFile(work.path(), settings); }

    SensorTessel& start()
    {
        writeConfig();
        tracker = std::make_unique<SensorTessel>(0, shm.mappingName());
        return *tracker;
    }

    bool waitForState(int wanted, std::chrono::milliseconds bound = std::chrono::seconds(20)) const
    {
        return waitForSensorState(*tracker, wanted, bound);
    }

    // Streaming, with the IMU stream synchronised.
    bool waitUntilSynchronised(std::chrono::milliseconds bound = std::chrono::seconds(20)) const
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (tracker->state.load() != 2 || !tracker->enabled.load()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    std::string imuPort() const { return imu->port(); }
    std::filesystem::path dataFolder() const { return work.path() / "S1"; }

    // Order matters: the console is captured before anything prints and
    // restored after the tracker is gone.
    ConsoleCapture console;
    TempWorkDir work{"kx-kavelo"};
    std::filesystem::path previousDir;
    FakeSysfs sysfs;
    std::unique_ptr<kxtools::OmbrixSim> imu = std::make_unique<kxtools::OmbrixSim>();
    InstalledSimCamera camera;
    UdpReceiver meta;
    SharedImageNames shm;
    ScopedFakeModels models;
    ScopedFakeVins vins;
    std::map<std::string, std::string> settings;
    std::atomic<bool> triggerFrames{true};
    std::unique_ptr<SensorTessel> tracker;

private:
    std::string usb;
    std::string imuInterface;
    std::string ttyName;
    int ttyNumber = 0;
    int previousVerbosity = 0;
};

} // namespace kxtest
