// The configuration utility's actions in this process, against the
// simulated IMU on a pseudo-terminal, the camera stand-in and a fake sysfs
// tree; the menu kit reads a script and writes into a string.
#include "devices/SensorConfigurator.h"

#include "console/Menu.h"
#include "support/FakeSysfs.h"
#include "support/SimCamera.h"
#include "support/TempWorkDir.h"
#include "tools/FirmwareImageBuilder.h"
#include "tools/OmbrixSim.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using kxtools::FirmwareFault;

// Counts occurrences that do not overlap, since each search resumes behind the last match: "aa" is
// found once in "aaa". what must not be empty, because the search moves on by its length.
std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// A Kavelo tracker (IMU at 115200 baud, 200 samples a second) listed in a
// fake sysfs tree, the camera stand-in installed, the console kit on strings.
class Configurator : public ::testing::Test {
protected:
    Configurator()
    {
        // Register 15 divides the data rate: 5 here is what makes showImuInfo print 200 in
        // ImuRegisters.
        imu.setRegister(0, 15, 5);
        // The camera is looked for on the USB device that carries the IMU's port, so the tty has
        // to hang below 9-9; FailedConnectionsLeaveBothDevicesClosed lists the same IMU on 9-8 and
        // gets no camera.
        const std::string usb = sysfs.addUsbDevice("9-9", "04b4", "f9f9");
        imuInterface = sysfs.addInterface(usb, 0, "cdc_acm");
        sysfs.addTty(imuInterface, "ttyACM0", imu.devName());
        // The console's streams are shared by the whole process. They are saved before being
        // replaced, and the destructor puts them back, as the pointers set here lead to members
        // that die with the fixture.
        saved = KxUtil::Console::io();
        KxUtil::Console::io() = {&in, &out, false};
    }
    ~Configurator() override { KxUtil::Console::io() = saved; }

    // Runs action with input as standard input; returns what it printed.
    std::string act(void (SensorConfigurator::*action)(), const std::string& input)
    {
        // str() replaces the text but leaves the stream's state alone. An earlier action may have
        // run into the end of its input, and without clear() every later read would fail at once.
        in.clear();
        in.str(input);
        // Emptied first, so that the result holds this action's text and nothing of the ones
        // before.
        out.str("");
        (utility.*action)();
        return out.str();
    }

    // The "1" picks the only listed port and the second newline answers the closing pause. A
    // failed ASSERT leaves just this helper, not the test that called it.
    void connect()
    {
        const std::string text = act(&SensorConfigurator::connect, "1\n\n");
        ASSERT_TRUE(utility.isConnected()) << text;
    }

    // Control 5 carries the data blocks of a transfer, so a count of 0 means that no block was
    // sent since the log was last cleared. Reads of the same control are not counted.
    std::size_t firmwareWrites() const
    {
        std::size_t n = 0;
        for (const auto& call : camera.sim.extensionLog())
            n += call.set && call.control == 5;
        return n;
    }

