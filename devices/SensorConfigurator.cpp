/*
 * Binds each menu entry to a member function and loops over the menu until the user quits or input
 * ends. The connected flag ties the actions together: connect sets it only once both the IMU and
 * the camera are open, the device actions test it through requireConnected, and disconnect closes
 * both and clears it. A failure is printed with the device's own last error, and the menu goes on.
 * Memory transfers run on the calling thread while a scoped Spinner animates on a second one.
 * Firmware is loaded and checked in full before the first byte is written to the camera.
 */
#include "devices/SensorConfigurator.h"

#include "console/Menu.h"
#include "devices/OmbrixDriver.h"
#include "devices/PortSearch.h"
#include "devices/TrackerMemory.h"
#include "devices/VideoDevice.h"
#include "platform/Clock.h"
#include "platform/Signals.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using KxUtil::Console::io;

constexpr std::int32_t kaveloDeviceType = 2;
// One read from register 0 covers the block that showImuInfo picks from; the highest index it uses
// is 16.
constexpr std::size_t imuRegisterCount = 32;
constexpr int spinnerStepMs = 100;

// Looked up at each call and not kept, so output follows whatever stream the menu kit holds at
// that moment.
std::ostream& out()
{
    return *io().out;
}

// The flush matters: lines such as "Connecting..." are followed by calls that block, and the user
// has to see them first.
void printLine(const std::string& text)
{
    out() << text << "\n" << std::flush;
}

// The progress spinner runs on its own thread for as long as this lives.
class Spinner {
public:
    Spinner() : thread([this] { SensorConfigurator::progressSpinner(stop); }) {}
    // Sets the flag and waits for the thread, so nothing is drawn after the destructor returns.
    // The thread looks at the flag once per step, so this can take about 100 ms.
    ~Spinner()
    {
        stop = true;
        thread.join();
    }
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;

private:
    // Must stay declared before the thread: members are built in this order, and the thread reads
    // the flag as soon as it starts.
    std::atomic<bool> stop{false};
    std::thread thread;
};

// The whole of a regular, non-empty file. False with loaded unset: not a
// regular file, not opened or empty; false with loaded set: the read failed.
bool loadFile(const std::string& path, std::vector<std::uint8_t>& bytes, bool& loaded)
{
    loaded = false;
    // The overload with an error code makes a missing or unreadable path answer false where the
    // other one would throw.
    std::error_code ec;
    // A device, a pipe or a folder is no firmware image (and a pipe could
    // block the utility for good).
    if (!std::filesystem::is_regular_file(path, ec))
        return false;
    // Opened at its end, so that tellg gives the size at once; seekg(0) goes back to the start
    // before the read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    // A failed tellg gives -1, so this one test turns away both an unknown size and an empty file.
    const std::streamoff size = in.tellg();
    if (size <= 0)
        return false;
    // From here on a failure counts as a read error. An image too large for memory therefore
    // reaches the caller as false with loaded set, not as an exception.
    loaded = true;
    try {
        bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    // A file that shrank after its size was taken delivers fewer bytes and is reported as failed,
    // so a partly filled image is not accepted.
    return in.gcount() == size;
}

} // namespace

// The position in this list is the index exchanged with the camera by getFormatIndex and
// setFormatIndex, so entries may not be reordered: the last one, 640 x 480 RAW, is index 2.
SensorConfigurator::SensorConfigurator()
    : imu(std::make_unique<OmbrixDriver>()),
      video(std::make_unique<VideoDevice>()),
      imageFormats{{640, 480, "Monochrome YUY2"}, {1280, 960, "RAW"}, {640, 480, "RAW"}}
{
}

// Defined here because the header only declares the two device classes; the owning pointers need
// the complete types to destroy them.
SensorConfigurator::~SensorConfigurator()
{
    closeDevices();
}

// Each device is tested by itself, so this also serves a connect that opened the IMU but not the
// camera, and a second call does nothing.
void SensorConfigurator::closeDevices()
{
    if (imu->isConnected())
        imu->close();
    if (video->isOpen())
        video->close();
}

