// The real kxHub running its configuration utility from a script on
// standard input, against a Kavelo tracker on simulated hardware hosted by
// this test: the simulated IMU on a pseudo-terminal and the camera stand-in
// on a local socket, found through a sysfs tree that also lists a Brenza
// device and a serial adapter.
#include "devices/VideoBackendFactory.h"
#include "platform/Sysfs.h"
#include "support/ProcessRunner.h"
#include "support/ProgramSharedMemory.h"
#include "support/TempWorkDir.h"
#include "support/TextFiles.h"
#include "app/TerminalStops.h"
#include "tools/CameraSocketServer.h"
#include "tools/FirmwareImageBuilder.h"
#include "tools/OmbrixSim.h"
#include "tools/SimCameraBackend.h"
#include "tools/SysfsTree.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// The spinner's "(x)\r" runs and every other carriage return taken out.
std::string withoutSpinner(std::string text)
{
    for (std::size_t at; (at = text.find(")\r")) != std::string::npos && at >= 2 && text[at - 2] == '(';)
        text.erase(at - 2, 4);
    replaceAll(text, "\r", "");
    return text;
}

struct Rig {
    // imuBaud: the simulated IMU's; the utility's detection tries 115200 first.
    explicit Rig(std::uint32_t imuBaud = 460800) : imu(imuBaud) { setUp(); }

    kxtest::TempWorkDir work{"kx-config-utility"};
    kxtools::OmbrixSim imu;
    kxtools::SysfsTree tree{work.path() / "sysfs"};
    kxtools::SimCameraBackend camera;
    std::unique_ptr<kxtools::CameraSocketServer> server;

    void setUp()
    {
        imu.setRegister(0, 15, 5);
        const std::string kavelo = tree.addUsbDevice("9-9", "04b4", "f9f9");
        tree.addTty(tree.addInterface(kavelo, 0, "cdc_acm"), "ttyACM0", imu.devName());
        const std::string brenza = tree.addUsbDevice("3-1", "0525", "a4a7");
        tree.addTty(tree.addInterface(brenza, 0, "cdc_acm"), "ttyACM1", "ttyACM1");
        const std::string adapter = tree.addUsbDevice("3-2", "10c4", "ea60");
        tree.addTty(tree.addChildDevice(tree.addInterface(adapter, 0, "cp210x"), "ttyUSB0", "usb-serial", "cp210x"),
                    "ttyUSB0", "ttyUSB0");
        auto format = camera.control(6);
        format[0] = 1;
        format[2] = 0x5A;
        camera.setControl(6, format);
        server = std::make_unique<kxtools::CameraSocketServer>(camera, (work.path() / "camera.sock").string());
        work.write("kxHub.info", "Version 2.08\nGeneral\n{\n  numSensors 1\n  Master\n  {\n    sensorType 2\n  }\n}\n");
    }

    kxtest::ProcessOptions options() const
    {
        kxtest::ProcessOptions o;
        o.environment = {{platform::sysfsRootVariable, tree.root()}, {cameraSimulatorVariable, server->path()}};
        return o;
    }

    // Runs kxHub with args, the script as its standard input.
    kxtest::ProcessResult run(const std::vector<std::string>& args, const std::string& script) const
    {
        kxtest::ProcessOptions o = options();
        o.holdStdin = true;
        kxtest::RunningProcess hub(kxtest::programPath(), args, work.path(), o);
        hub.writeInput(script);
        hub.closeInput();
        return hub.wait(120s);
    }
};

