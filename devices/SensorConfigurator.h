#pragma once
// Console configuration utility for a Kavelo tracker connected directly,
// without a tracker object: its IMU through an OmbrixDriver of its own, its
// camera through a VideoDevice of its own. Menus and prompts come from the
// console menu kit; all output goes to the kit's output stream, without time
// stamps. Main thread only, except for the progress spinner, which shares
// nothing with it but its stop flag and the output stream (and writes only
// while the main thread waits for a memory transfer).
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

class OmbrixDriver;
class VideoDevice;

// One of the camera's image formats, listed by the camera's format index.
struct ImageFormatEntry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string description;
};

class SensorConfigurator {
public:
    // Both devices closed, nothing connected.
    SensorConfigurator();
    ~SensorConfigurator();
    SensorConfigurator(const SensorConfigurator&) = delete;
    SensorConfigurator& operator=(const SensorConfigurator&) = delete;

    // Shows the main menu until the user quits, or until input ends.
    void run();

    // The menu actions.
    void connect();
    void disconnect();
    void showImuInfo();
    void showDeviceInfo();
    void getImageFormat();
    void setImageFormat();
    void programFirmware();
    void resetDevice();

    // The format table, the current format marked "* ".
    void printImageFormats(std::uint8_t current) const;

    // A line break, "Press ENTER to continue..." and one line read.
    static void pressEnterToContinue();
    // The firmware image validity test; a rejected image's reason is printed.
    static bool checkFirmwareImage(std::span<const std::uint8_t> image);
    // Body of the progress indicator's thread, until stop is set.
    static void progressSpinner(const std::atomic<bool>& stop);

    bool isConnected() const { return connected; }

private:
    bool requireConnected() const;
    void closeDevices();

    bool connected = false;
    std::unique_ptr<OmbrixDriver> imu;
    std::unique_ptr<VideoDevice> video;
    std::vector<ImageFormatEntry> imageFormats;
};
