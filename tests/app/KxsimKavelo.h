#pragma once
// What the program tests against a live `kxsim kavelo` share: a working
// directory with the simulator's scene tables in S1, the settings of one
// Kavelo tracker recording it in mode 2 with its Meta stream to a receiver
// of the test's and a free command port, the simulator itself (started
// again to plug the tracker in anew), and kxHub's environment pointing at
// it. Header-only.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/StreamStart.h"
#include "datalog/RecordManager.h"
#include "support/FreePort.h"
#include "support/ProcessRunner.h"
#include "support/ProgramSharedMemory.h"
#include "support/Sanitized.h"
#include "support/SettingsText.h"
#include "support/TempWorkDir.h"
#include "support/UdpReceiver.h"
#include "tools/SerialFaultRelay.h"

namespace kxtest {

class KxsimKavelo : public ::testing::Test {
protected:
    explicit KxsimKavelo(const char* workName) : work(workName) {}

    void SetUp() override
    {
        namespace fs = std::filesystem;
        fs::copy(fs::path(KX_SOURCE_DIR) / "examples" / "kxsim-kavelo" / "S1", work.path() / "S1");
        settings = {
            {"General.numSensors", "1"},
            {"General.Master.sensorType", "2"},
            {"General.Master.trkMode", "2"},
            {"General.Master.initState", "1"},
            {"General.Master.logData", "1"},
            {"Communication.Master.serialPort", "auto"},
            {"Communication.Master.tcpPort", std::to_string(tcpPort)},
            {"Communication.Master.inputPort", "0"},
            {"Communication.Master.imgTx", "0"},
            {"Communication.Master.udpMeta", "\"" + meta.address() + "\""},
            {"Communication.Master.udpCore", "\"\""},
            {"Communication.Master.udpNft", "\"\""},
            {"Communication.Master.udpImg", "\"\""},
            {"Kavelo.Master.omDataDiv", "5"},
            {"Kavelo.Master.frameInterval", "50000"},
            {"ImgProc.Master.undistort", "1"},
        };
        writeSettings();
        ASSERT_TRUE(startSimulator()) << simulator->output() << simulator->errors();
    }

    void TearDown() override
    {
        if (simulator) {
            simulator->signal(SIGINT);
            simulator->wait(std::chrono::seconds(30));
        }
    }

    // "kxHub.info" from settings.
    void writeSettings() const { work.write("kxHub.info", settingsFileText(settings)); }

    bool startSimulator()
    {
        simulator = std::make_unique<RunningProcess>(bin / "kxsim", std::vector<std::string>{"kavelo", "--root", "sim"},
                                                     work.path());
        return simulator->waitForLine("simulated; Ctrl+C ends it.", std::chrono::seconds(60) * slowdown);
    }

    // The tracker plugged in anew, after a start that failed on a busy machine.
    bool replug()
    {
        simulator->signal(SIGINT);
        simulator->wait(std::chrono::seconds(30));
        const bool started = startSimulator();
        EXPECT_TRUE(started) << simulator->output() << simulator->errors();
        return started;
    }

    // A damaged line between the running simulator's IMU and kxHub: the
    // simulator's device tree names the relay's pseudo-terminal in place of
    // the IMU's, so kxHub's port search opens the relay. Call it before kxHub
    // starts (and again after a replug); the caller owns the relay.
    std::unique_ptr<kxtools::SerialFaultRelay> relayTheImu()
    {
        const std::string out = simulator->output();
        const auto valueOf = [&out](const std::string& key) {
            const auto at = out.find(key);
            EXPECT_NE(at, std::string::npos) << key << " not in: " << out;
            if (at == std::string::npos)
                return std::string();
            return out.substr(at + key.size(), out.find('\n', at) - at - key.size());
        };
        auto relay = std::make_unique<kxtools::SerialFaultRelay>(valueOf("Communication.serialPort "),
                                                                 kxtools::RelayFraming::ombrix);
        const std::string devPrefix = "/dev/";
        std::string devName = relay->port();
        if (devName.rfind(devPrefix, 0) == 0)
            devName.erase(0, devPrefix.size());
        const auto uevent = std::filesystem::path(valueOf("KX_SYSFS_ROOT=")) / "class" / "tty" / "ttyACM0" / "uevent";
        std::ofstream(uevent, std::ios::binary | std::ios::trunc) << "MAJOR=166\nMINOR=0\nDEVNAME=" << devName << "\n";
        return relay;
    }

    // kxHub's environment: the simulator's device tree and camera.
    ProcessOptions hubOptions() const { return simulatorHubOptions(work.path() / "sim"); }

    ProgramSharedMemory shm;
    TempWorkDir work;
    UdpReceiver meta;
    const std::uint16_t tcpPort = freePort(SOCK_STREAM);
    const std::filesystem::path bin = programPath().parent_path();
    std::map<std::string, std::string> settings;
    std::unique_ptr<RunningProcess> simulator;
};

// A recording's IMU and image files read through: each must end on a whole
// record, as the logger never leaves one cut. How many records each holds.
struct RecordsRead {
    std::uint64_t imu = 0;
    std::uint64_t image = 0;
};

inline RecordsRead readRecordingThrough(const std::filesystem::path& folder)
{
    SCOPED_TRACE(folder.string());
    DataLogger::RecordManager log(folder.string());
    DataLogger::IMURecord imu;
    while (log.nextImuRecord(imu))
        ;
    DataLogger::ImageRecord image;
    while (log.nextImageRecord(image))
        ;
    EXPECT_EQ(log.readEnd(DataLogger::LogFile::imu), DataLogger::ReadEnd::clean);
    EXPECT_EQ(log.readEnd(DataLogger::LogFile::image), DataLogger::ReadEnd::clean);
    return {log.wholeRecordsRead(DataLogger::LogFile::imu), log.wholeRecordsRead(DataLogger::LogFile::image)};
}

} // namespace kxtest
