#pragma once
// Read-only access to the kernel's device tree (sysfs) under a process-wide
// root, so tests can point the device searches at a fake tree. The root is
// "/sys" unless set otherwise.
#include <string>
#include <vector>

namespace platform {

// The current root, without a trailing '/'.
std::string sysfsRoot();

// The environment variable that names another root for a whole process
// (a simulated tree); the program applies it at start.
inline constexpr const char* sysfsRootVariable = "KX_SYSFS_ROOT";

// Replaces the root for every later search of the process; an empty path
// restores "/sys". Safe from any thread.
void setSysfsRoot(const std::string& root);

// Names of the entries of a directory (not "." and ".."), sorted; empty when
// the directory is missing or unreadable.
std::vector<std::string> listDirectory(const std::string& path);

// The path with every symbolic link resolved; empty when it does not exist.
std::string resolvedPath(const std::string& path);

// Contents of a small attribute file with trailing white space removed;
// false when it cannot be read.
bool readAttribute(const std::string& path, std::string& value);

// The value of a KEY=value line of a uevent file; empty when missing.
std::string ueventValue(const std::string& path, const std::string& key);

// Last component of a symbolic link's target ("cdc_acm" for a `driver`
// link); empty when path is no link.
std::string linkTargetName(const std::string& path);

// Walks up from a resolved device path to the nearest USB device directory
// (the one carrying idVendor); empty when there is none below the root.
std::string enclosingUsbDevice(const std::string& resolvedDevicePath);

// One tty of the class/tty listing that sits on a USB device.
struct UsbTty {
    std::string devName;         // DEVNAME of its uevent ("ttyACM0", "pts/3")
    std::string usbDevice;       // kernel name of the USB device ("1-2.3")
    std::string usbDevicePath;   // resolved path of the USB device directory
    std::string vendorId;        // idVendor as written by the kernel (hex)
    std::string productId;       // idProduct
    std::string serial;          // empty when the device has none
    std::string driver;          // driver of the USB interface ("cdc_acm")
};

// Lists the ttys under <root>/class/tty whose device lies on a USB device,
// in the directory's sorted order. False when the class directory is
// missing; ttys without a device link (virtual consoles, ptys) are skipped.
bool listUsbTtys(std::vector<UsbTty>& out);
// As above; when the tree is there but cannot be read (too many open
// files, no permission), false with the path and the system's text in
// error, which is empty otherwise.
bool listUsbTtys(std::vector<UsbTty>& out, std::string& error);

} // namespace platform
