#pragma once
// What the program tests with one tracker on simulated hardware share: the
// program's working directory with a sysfs tree for its device search
// (KX_SYSFS_ROOT), loopback receivers of its Meta and Core streams, a free
// command port, its shared-memory block removed afterwards, and the
// settings of a tracker that streams there.
#include <cstdint>
#include <map>
#include <string>

#include "platform/Sysfs.h"
#include "support/FreePort.h"
#include "support/ProcessRunner.h"
#include "support/ProgramSharedMemory.h"
#include "support/SettingsText.h"
#include "support/TempWorkDir.h"
#include "support/UdpReceiver.h"
#include "tools/SysfsTree.h"

namespace kxtest {

struct ProgramRig {
    explicit ProgramRig(const char* workName) : work(workName) {}

    // The serial function of a new USB device, where its tty is listed.
    std::string addSerialFunction(const char* usbKey, const char* vendor, const char* product)
    {
        return tree.addInterface(tree.addUsbDevice(usbKey, vendor, product), 0, "cdc_acm");
    }

    // One tracker of the type on the port, streaming as soon as it is found,
    // logging, its Meta and Core streams to the receivers, no Img stream;
    // keys "Section.Sub.key".
    std::map<std::string, std::string> trackerSettings(int sensorType, const std::string& serialPort) const
    {
        return {
            {"General.numSensors", "1"},
            {"General.Master.sensorType", std::to_string(sensorType)},
            {"General.Master.trkMode", "2"},
            {"General.Master.initState", "1"},
            {"General.Master.logData", "1"},
            {"Communication.Master.serialPort", serialPort},
            {"Communication.Master.tcpPort", std::to_string(tcpPort)},
            {"Communication.Master.inputPort", "0"},
            {"Communication.Master.udpMeta", "\"" + meta.address() + "\""},
            {"Communication.Master.udpCore", "\"" + core.address() + "\""},
            {"Communication.Master.udpNft", "\"\""},
            {"Communication.Master.udpImg", "\"\""},
            {"Communication.Master.imgTx", "0"},
        };
    }

    void writeConfig(const std::map<std::string, std::string>& settings) const
    {
        work.write("kxHub.info", settingsFileText(settings));
    }

    // The program's environment: the sysfs tree.
    ProcessOptions options() const
    {
        ProcessOptions o;
        o.environment = {{platform::sysfsRootVariable, tree.root()}};
        return o;
    }

    TempWorkDir work;
    kxtools::SysfsTree tree{work.path() / "sysfs"};
    UdpReceiver meta;
    UdpReceiver core;
    ProgramSharedMemory sharedMemory;
    std::uint16_t tcpPort = freePort(SOCK_STREAM);
};

} // namespace kxtest
