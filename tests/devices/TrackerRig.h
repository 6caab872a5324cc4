#pragma once
// What the in-process tracker rigs (BrenzaRig, KaveloRig) share: the console
// captured at verbosity 2, a scratch working directory made current, a fake
// sysfs tree with the tracker's USB device and its serial function, the
// settings every tracker needs (the Meta stream to a loopback receiver, no
// command server, automatic port search), the shared image names, model
// test doubles, and the tracker built from the settings written to
// "kxHub.info". A rig adds its simulated hardware and its own settings, and
// ends the tracker first in its destructor, as the tracker uses that
// hardware.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "console/Console.h"
#include "support/ConsoleCapture.h"
#include "support/FakeModels.h"
#include "support/FakeSysfs.h"
#include "support/FreePort.h"
#include "support/Sanitized.h"
#include "support/SettingsFile.h"
#include "support/SharedImageNames.h"
#include "support/TempWorkDir.h"
#include "support/UdpReceiver.h"

namespace kxtest {

template <class Tracker>
class TrackerRig {
public:
    TrackerRig(const TrackerRig&) = delete;
    TrackerRig& operator=(const TrackerRig&) = delete;

    // Writes "kxHub.info" from settings (keys "Section.Sub.key") and loads it.
    void writeConfig() { loadSettingsFile(work.path(), settings); }

    Tracker& start()
    {
        writeConfig();
        tracker = std::make_unique<Tracker>(0, shm.mappingName());
        return *tracker;
    }

    bool waitForState(int wanted, std::chrono::milliseconds bound = std::chrono::seconds(20 * slowdown)) const
    {
        return waitForSensorState(*tracker, wanted, bound);
    }

    std::filesystem::path dataFolder() const { return work.path() / "S1"; }

    // Order matters: the console is captured before anything prints and
    // restored after the tracker is gone.
    ConsoleCapture console;
    TempWorkDir work;
    std::filesystem::path previousDir;
    FakeSysfs sysfs;
    UdpReceiver meta;
    SharedImageNames shm;
    ScopedFakeModels models;
    std::map<std::string, std::string> settings;
    std::unique_ptr<Tracker> tracker;

protected:
    // usbKey, vendor, product: the tracker's USB device in the sysfs tree.
    TrackerRig(const char* workName, const char* usbKey, const char* vendor, const char* product)
        : work(workName), previousDir(std::filesystem::current_path())
    {
        std::filesystem::current_path(work.path());
        serialInterface = sysfs.addInterface(sysfs.addUsbDevice(usbKey, vendor, product), 0, "cdc_acm");
        settings = {
            {"General.numSensors", "1"},
            {"General.Master.trkMode", "2"},
            {"General.Master.initState", "1"},
            {"Communication.Master.serialPort", "auto"},
            {"Communication.Master.tcpPort", "0"},
            {"Communication.Master.inputPort", std::to_string(freePort(SOCK_DGRAM))},
            {"Communication.Master.udpMeta", "\"" + meta.address() + "\""},
            {"Communication.Master.udpNft", "\"\""},
            {"ImgProc.Master.undistort", "1"},
        };
        previousVerbosity = verbosity;
        verbosity = 2;
    }

    ~TrackerRig()
    {
        tracker.reset();
        verbosity = previousVerbosity;
        std::filesystem::current_path(previousDir);
    }

    // Lists the pseudo-terminal devName as ttyACM<n> on the USB device's
    // serial function; a previous listing goes.
    void plugSerial(const std::string& devName)
    {
        if (!ttyName.empty())
            sysfs.removeClassDevice("tty", ttyName);
        ttyName = "ttyACM" + std::to_string(ttyNumber++);
        sysfs.addTty(serialInterface, ttyName, devName);
    }

private:
    std::string serialInterface;
    std::string ttyName;
    int ttyNumber = 0;
    int previousVerbosity = 0;
};

} // namespace kxtest