void SensorConfigurator::run()
{
    using KxUtil::Console::Menu;
    using KxUtil::Console::MenuAction;

    // Wraps a member function as a menu item. The items hold this object's pointer, which is fine
    // because the menu is a local of run and goes before the object does.
    const auto action = [this](const char* name, void (SensorConfigurator::*member)()) {
        return std::make_unique<MenuAction>(name, [this, member] { (this->*member)(); });
    };
    std::vector<std::unique_ptr<Menu>> imuItems;
    imuItems.push_back(action("Get Info", &SensorConfigurator::showImuInfo));
    std::vector<std::unique_ptr<Menu>> videoItems;
    videoItems.push_back(action("Get Info", &SensorConfigurator::showDeviceInfo));
    videoItems.push_back(action("Get Image Format", &SensorConfigurator::getImageFormat));
    videoItems.push_back(action("Set Image Format", &SensorConfigurator::setImageFormat));
    videoItems.push_back(action("Program Firmware", &SensorConfigurator::programFirmware));
    videoItems.push_back(action("Reset Device", &SensorConfigurator::resetDevice));
    std::vector<std::unique_ptr<Menu>> mainItems;
    mainItems.push_back(action("Connect", &SensorConfigurator::connect));
    mainItems.push_back(action("Disconnect", &SensorConfigurator::disconnect));
    mainItems.push_back(std::make_unique<Menu>("Ombrix...", std::move(imuItems)));
    mainItems.push_back(std::make_unique<Menu>("Video...", std::move(videoItems)));
    Menu mainMenu("kxHub v5.06 -- Configuration Utility", std::move(mainItems));

    // Leaving the main menu only leads to the question; no as well as no answer shows the menu
    // again, unless input has ended.
    for (;;) {
        mainMenu.select();
        // Input closed for good, or a stop: nothing can answer, and the menu
        // would be shown for ever.
        if (KxUtil::Console::inputEnded())
            break;
        bool quit = false;
        if (KxUtil::Console::promptYesNo("Quit?", quit) && quit)
            break;
    }
}

bool SensorConfigurator::requireConnected() const
{
    if (!connected)
        printLine("Not connected");
    return connected;
}

void SensorConfigurator::pressEnterToContinue()
{
    // A stop ends the utility: nobody is left to press ENTER.
    if (stopRequested.load())
        return;
    out() << "\nPress ENTER to continue..." << std::flush;
    std::string line;
    // An end-of-file or failure flag left by an earlier prompt would make getline return at once,
    // and the text above would scroll away unread.
    io().in->clear();
    std::getline(*io().in, line);
}

void SensorConfigurator::connect()
{
    if (connected) {
        printLine("Already connected");
        pressEnterToContinue();
        return;
    }
    std::vector<SerialPortEntry> ports;
    if (!findSerialPorts(kaveloDeviceType, "", ports)) {
        printLine("No devices detected");
        pressEnterToContinue();
        return;
    }
    std::ostream& o = out();
    o << std::right << std::setw(5) << "#" << std::setw(15) << "Port" << std::setw(15) << "Type" << "\n";
    for (std::size_t i = 0; i < ports.size(); ++i)
        o << std::setw(5) << (i + 1) << std::setw(15) << ports[i].port << std::setw(15) << "Kavelo" << "\n";
    o << "\n" << std::flush;

    std::uint8_t number = 1;
    if (!KxUtil::Console::promptValue("Device", number))
        return;
    o << "\n";
    // The list shown starts at 1, the vector at 0. An entry of 0 wraps to 255 in the 8-bit type
    // and so fails the range test below along with numbers that are too high, as long as fewer
    // than 256 ports are listed.
    const std::uint8_t chosen = static_cast<std::uint8_t>(number - 1);
    if (chosen >= ports.size()) {
        printLine("Invalid selection");
        pressEnterToContinue();
        return;
    }
    const SerialPortEntry& port = ports[chosen];
    printLine("Connecting...");
    // The chain stops at the first failure: the camera is tried only after the IMU answered, and
    // opened turns true only when both did. In the other cases closeDevices gives back whatever
    // was opened.
    bool opened = false;
    if (!imu->detect(port.port))
        printLine("Failed to open Ombrix: " + imu->lastError());
    else if (!video->open(port.cameraKey, nullptr, nullptr))
        printLine("Failed to open video device: " + video->lastError());
    else
        opened = true;
    if (opened) {
        printLine("Device connected (" + port.port + ")");
        connected = true;
    } else {
        closeDevices();
    }
    pressEnterToContinue();
}

