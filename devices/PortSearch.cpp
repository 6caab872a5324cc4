/*
 * Picks out of the system's list of USB serial ports those that belong to one device type, by
 * matching kernel driver, vendor id and product id against a fixed table, and returns them in
 * natural order. Around that search stand small helpers for port names: comparison with a reserved
 * list, turning a name into a path, and holding back repeated messages about a missing port. A
 * separate table lookup gives the dimensions of an image format. Apart from the constant tables,
 * only MissingPortReport keeps anything between calls.
 */
#include "devices/PortSearch.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <string_view>

#include "platform/Sysfs.h"

namespace {

struct UsbIdentity {
    const char* vendorId;
    const char* productId;
};

struct TrackerKind {
    std::int32_t deviceType;
    std::vector<UsbIdentity> identities;
    // The kernel drivers standing for the serial services of the original
    // platform: the CDC ACM class driver, the CP210x usb-serial driver.
    const char* driver;
};

const std::vector<TrackerKind>& trackerKinds()
{
    // Built on the first call and only read afterwards. The language makes this initialization
    // safe when several threads arrive at once.
    static const std::vector<TrackerKind> kinds = {
        {1, {{"0525", "A4A7"}}, "cdc_acm"},
        {2, {{"04B4", "F8F8"}, {"04B4", "F9F9"}}, "cdc_acm"},
        {3, {{"10C4", "EA60"}}, "cp210x"},
    };
    return kinds;
}

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool equalsIgnoringCase(const std::string& a, const char* b)
{
    // Both sides are folded, because the table holds upper-case hex: "04b4" from the system
    // matches "04B4" here.
    return lowerCase(a) == lowerCase(b);
}

// "ttyACM2" before "ttyACM10": runs of digits compare by value.
bool naturalLess(const std::string& a, const std::string& b)
{
    // Each string has its own cursor, since equal values can take runs of different length, as in
    // "a01" and "a1".
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitA = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool digitB = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (digitA && digitB) {
            std::size_t endA = i;
            std::size_t endB = j;
            while (endA < a.size() && std::isdigit(static_cast<unsigned char>(a[endA])))
                ++endA;
            while (endB < b.size() && std::isdigit(static_cast<unsigned char>(b[endB])))
                ++endB;
            // Compare by value without converting: strip leading zeros.
            std::size_t startA = i;
            std::size_t startB = j;
            // The scan stops one digit short of the end, so a run of "000" still leaves "0" to
            // compare.
            while (startA + 1 < endA && a[startA] == '0')
                ++startA;
            while (startB + 1 < endB && b[startB] == '0')
                ++startB;
            const std::string_view runA(a.data() + startA, endA - startA);
            const std::string_view runB(b.data() + startB, endB - startB);
            // Without leading zeros the longer run is the larger number: "2" against "10" is one
            // digit against two, so ttyACM2 goes first. Nothing is converted, so a long run cannot
            // overflow.
            if (runA.size() != runB.size())
                return runA.size() < runB.size();
            if (runA != runB)
                return runA < runB;
            i = endA;
            j = endB;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // At least one string is used up here, and the one with less left goes first: "ttyACM" before
    // "ttyACM1". Equal remainders give false, as a strict ordering requires.
    return a.size() - i < b.size() - j;
}

} // namespace

bool findSerialPorts(std::int32_t deviceType, const std::string& nameFilter,
                     std::vector<SerialPortEntry>& entries)
{
    std::string searchError;
    return findSerialPorts(deviceType, nameFilter, entries, searchError);
}

bool findSerialPorts(std::int32_t deviceType, const std::string& nameFilter,
                     std::vector<SerialPortEntry>& entries, std::string& searchError)
{
    // Cleared before any return, so a failed search leaves no results of an earlier one.
    entries.clear();
    searchError.clear();
    const auto& kinds = trackerKinds();
    const auto kind = std::find_if(kinds.begin(), kinds.end(),
                                   [&](const TrackerKind& k) { return k.deviceType == deviceType; });
    // An unknown type fails with searchError still empty, which sets it apart from an unreadable
    // device tree.
    if (kind == kinds.end())
        return false;
    std::vector<platform::UsbTty> ttys;
    if (!platform::listUsbTtys(ttys, searchError))
        return false;
    const std::string filter = lowerCase(nameFilter);
    for (const auto& tty : ttys) {
        if (tty.driver != kind->driver)
            continue;
        const bool known = std::any_of(kind->identities.begin(), kind->identities.end(), [&](const UsbIdentity& id) {
            return equalsIgnoringCase(tty.vendorId, id.vendorId) && equalsIgnoringCase(tty.productId, id.productId);
        });
        if (!known)
            continue;
        SerialPortEntry entry;
        entry.port = "/dev/" + tty.devName;
        // The filter is searched for in the whole path, so "ttyacm1" keeps both /dev/ttyACM1 and
        // /dev/ttyACM10.
        if (!filter.empty() && lowerCase(entry.port).find(filter) == std::string::npos)
            continue;
        if (deviceType == 2)
            entry.cameraKey = tty.usbDevice;
        entry.deviceType = deviceType;
        entries.push_back(std::move(entry));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const SerialPortEntry& a, const SerialPortEntry& b) { return naturalLess(a.port, b.port); });
    return !entries.empty();
}

