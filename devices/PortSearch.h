#pragma once
// Finding the USB serial ports of attached trackers, and the image format
// table shared by the trackers and the image consumers.
#include <cstdint>
#include <string>
#include <vector>

// One USB serial port found by findSerialPorts.
struct SerialPortEntry {
    std::string port;       // device path, "/dev/ttyACM0"
    std::string cameraKey;  // Kavelo only: the USB device's kernel name ("1-2.3"), which
                            // the path of the tracker's video node also contains
    std::int32_t deviceType = 0;  // 1 Brenza, 2 Kavelo, 3 serial adapter
};

// Fills entries with the ports of the device type (1, 2 or 3) in natural
// order of their names; a non-empty nameFilter keeps only ports whose name
// contains it, ignoring case. True when anything was found; false for any
// other type or when the system's device tree cannot be read.
bool findSerialPorts(std::int32_t deviceType, const std::string& nameFilter,
                     std::vector<SerialPortEntry>& entries);
// As above; searchError: why the device tree could not be read (a path and
// the system's text), empty when it could.
bool findSerialPorts(std::int32_t deviceType, const std::string& nameFilter,
                     std::vector<SerialPortEntry>& entries, std::string& searchError);

// True when port is one of the names other trackers reserve. Both sides
// are compared in lower case and without a leading "/dev/", so
// "/dev/ttyACM0" and "ttyACM0" name one port.
bool isReservedPort(const std::string& port, const std::vector<std::string>& reserved);

// The device file a serial port name opens: the name as written when it
// begins with '/', else "/dev/" + name.
std::string serialPortPath(const std::string& name);

// A serial port named in the settings that does not exist is reported once,
// and again only after it has existed in between. One per tracker, used by
// its read thread only.
class MissingPortReport {
public:
    // present: whether the port was seen at this attempt. Returns the line to
    // print for this tracker, or empty.
    std::string update(const std::string& name, bool present);

private:
    bool reported = false;
};

// Width, height and bytes per pixel of an image format code; only the low
// 8 bits of the code count. An unknown code gives zeros and false.
bool getImageFormatSize(std::uint32_t code, std::uint32_t& width, std::uint32_t& height,
                        std::uint32_t& bytesPerPixel);