TEST(ConfigUtilityProgram, ScriptedSession)
{
    Rig rig;
    const Bytes image = kxtools::sampleFirmwareImage(3000, 5);
    {
        std::ofstream file(rig.work.path() / "fw.img", std::ios::binary);
        file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    const std::string script = "1\n0\n\n"                  // Connect, device 0
                               "1\n1\n\n"                  // Connect, device 1
                               "3\n1\n\n0\n"               // Ombrix: Get Info
                               "4\n1\n\n2\n\n3\n2\n\n"     // Video: Get Info, Get and Set Image Format
                               "4\nfw.img\ny\n\n\n"        // Program Firmware, verified
                               "5\n\n0\n"                  // Reset Device
                               "0\nn\n0\ny\n";             // Quit? no, then yes
    const auto result = rig.run({"--config"}, script);
    ASSERT_FALSE(result.timedOut) << result.out;
    EXPECT_EQ(result.exitCode, 0) << result.out;

    std::string expected = kxtest::readText(fs::path(KX_SOURCE_DIR) / "tests/app/data/config_utility_session.txt");
    const std::string port = rig.imu.port();
    ASSERT_LE(port.size(), 15u);
    replaceAll(expected, "@PORT_COLUMN@", std::string(15 - port.size(), ' ') + port);
    replaceAll(expected, "@PORT@", port);
    EXPECT_EQ(withoutSpinner(result.out), expected);

    const auto format = rig.camera.control(6);
    EXPECT_EQ(format[0], 2);
    EXPECT_EQ(format[2], 0x5A);
    const Bytes area = rig.camera.firmware();
    ASSERT_GE(area.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), area.begin()));
    bool resetSeen = false;
    for (const auto& call : rig.camera.extensionLog())
        resetSeen = resetSeen || (call.set && call.control == 2 && call.data == Bytes{2});
    EXPECT_TRUE(resetSeen);
}

// Application mode 3 runs the utility too; input that ends at a prompt
// ends the program instead of showing the menu for ever.
TEST(ConfigUtilityProgram, InputEndingAtAPromptEndsTheProgram)
{
    Rig rig;
    rig.work.write("kxHub.info", "Version 2.08\nGeneral\n{\n  appMode 3\n  numSensors 1\n}\n");
    // Connect, then the input ends at the device number.
    const auto result = rig.run({}, "1\n");
    ASSERT_FALSE(result.timedOut) << result.out;
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_NE(result.out.find("kxHub v5.06 -- Configuration Utility"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Device [1] "), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Quit?"), std::string::npos) << result.out;
}

// Ctrl+C, SIGINT, SIGTERM and SIGHUP end the utility at once wherever it
// waits for an answer, with exit code 0, and the connected tracker is let
// go first: closing the camera switches its illuminator off.
TEST(ConfigUtilityProgram, StopsEndItAtMenusAndPromptsAndLetTheDeviceGo)
{
    struct Place {
        const char* name;
        std::string typed;  // after the connection
        const char* shown;  // last, once the program waits there
    };
    const Place places[] = {
        {"main menu", "", "Selection: "},
        {"Format prompt", "4\n3\n", "Format [1] "},
    };
    for (const Place& place : places) {
        for (const kxtest::TerminalStop& stop : kxtest::terminalStops) {
            SCOPED_TRACE(std::string(place.name) + ", " + stop.name);
            Rig rig(115200);
            kxtest::ProcessOptions o = rig.options();
            o.terminal = true;
            kxtest::RunningProcess hub(kxtest::programPath(), {"--config"}, rig.work.path(), o);
            ASSERT_TRUE(hub.writeInput("1\n1\n\n" + place.typed));
            ASSERT_TRUE(hub.waitForText("Device connected", 60s)) << hub.output();
            ASSERT_TRUE(hub.waitForText(place.shown, 60s, hub.output().find("Device connected"))) << hub.output();
            ASSERT_TRUE(hub.waitUntilReadingInput(60s)) << hub.output();
            rig.camera.clearExtensionLog();
            const std::size_t beforeStop = hub.output().size();

            const kxtest::StoppedRun run = kxtest::stopAndWait(hub, stop);
            ASSERT_FALSE(run.result.timedOut) << run.result.out;
            EXPECT_EQ(run.result.termSignal, 0);
            EXPECT_EQ(run.result.exitCode, 0);
            EXPECT_LT(run.took, 5s * kxtest::slowdown);
            bool illuminatorOff = false;
            for (const auto& call : rig.camera.extensionLog())
                illuminatorOff = illuminatorOff || (call.set && call.control == 7 && call.data.size() > 8 &&
                                                    call.data[8] == 0);
            EXPECT_TRUE(illuminatorOff) << "the camera was not closed";
            // Nothing asks for an answer on the way out.
            const std::string after = run.result.out.substr(std::min(beforeStop, run.result.out.size()));
            for (const char* question : {"Selection: ", "Quit?", "Press ENTER"})
                EXPECT_EQ(after.find(question), std::string::npos) << question << " in: " << after;
        }
    }
}

} // namespace