    // Written in binary, byte for byte; the stream closes on return, so the file is complete when
    // the caller gets its path. An empty vector makes an empty file, and a name used before is
    // overwritten.
    std::string writeFile(const std::string& name, const Bytes& bytes)
    {
        const auto path = work.path() / name;
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    kxtest::TempWorkDir work{"kx-configurator"};
    kxtest::FakeSysfs sysfs;
    std::string imuInterface;
    kxtools::OmbrixSim imu;
    kxtest::InstalledSimCamera camera;
    std::istringstream in;
    std::ostringstream out;
    KxUtil::Console::Io saved{};
    SensorConfigurator utility;
};

TEST_F(Configurator, ActionsWhileDisconnected)
{
    using Action = void (SensorConfigurator::*)();
    for (const Action action : {&SensorConfigurator::disconnect, &SensorConfigurator::showImuInfo,
                                &SensorConfigurator::showDeviceInfo, &SensorConfigurator::getImageFormat,
                                &SensorConfigurator::setImageFormat, &SensorConfigurator::programFirmware}) {
        EXPECT_EQ(act(action, "\n"), "Not connected\n\nPress ENTER to continue...");
        // A second read would have met the end of the input, and tellg() would then give -1.
        EXPECT_EQ(in.tellg(), 1) << "one ENTER read";
    }
    // Its own line, then the one of the disconnect it ends with.
    EXPECT_EQ(act(&SensorConfigurator::resetDevice, "\n\n"),
              "Not connected\nNot connected\n\nPress ENTER to continue...");
    // Two newlines were offered and one was taken: the reset and the disconnect it ends with share
    // a single pause.
    EXPECT_EQ(in.tellg(), 1);
    EXPECT_TRUE(camera.sim.extensionLog().empty());
}

// The port is padded on the left to 15 columns: a name of 11 characters gets 4 spaces. The
// expected text is built with 15 minus the name's length, so the name must not be longer than
// that.
TEST_F(Configurator, ConnectChoosesAPortAndRefusesASecondConnection)
{
    // Device 0 becomes 255 as an 8-bit index: no such port.
    EXPECT_EQ(act(&SensorConfigurator::connect, "0\n\n"),
              "    #           Port           Type\n    1" + std::string(15 - imu.port().size(), ' ') + imu.port() +
                  "         Kavelo\n\nDevice [1] \nInvalid selection\n\nPress ENTER to continue...");
    EXPECT_FALSE(utility.isConnected());
    // The empty first line accepts the default in "Device [1]"; the second newline ends the pause.
    std::string text = act(&SensorConfigurator::connect, "\n\n");
    EXPECT_NE(text.find("Connecting...\nDevice connected (" + imu.port() + ")\n"), std::string::npos) << text;
    EXPECT_EQ(camera.sim.openedPath(), kxtools::SimCameraBackend::defaultPath);
    // One newline is enough here: the refusal comes before the device prompt, which leaves only
    // the pause to answer.
    EXPECT_EQ(act(&SensorConfigurator::connect, "\n"), "Already connected\n\nPress ENTER to continue...");

    EXPECT_EQ(act(&SensorConfigurator::disconnect, "\n"), "Disconnected\n\nPress ENTER to continue...");
    EXPECT_FALSE(utility.isConnected());
}

TEST_F(Configurator, FailedConnectionsLeaveBothDevicesClosed)
{
    // A listed port whose device file is not there.
    sysfs.removeClassDevice("tty", "ttyACM0");
    // Still on the camera's own USB device, so the missing device file is the one thing that can
    // make this attempt fail.
    sysfs.addTty(imuInterface, "ttyACM1", "pts/kx-missing");
    std::string text = act(&SensorConfigurator::connect, "1\n\n");
    EXPECT_NE(text.find("Connecting...\nFailed to open Ombrix: Unable to open port..."), std::string::npos) << text;
    EXPECT_FALSE(utility.isConnected());

    // The IMU answers, but on a USB device without the camera.
    sysfs.removeClassDevice("tty", "ttyACM1");
    // The same vendor and product numbers as 9-9, so the port is listed as a tracker and can be
    // chosen. The IMU is open by the time the camera turns out to be missing, and has to be closed
    // again.
    const std::string other = sysfs.addUsbDevice("9-8", "04b4", "f9f9");
    sysfs.addTty(sysfs.addInterface(other, 0, "cdc_acm"), "ttyACM2", imu.devName());
    text = act(&SensorConfigurator::connect, "1\n\n");
    EXPECT_NE(text.find("Connecting...\nFailed to open video device: "), std::string::npos) << text;
    EXPECT_FALSE(utility.isConnected());

    // Nothing stayed open: the same port and the camera connect at once.
    sysfs.removeClassDevice("tty", "ttyACM2");
    sysfs.addTty(imuInterface, "ttyACM3", imu.devName());
    connect();
}

TEST_F(Configurator, ImuRegisters)
{
    connect();
    EXPECT_EQ(act(&SensorConfigurator::showImuInfo, "\n"),
              "Serial:      77881AB\nFirmware:    1.3\nType:        4\nBaud Rate:   115200\nData Rate:   200\n"
              "Packet Type: 3\n\nPress ENTER to continue...");
    // Rate registers of 0 divide nothing.
    imu.setRegister(0, 14, 0);
    imu.setRegister(0, 15, 0);
    // Both registers are read afresh by each showImuInfo, so the zeros show up without a new
    // connection.
    const std::string text = act(&SensorConfigurator::showImuInfo, "\n");
    EXPECT_NE(text.find("Baud Rate:   N/A\nData Rate:   N/A\n"), std::string::npos) << text;
}

TEST_F(Configurator, CameraInformationAndImageFormat)
{
    connect();
    EXPECT_EQ(act(&SensorConfigurator::showDeviceInfo, "\n"),
              "Firmware:    v3.7\nUSB:         USB 2.0\nImager:      AR0135\nOmbrix SN:  123456AB\n"
              "NVRAM:       8192 bytes\nLine length: 2.5e-05 sec\n\nPress ENTER to continue...");
    // Stays on for the rest of the test: the image format actions below have to work without the
    // device information.
    camera.sim.setFailDeviceInfoGet(true);
    // rfind with position 0 can match only at the start, so this tests the beginning of the text
    // and leaves open the reason behind the colon.
    EXPECT_EQ(act(&SensorConfigurator::showDeviceInfo, "\n").rfind("Failed to fetch device info: ", 0), 0u);

    auto format = camera.sim.control(6);
    format[0] = 1;
    // Byte 0 is the format index. Byte 2 gets a recognisable value to show later that setting a
    // format changes the index within the block it read, and does not overwrite the rest.
    format[2] = 0x5A;
    camera.sim.setControl(6, format);
    const std::string table = "   ID     Resolution  Description    \n"
                              "    0      640 x 480  Monochrome YUY2\n"
                              "  * 1     1280 x 960  RAW            \n"
                              "    2      640 x 480  RAW            \n";
    EXPECT_EQ(act(&SensorConfigurator::getImageFormat, "\n"), table + "\nPress ENTER to continue...");

    // Out of range: nothing written.
    const auto before = camera.sim.control(6);
    EXPECT_EQ(act(&SensorConfigurator::setImageFormat, "3\n\n"),
              table + "\nFormat [1] \nInvalid selection\n\nPress ENTER to continue...");
    EXPECT_EQ(camera.sim.control(6), before);

    EXPECT_EQ(act(&SensorConfigurator::setImageFormat, "2\n\n"),
              table + "\nFormat [1] \nFormat set successfully; Reset required\n\nPress ENTER to continue...");
    EXPECT_EQ(camera.sim.control(6)[0], 2);
    EXPECT_EQ(camera.sim.control(6)[2], 0x5A);

    // An index outside the table, as 0 to 2 are listed: it is reported by number instead of being
    // looked up.
    format = camera.sim.control(6);
    format[0] = 7;
    camera.sim.setControl(6, format);
    EXPECT_EQ(act(&SensorConfigurator::getImageFormat, "\n"), "Image format: unknown (7)\n\nPress ENTER to continue...");
}

// A device or format number the 8-bit prompt cannot hold is asked again
// (here cancelled then), never wrapped onto a listed one: 257 is not 1.
TEST_F(Configurator, NumbersBeyondEightBitsSelectNothing)
{
    // Cut to 8 bits, 256 would be 0 and 257 would be 1. 4294967297 is 2^32 + 1, which would become
    // 1 already when cut to 32 bits.
    const char* const numbers[] = {"256", "257", "4294967297"};
    for (const char* number : numbers) {
        const std::string text = act(&SensorConfigurator::connect, std::string(number) + "\n\x04\n");
        // The prompt appears twice: once for the number it refuses and once more for the \x04 that
        // cancels.
        EXPECT_EQ(count(text, "Device [1] "), 2u) << number << ": " << text;
        EXPECT_EQ(text.find("Connecting"), std::string::npos) << number;
        EXPECT_FALSE(utility.isConnected()) << number;
    }
    // Only now, since a connected utility refuses connect before it asks for a device.
    connect();
    auto format = camera.sim.control(6);
    format[0] = 1;
    camera.sim.setControl(6, format);
    for (const char* number : numbers) {
        const std::string text = act(&SensorConfigurator::setImageFormat, std::string(number) + "\n\x04\n");
        EXPECT_EQ(count(text, "Format [1] "), 2u) << number << ": " << text;
        EXPECT_EQ(text.find("Format set"), std::string::npos) << number;
        EXPECT_EQ(camera.sim.control(6), format) << number;
    }
}

// Spinner runs ("(x)\r") taken out, and the carriage return each ends with.
std::string withoutSpinner(std::string text)
{
    // at is the position of ")", so a run starts two before it and is four characters long:
    // "go(-)\r(/)\r" becomes "go(/)\r", then "go". This has to come before the loop below, which
    // removes the carriage returns that mark a run. It stops at the first ")\r" that does not end
    // a run.
    for (std::size_t at; (at = text.find(")\r")) != std::string::npos && at >= 2 && text[at - 2] == '(';)
        text.erase(at - 2, 4);
    for (std::size_t at; (at = text.find('\r')) != std::string::npos;)
        text.erase(at, 1);
    return text;
}

TEST_F(Configurator, FirmwareProgrammedAndVerified)
{
    connect();
    const Bytes image = kxtools::sampleFirmwareImage(2000, 7);
    const std::string path = writeFile("good.img", image);
    // The lines answer in turn: the path, "y" to the upgrade, an empty line that takes the default
    // yes to verifying, and the ENTER of the pause.
    EXPECT_EQ(withoutSpinner(act(&SensorConfigurator::programFirmware, path + "\ny\n\n\n")),
              "File path [] Begin firmware upgrade? [n] \nUpgrading...\nFirmware upgrade complete\n\n"
              "Verify firmware? [y] \nVerifying...\nVerification complete\nDevice reset required\n\n"
              "Press ENTER to continue...");
    // The whole firmware area, of which the image fills the beginning. The comparison runs over
    // the image's length, so the area must be at least that long.
    const Bytes area = camera.sim.firmware();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), area.begin()));

    // A read-back that differs in one byte.
    camera.sim.setReadBackFlip(std::make_pair(1u, std::size_t{1234}));
    const std::string text = withoutSpinner(act(&SensorConfigurator::programFirmware, path + "\ny\ny\n\n"));
    EXPECT_NE(text.find("Verifying...\nVerification failed. Please try again.\n"), std::string::npos) << text;
}

