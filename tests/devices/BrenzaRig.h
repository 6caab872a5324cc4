#pragma once
// A Brenza tracker on a simulated device, in this process: the simulator on
// a pseudo-terminal, listed as a Brenza port in a fake sysfs tree, holding
// the three device files; a scratch working directory with "kxHub.info"
// whose Meta, Core and Img streams go to loopback receivers and whose data
// folder holds a constellation file; model test doubles; the console
// captured. Shared by the tracker's tests and its benchmark.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigStore.h"
#include "console/Console.h"
#include "devices/SensorBrenza.h"
#include "net/UdpInputClient.h"
#include "support/ConsoleCapture.h"
#include "support/FakeModels.h"
#include "support/FakeSysfs.h"
#include "support/SettingsFile.h"
#include "support/SharedImageNames.h"
#include "support/TempWorkDir.h"
#include "support/UdpReceiver.h"
#include "tools/BrenzaSim.h"

namespace kxtest {

class BrenzaRig {
public:
    static std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

    BrenzaRig() : previousDir(std::filesystem::current_path())
    {
        std::filesystem::current_path(work.path());
        usb = sysfs.addUsbDevice("3-1", "0525", "a4a7");
        deviceInterface = sysfs.addInterface(usb, 0, "cdc_acm");
        plugDevice();
        for (const auto& [name, data] : deviceFiles())
            device->setFile(name, data);
        device->setShape(streamShape());
        std::filesystem::create_directory(dataFolder());
        work.write("S1/environmentPSEs.cfg", "0 0 0 0\n");
        settings = {
            {"General.numSensors", "1"},
            {"General.Master.sensorType", "1"},
            {"General.Master.trkMode", "2"},
            {"General.Master.initState", "1"},
            {"General.Master.logData", "1"},
            {"Communication.Master.serialPort", "auto"},
            {"Communication.Master.tcpPort", "0"},
            {"Communication.Master.inputPort", std::to_string(freeUdpPort())},
            {"Communication.Master.udpMeta", "\"" + meta.address() + "\""},
            {"Communication.Master.udpCore", "\"" + core.address() + "\""},
            {"Communication.Master.udpNft", "\"\""},
            {"Communication.Master.udpImg", "\"" + img.address() + "\""},
            {"Communication.Master.imgTx", "1"},
            {"ImgProc.Master.undistort", "1"},
            {"FusionCore.Master.profile", "8"},
        };
        previousVerbosity = verbosity;
        verbosity = 2;
    }

    ~BrenzaRig()
    {
        tracker.reset();
        verbosity = previousVerbosity;
        std::filesystem::current_path(previousDir);
    }
    BrenzaRig(const BrenzaRig&) = delete;
    BrenzaRig& operator=(const BrenzaRig&) = delete;

    static std::map<std::string, std::vector<std::uint8_t>> deviceFiles()
    {
        std::string table;
        for (int i = 0; i < 300; ++i)
            table += std::to_string(i) + " 0.1 0.2 0.3\n";  // more than one chunk
        return {{"devicePSEs.cfg", bytesOf(table)},
                {"Fisheye_calib.xml", bytesOf("<?xml version=\"1.0\"?>\n<opencv_storage><width>640</width>"
                                               "</opencv_storage>\n")},
                {"kxTxVersion.inf", bytesOf("kxTx 3.1.4\n")}};
    }

    // Images in chunks of 15,360 bytes: a 61,440-byte body read within the
    // driver's 100 ms time-out is not sure on a loaded machine, and a body
    // cut short desynchronises the stream.
    static kxtools::BrenzaSim::StreamShape streamShape()
    {
        kxtools::BrenzaSim::StreamShape shape;
        shape.chunksPerImage = 20;
        return shape;
    }

    static std::uint16_t freeUdpPort()
    {
        UdpInputClient probe(0, nullptr, nullptr);
        return probe.localPort();
    }

    // Lists the current simulated device as ttyACM<n>; a previous listing goes.
    void plugDevice()
    {
        if (!ttyName.empty())
            sysfs.removeClassDevice("tty", ttyName);
        ttyName = "ttyACM" + std::to_string(ttyNumber++);
        sysfs.addTty(deviceInterface, ttyName, device->devName());
    }

    // A new simulated device on a new pseudo-terminal, listed in place of
    // the old one, with the same files.
    void replaceDevice()
    {
        device = std::make_unique<kxtools::BrenzaSim>();
        for (const auto& [name, data] : deviceFiles())
            device->setFile(name, data);
        device->setShape(streamShape());
        plugDevice();
    }

    // Writes "kxHub.info" from settings (keys "Section.Sub.key") and loads it.
    void writeConfig() { loadSettingsFile(work.path(), settings); }

    SensorBrenza& start()
    {
        writeConfig();
        tracker = std::make_unique<SensorBrenza>(0, shm.mappingName());
        return *tracker;
    }

    bool waitForState(int wanted, std::chrono::milliseconds bound = std::chrono::seconds(20)) const
    {
        return waitForSensorState(*tracker, wanted, bound);
    }

    std::filesystem::path dataFolder() const { return work.path() / "S1"; }

    // Order matters: the console is captured before anything prints and
    // restored after the tracker is gone.
    ConsoleCapture console;
    TempWorkDir work{"kx-brenza"};
    std::filesystem::path previousDir;
    FakeSysfs sysfs;
    std::unique_ptr<kxtools::BrenzaSim> device = std::make_unique<kxtools::BrenzaSim>();
    UdpReceiver meta;
    UdpReceiver core;
    UdpReceiver img;
    SharedImageNames shm;
    ScopedFakeModels models;
    std::map<std::string, std::string> settings;
    std::unique_ptr<SensorBrenza> tracker;

private:
    std::string usb;
    std::string deviceInterface;
    std::string ttyName;
    int ttyNumber = 0;
    int previousVerbosity = 0;
};

} // namespace kxtest