void SensorConfigurator::disconnect()
{
    if (connected) {
        closeDevices();
        connected = false;
        printLine("Disconnected");
    } else {
        printLine("Not connected");
    }
    pressEnterToContinue();
}

void SensorConfigurator::showImuInfo()
{
    if (requireConnected()) {
        std::array<std::uint8_t, imuRegisterCount> r{};
        if (!imu->readRegisters(0, r)) {
            printLine("Failed to fetch Ombrix registers: " + imu->lastError());
        } else {
            std::ostream& o = out();
            // The serial number is three bytes, lowest first, then two letters: bytes 57, 48 and 1
            // give 57 + 12288 + 65536 = 77881.
            o << "Serial:      " << (r[4] + 256u * r[5] + 65536u * r[6]) << static_cast<char>(r[12])
              << static_cast<char>(r[13]) << "\n";
            // The major number sits in the higher register. Without the unsigned conversion the
            // stream would print these bytes as characters.
            o << "Firmware:    " << unsigned{r[2]} << "." << unsigned{r[1]} << "\n";
            o << "Type:        " << unsigned{r[7]} << "\n";
            // A rate register of 0 has no rate to show.
            o << "Baud Rate:   ";
            // The register holds a divisor of 921600, so 2 shows 460800. The data rate below works
            // the same way from 1000: a divisor of 5 shows 200.
            if (r[14] == 0)
                o << "N/A";
            else
                o << 921600u / r[14];
            o << "\nData Rate:   ";
            if (r[15] == 0)
                o << "N/A";
            else
                o << 1000u / r[15];
            o << "\nPacket Type: " << unsigned{r[16]} << "\n" << std::flush;
        }
    }
    pressEnterToContinue();
}

void SensorConfigurator::showDeviceInfo()
{
    if (requireConnected()) {
        VideoDeviceInfo info;
        if (!video->getDeviceInfo(info)) {
            printLine("Failed to fetch device info: " + video->lastError());
        } else {
            const char* imager = info.imagerCode == 2 ? "AR0134" : info.imagerCode == 3 ? "AR0135" : "N/A";
            std::ostringstream lineLength;  // default formatting, whatever the output stream holds
            lineLength << info.lineLength;
            std::ostream& o = out();
            o << "Firmware:    v" << info.firmwareMajor << "." << info.firmwareMinor << "\n";
            o << "USB:         USB " << info.usbVersion << ".0\n";
            o << "Imager:      " << imager << "\n";
            // The two suffix letters are packed in one value, the first in the low byte: 0x4241
            // prints as "AB".
            o << "Ombrix SN:  " << info.imuSerial << static_cast<char>(info.serialSuffix & 0xFF)
              << static_cast<char>(info.serialSuffix >> 8) << "\n";
            o << "NVRAM:       " << info.nvramSize << " bytes\n";
            o << "Line length: " << lineLength.str() << " sec\n" << std::flush;
        }
    }
    pressEnterToContinue();
}

// An index outside the table marks no row. setImageFormat relies on that when the camera reports a
// format this table does not have, while getImageFormat tests the range first.
void SensorConfigurator::printImageFormats(std::uint8_t current) const
{
    std::ostream& o = out();
    o << std::right << std::setw(5) << "ID" << std::setw(15) << "Resolution" << "  " << std::left << std::setw(15)
      << "Description" << "\n";
    for (std::size_t i = 0; i < imageFormats.size(); ++i) {
        const ImageFormatEntry& entry = imageFormats[i];
        const std::string id = (i == current ? "* " : "") + std::to_string(i);
        const std::string resolution = std::to_string(entry.width) + " x " + std::to_string(entry.height);
        o << std::right << std::setw(5) << id << std::setw(15) << resolution << "  " << std::left << std::setw(15)
          << entry.description << "\n";
    }
    o << std::right << std::flush;
}

void SensorConfigurator::getImageFormat()
{
    if (requireConnected()) {
        std::uint8_t index = 0;
        std::uint8_t secondByte = 0;
        if (!video->getFormatIndex(index, secondByte))
            printLine("Failed to get image format: " + video->lastError());
        else if (index < imageFormats.size())
            printImageFormats(index);
        else
            printLine("Image format: unknown (" + std::to_string(index) + ")");
    }
    pressEnterToContinue();
}

