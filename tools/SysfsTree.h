#pragma once
// A device tree laid out as the kernel's sysfs, in a directory of one's
// choice, for simulated trackers: USB devices carrying idVendor, idProduct
// and serial; interfaces "<device>:1.<n>" with a `driver` link; class
// entries (class/<class>/<name>) linking to a node directory below their
// parent device with a `device` link back up and a uevent holding DEVNAME.
// A program is pointed at it by KX_SYSFS_ROOT, a test of its own process by
// platform::setSysfsRoot. Header-only.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace kxtools {

class SysfsTree {
public:
    // root: an existing directory, which becomes the tree's root.
    explicit SysfsTree(std::filesystem::path root) : rootDir(std::move(root))
    {
        std::filesystem::create_directories(rootDir / "class");
    }

    std::string root() const { return rootDir.string(); }

    // A USB device named as the kernel names it ("1-2.3"); IDs in the
    // kernel's lower-case hex unless a test wants otherwise. Returns its
    // directory.
    std::string addUsbDevice(const std::string& kernelName, const std::string& vendorId,
                             const std::string& productId, const std::string& serial = "")
    {
        const auto device = rootDir / "devices/pci0000:00/0000:00:14.0/usb9" / kernelName;
        std::filesystem::create_directories(device);
        write(device / "idVendor", vendorId + "\n");
        write(device / "idProduct", productId + "\n");
        if (!serial.empty())
            write(device / "serial", serial + "\n");
        return device.string();
    }

    // Interface n of a USB device, bound to driver (none when empty).
    std::string addInterface(const std::string& deviceDir, int number, const std::string& driver)
    {
        const auto device = std::filesystem::path(deviceDir);
        const auto iface = device / (device.filename().string() + ":1." + std::to_string(number));
        std::filesystem::create_directories(iface);
        if (!driver.empty())
            bindDriver(iface, "usb", driver);
        return iface.string();
    }

    // A device below another one that is no interface, such as the port
    // level a usb-serial converter adds ("ttyUSB0" under the interface).
    std::string addChildDevice(const std::string& parentDir, const std::string& name,
                               const std::string& bus, const std::string& driver)
    {
        const auto child = std::filesystem::path(parentDir) / name;
        std::filesystem::create_directories(child);
        if (!driver.empty())
            bindDriver(child, bus, driver);
        return child.string();
    }

    // class/<cls>/<name> for a node of parentDir whose device file is
    // /dev/<devName> ("ttyACM0", or "pts/3" to lead to a pseudo-terminal).
    std::string addClassDevice(const std::string& cls, const std::string& parentDir,
                               const std::string& name, const std::string& devName)
    {
        const auto node = std::filesystem::path(parentDir) / cls / name;
        std::filesystem::create_directories(node);
        std::filesystem::create_symlink(std::filesystem::relative(parentDir, node), node / "device");
        write(node / "uevent", "MAJOR=166\nMINOR=0\nDEVNAME=" + devName + "\n");
        linkIntoClass(cls, name, node);
        return node.string();
    }

    std::string addTty(const std::string& parentDir, const std::string& name, const std::string& devName)
    {
        return addClassDevice("tty", parentDir, name, devName);
    }

    // class/video4linux/<name> for a video node of an interface, with its
    // device file /dev/<name>.
    std::string addVideoNode(const std::string& interfaceDir, const std::string& name)
    {
        return addClassDevice("video4linux", interfaceDir, name, name);
    }

    // The raw descriptors file of a USB device.
    static void setDescriptors(const std::string& deviceDir, const std::vector<std::uint8_t>& bytes)
    {
        std::ofstream out(std::filesystem::path(deviceDir) / "descriptors", std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // A tty without a parent device (console, pseudo-terminal).
    void addVirtualTty(const std::string& name)
    {
        const auto node = rootDir / "devices/virtual/tty" / name;
        std::filesystem::create_directories(node);
        write(node / "uevent", "MAJOR=4\nMINOR=0\nDEVNAME=" + name + "\n");
        linkIntoClass("tty", name, node);
    }

    static void write(const std::filesystem::path& file, const std::string& text)
    {
        std::ofstream out(file, std::ios::binary);
        out << text;
    }

    // Takes a class entry out of the listing (the device left the bus); its
    // node directory stays.
    void removeClassDevice(const std::string& cls, const std::string& name)
    {
        std::error_code ignored;
        std::filesystem::remove(rootDir / "class" / cls / name, ignored);
    }

private:
    void bindDriver(const std::filesystem::path& device, const std::string& bus, const std::string& driver)
    {
        const auto driverDir = rootDir / "bus" / bus / "drivers" / driver;
        std::filesystem::create_directories(driverDir);
        std::filesystem::create_symlink(std::filesystem::relative(driverDir, device), device / "driver");
    }

    void linkIntoClass(const std::string& cls, const std::string& name, const std::filesystem::path& node)
    {
        const auto classDir = rootDir / "class" / cls;
        std::filesystem::create_directories(classDir);
        std::filesystem::create_symlink(std::filesystem::relative(node, classDir), classDir / name);
    }

    std::filesystem::path rootDir;
};

} // namespace kxtools
