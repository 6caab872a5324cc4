#pragma once
// A Brenza tracker on a simulated device, in this process: the simulator on
// a pseudo-terminal, listed as a Brenza port in a fake sysfs tree, holding
// the three device files; a scratch working directory with "kxHub.info"
// whose Meta, Core and Img streams go to loopback receivers and whose data
// folder holds a constellation file; model test doubles; the console
// captured. Shared by the tracker's tests and its benchmark.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/SensorBrenza.h"
#include "devices/TrackerRig.h"
#include "tools/BrenzaSim.h"

namespace kxtest {

class BrenzaRig : public TrackerRig<SensorBrenza> {
public:
    static std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

    // The tests' devices wait for a host that falls behind the stream
    // (BrenzaSim::setFollowHost): a slow host must not meet time-outs and
    // backlogs a busy simulator made. The benchmark's keep their own time.
    enum class Stream { followsHost, ownTime };

    explicit BrenzaRig(Stream pace = Stream::followsHost)
        : TrackerRig("kx-brenza", "3-1", "0525", "a4a7"), stream(pace)
    {
        setUpDevice();
        std::filesystem::create_directory(dataFolder());
        work.write("S1/environmentPSEs.cfg", "0 0 0 0\n");
        settings.insert({
            {"General.Master.sensorType", "1"},
            {"General.Master.logData", "1"},
            {"Communication.Master.udpCore", "\"" + core.address() + "\""},
            {"Communication.Master.udpImg", "\"" + img.address() + "\""},
            {"Communication.Master.imgTx", "1"},
            {"FusionCore.Master.profile", "8"},
        });
    }

    ~BrenzaRig() { tracker.reset(); }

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

    // Lists the current simulated device as ttyACM<n>; a previous listing goes.
    void plugDevice() { plugSerial(device->devName()); }

    // A new simulated device on a new pseudo-terminal, listed in place of
    // the old one, with the same files.
    void replaceDevice()
    {
        device = std::make_unique<kxtools::BrenzaSim>();
        setUpDevice();
    }

    std::unique_ptr<kxtools::BrenzaSim> device = std::make_unique<kxtools::BrenzaSim>();
    UdpReceiver core;
    UdpReceiver img;

private:
    Stream stream;
    void setUpDevice()
    {
        for (const auto& [name, data] : deviceFiles())
            device->setFile(name, data);
        device->setShape(streamShape());
        device->setFollowHost(stream == Stream::followsHost);
        plugDevice();
    }
};

} // namespace kxtest