void SensorConfigurator::setImageFormat()
{
    if (requireConnected()) {
        std::uint8_t index = 0;
        std::uint8_t secondByte = 0;
        if (!video->getFormatIndex(index, secondByte)) {
            printLine("Failed to get current image format: " + video->lastError());
        } else {
            printImageFormats(index);
            out() << "\n";
            // Starts at the camera's current format, and is tested against the table before
            // anything is sent. The second byte read with the index goes back unchanged.
            std::uint8_t chosen = index;
            if (!KxUtil::Console::promptValue("Format", chosen))
                return;
            out() << "\n";
            if (chosen >= imageFormats.size())
                printLine("Invalid selection");
            else if (!video->setFormatIndex(chosen, secondByte))
                printLine("Failed to set image format: " + video->lastError());
            else
                printLine("Format set successfully; Reset required");
        }
    }
    pressEnterToContinue();
}

// Uses the same byte test as SensorTessel::upgradeFirmware, so both ways of programming a tracker
// accept the same images.
bool SensorConfigurator::checkFirmwareImage(std::span<const std::uint8_t> image)
{
    std::string reason;
    if (checkFirmwareImageBytes(image, reason))
        return true;
    printLine(reason);
    return false;
}

// Each step ends in a carriage return without a line feed, so the next one overwrites it. The last
// carriage return puts the cursor back so that the following message covers the final step.
void SensorConfigurator::progressSpinner(const std::atomic<bool>& stop)
{
    static constexpr char steps[] = {'-', '\\', '|', '/'};
    for (std::size_t i = 0; !stop.load(); i = (i + 1) % sizeof steps) {
        out() << "(" << steps[i] << ")\r" << std::flush;
        platform::sleepMs(spinnerStepMs);
    }
    out() << "\r" << std::flush;
}

// Asks for the path, loads the image, asks for consent, checks, writes, and on request reads
// everything back to compare. Nothing reaches the camera before both the consent and the check. A
// prompt that gets no answer returns straight to the menu without the ENTER pause.
void SensorConfigurator::programFirmware()
{
    if (!requireConnected()) {
        pressEnterToContinue();
        return;
    }
    std::string path;
    if (!KxUtil::Console::promptString("File path", path))
        return;
    // The path only ever names the file to read.
    std::vector<std::uint8_t> image;
    // Tells the two failures of loadFile apart: unset ends the action here, set with a false
    // result is reported after the confirmation.
    bool loaded = false;
    const bool read = loadFile(path, image, loaded);
    if (!loaded) {
        printLine("Failed to load file: " + path);
        pressEnterToContinue();
        return;
    }
    bool begin = false;
    if (!KxUtil::Console::promptYesNo("Begin firmware upgrade?", begin))
        return;
    if (!begin) {
        pressEnterToContinue();
        return;
    }
    out() << "\n";
    if (!read) {
        printLine("Failed to read " + path + " from disk");
    } else if (checkFirmwareImage(image)) {
        printLine("Upgrading...");
        bool written = false;
        {
            Spinner spinner;
            written = video->writeMemory(image.data(), image.size(), MemoryArea::firmware);
        }
        if (!written) {
            printLine("Failed to program device: " + video->lastError());
        } else {
            printLine("Firmware upgrade complete");
            out() << "\n";
            bool verify = true;
            if (!KxUtil::Console::promptYesNo("Verify firmware?", verify))
                return;
            if (verify) {
                out() << "\n";
                printLine("Verifying...");
                // Has the size of the image, so the comparison below covers exactly the bytes
                // written.
                std::vector<std::uint8_t> readBack(image.size());
                bool gotBack = false;
                {
                    Spinner spinner;
                    gotBack = video->readMemory(readBack.data(), readBack.size(), MemoryArea::firmware);
                }
                if (!gotBack) {
                    printLine("Device read failure: " + video->lastError());
                } else if (readBack != image) {
                    printLine("Verification failed. Please try again.");
                } else {
                    printLine("Verification complete");
                    printLine("Device reset required");
                }
            }
        }
    }
    pressEnterToContinue();
}

void SensorConfigurator::resetDevice()
{
    if (requireConnected()) {
        if (video->reset())
            printLine("Reset complete");
        else
            printLine("Failed to reset device: " + video->lastError());
    }
    // Runs whether or not the reset worked: the device handles are closed either way, and the user
    // connects anew. The ENTER pause comes from disconnect.
    disconnect();
}
