#include "platform/Sysfs.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* defaultRoot = "/sys";

std::mutex rootMutex;
std::string currentRoot = defaultRoot;

bool isUsbDevice(const fs::path& dir)
{
    std::error_code ec;
    return fs::is_regular_file(dir / "idVendor", ec);
}

} // namespace

std::string ueventValue(const std::string& path, const std::string& key)
{
    std::ifstream in(path);
    std::string line;
    const std::string prefix = key + "=";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0)
            return line.substr(prefix.size());
    }
    return {};
}

std::string sysfsRoot()
{
    std::lock_guard<std::mutex> lock(rootMutex);
    return currentRoot;
}

void setSysfsRoot(const std::string& root)
{
    std::string value = root.empty() ? defaultRoot : root;
    while (value.size() > 1 && value.back() == '/')
        value.pop_back();
    std::lock_guard<std::mutex> lock(rootMutex);
    currentRoot = value;
}

std::vector<std::string> listDirectory(const std::string& path)
{
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec)
        return names;
    for (const auto& entry : it)
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string resolvedPath(const std::string& path)
{
    std::error_code ec;
    const fs::path resolved = fs::canonical(path, ec);
    return ec ? std::string() : resolved.string();
}

bool readAttribute(const std::string& path, std::string& value)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return false;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' ||
                             text.back() == '\r'))
        text.pop_back();
    value = std::move(text);
    return true;
}

std::string linkTargetName(const std::string& path)
{
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    return ec ? std::string() : target.filename().string();
}

std::string enclosingUsbDevice(const std::string& resolvedDevicePath)
{
    const std::string root = resolvedPath(sysfsRoot());
    fs::path dir = resolvedDevicePath;
    while (!dir.empty() && dir != dir.root_path()) {
        if (!root.empty() && dir.string().size() <= root.size())
            break;
        if (isUsbDevice(dir))
            return dir.string();
        dir = dir.parent_path();
    }
    return {};
}

bool listUsbTtys(std::vector<UsbTty>& out)
{
    out.clear();
    const std::string classDir = sysfsRoot() + "/class/tty";
    std::error_code ec;
    if (!fs::is_directory(classDir, ec))
        return false;
    for (const auto& name : listDirectory(classDir)) {
        const std::string ttyDir = classDir + "/" + name;
        const std::string device = resolvedPath(ttyDir + "/device");
        if (device.empty())
            continue;
        const std::string usbPath = enclosingUsbDevice(device);
        if (usbPath.empty())
            continue;
        UsbTty tty;
        tty.devName = ueventValue(ttyDir + "/uevent", "DEVNAME");
        if (tty.devName.empty())
            tty.devName = name;
        tty.usbDevicePath = usbPath;
        tty.usbDevice = fs::path(usbPath).filename().string();
        readAttribute(usbPath + "/idVendor", tty.vendorId);
        readAttribute(usbPath + "/idProduct", tty.productId);
        readAttribute(usbPath + "/serial", tty.serial);
        // The interface is the directory right below the USB device on the
        // tty's path; a usb-serial converter adds a port level under it.
        const fs::path relative = fs::path(device).lexically_relative(usbPath);
        if (!relative.empty() && *relative.begin() != "." && *relative.begin() != "..")
            tty.driver = linkTargetName(usbPath + "/" + relative.begin()->string() + "/driver");
        out.push_back(std::move(tty));
    }
    return true;
}

} // namespace platform