bool isReservedPort(const std::string& port, const std::vector<std::string>& reserved)
{
    const auto plain = [](const std::string& name) {
        std::string lower = lowerCase(name);
        constexpr std::string_view devPrefix = "/dev/";
        // compare clamps the length to what the string has, so a name shorter than the prefix
        // simply differs.
        if (lower.compare(0, devPrefix.size(), devPrefix) == 0)
            lower.erase(0, devPrefix.size());
        return lower;
    };
    const std::string wanted = plain(port);
    return std::any_of(reserved.begin(), reserved.end(), [&](const std::string& r) { return plain(r) == wanted; });
}

std::string serialPortPath(const std::string& name)
{
    // The empty test must come before front(), which needs at least one character.
    return !name.empty() && name.front() == '/' ? name : "/dev/" + name;
}

std::string MissingPortReport::update(const std::string& name, bool present)
{
    std::error_code error;
    const std::string path = serialPortPath(name);
    // The file system is asked only when the caller did not see the port. With the error argument
    // a failed query does not throw but counts as missing.
    present = present || std::filesystem::exists(path, error);
    // Decided before the flag is overwritten below. Missing, missing, present, missing gives a
    // message, nothing, nothing, and a message again.
    const bool report = !present && !reported;
    reported = !present;
    return report ? "Serial port " + path + " not found" : std::string();
}

bool getImageFormatSize(std::uint32_t code, std::uint32_t& width, std::uint32_t& height,
                        std::uint32_t& bytesPerPixel)
{
    struct Format {
        std::uint8_t code;
        std::uint32_t width, height, bytesPerPixel;
    };
    static constexpr Format formats[] = {
        {10, 640, 480, 1},   {11, 640, 480, 2},   {12, 640, 480, 1},   {20, 752, 480, 1},
        {21, 752, 480, 2},   {30, 1280, 1024, 1}, {31, 1280, 1024, 2}, {40, 1280, 960, 1},
        {41, 1280, 960, 1},  {50, 640, 480, 3},   {51, 1280, 960, 3},
    };
    // Higher bits are dropped: 0x10A becomes 0x0A, which is 10, and yields 640 by 480 at 1 byte
    // per pixel.
    const std::uint8_t key = static_cast<std::uint8_t>(code & 0xFF);
    for (const Format& format : formats) {
        if (format.code == key) {
            width = format.width;
            height = format.height;
            bytesPerPixel = format.bytesPerPixel;
            return true;
        }
    }
    width = height = bytesPerPixel = 0;
    return false;
}