TEST_F(Configurator, NothingIsWrittenForARefusedOrRejectedImage)
{
    connect();
    const Bytes valid = kxtools::sampleFirmwareImage(600, 3);
    const std::string checksum = "Invalid firmware image checksum";
    struct Case {
        const char* name;
        std::string path;
        std::string answer;  // to "Begin firmware upgrade?"
        std::string printed;
    };
    const std::string missing = (work.path() / "none.img").string();
    // Every file is written while this list is built, before the first action runs. The two cases
    // that share valid.img write the same bytes to it.
    const std::vector<Case> cases = {
        {"missing", missing, "y", "Failed to load file: " + missing},
        {"empty", writeFile("empty.img", {}), "y", "Failed to load file: "},
        {"a folder", work.path().string(), "y", "Failed to load file: " + work.path().string()},
        {"declined", writeFile("valid.img", valid), "n", "Begin firmware upgrade? [n] \nPress ENTER"},
        {"default answer", writeFile("valid.img", valid), "", "Begin firmware upgrade? [n] \nPress ENTER"},
        {"one byte", writeFile("one.img", {0x43}), "y", "File format error - failed to parse file header"},
        {"signature", writeFile("sig.img", kxtools::withFirmwareFault(valid, FirmwareFault::wrongSignature)), "y",
         "Invalid firmware image signature: 0x1234"},
        {"wrong sum", writeFile("sum.img", kxtools::withFirmwareFault(valid, FirmwareFault::wrongChecksum)), "y",
         checksum},
        {"cut before the checksum", writeFile("cut.img", kxtools::withFirmwareFault(valid, FirmwareFault::noChecksum)),
         "y", checksum},
        {"count beyond the file",
         writeFile("count.img", kxtools::withFirmwareFault(valid, FirmwareFault::countPastEnd)), "y", checksum},
    };
    for (const Case& c : cases) {
        // A case may end before it has read all these lines; what is left over does not reach the
        // next one, because act replaces the input.
        const std::string text = act(&SensorConfigurator::programFirmware, c.path + "\n" + c.answer + "\n\n");
        EXPECT_NE(text.find(c.printed), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(text.find("Upgrading"), std::string::npos) << c.name;
        EXPECT_EQ(count(text, "Press ENTER to continue..."), 1u) << c.name;
    }
    // Checked once after the loop: the log is not cleared in between, so a single block sent by
    // any case, or by the connection, would show.
    EXPECT_EQ(firmwareWrites(), 0u);
}

TEST_F(Configurator, ResetDisconnects)
{
    connect();
    // Drops what the connection sent, so that the first entry below belongs to the reset.
    camera.sim.clearExtensionLog();
    EXPECT_EQ(act(&SensorConfigurator::resetDevice, "\n"),
              "Reset complete\nDisconnected\n\nPress ENTER to continue...");
    EXPECT_FALSE(utility.isConnected());
    const auto log = camera.sim.extensionLog();
    ASSERT_FALSE(log.empty());
    // Control 2 set to 2 is the camera's reset request. It must come first, ahead of anything the
    // disconnect that follows may send.
    EXPECT_TRUE(log.front().set && log.front().control == 2 && log.front().data == Bytes{2});
}

TEST_F(Configurator, CancelledPromptsEndTheAction)
{
    // End of input at the device number, the format and the file path: the
    // action ends without waiting for ENTER.
    EXPECT_EQ(count(act(&SensorConfigurator::connect, ""), "Press ENTER"), 0u);
    EXPECT_FALSE(utility.isConnected());
    // Works although the cancelled attempt used up its input, as act clears the stream's state.
    connect();
    EXPECT_EQ(count(act(&SensorConfigurator::setImageFormat, "\x04\n"), "Press ENTER"), 0u);
    EXPECT_EQ(count(act(&SensorConfigurator::programFirmware, ""), "Press ENTER"), 0u);
}

TEST_F(Configurator, RunEndsAtEndOfInputAndAsksBeforeQuitting)
{
    // "n" and a cancelled answer show the menu again; "y" quits.
    in.str("0\nn\n0\n\x04\n0\ny\n");
    utility.run();
    // Shown at the start, after "n" and after the cancelled answer makes three; "y" to the third
    // question ends run before a fourth.
    EXPECT_EQ(count(out.str(), "kxHub v5.06 -- Configuration Utility"), 3u);
    EXPECT_EQ(count(out.str(), "Quit? [n] "), 3u);

    // Input ends inside a sub-menu: each menu is left once, no question
    // asked.
    in.clear();
    in.str("4\n");
    out.str("");
    utility.run();
    // Once before "4" opens the sub-menu and once when the end of input has left it; the main menu
    // then meets the same end and run returns.
    EXPECT_EQ(count(out.str(), "kxHub v5.06 -- Configuration Utility"), 2u);
    EXPECT_EQ(count(out.str(), "Get Image Format"), 1u);
    EXPECT_EQ(count(out.str(), "Quit?"), 0u);
}

} // namespace
