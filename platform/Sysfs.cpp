/*
 * Reads attributes, links and directories of the kernel's device tree and finds the USB device
 * that a tty belongs to. The searches start from a root that the whole process shares under a
 * mutex. listUsbTtys resolves a tty's device link, climbs from there with enclosingUsbDevice to
 * the directory that has idVendor, and reads the identity in it. It reports an unreadable entry
 * with a text, apart from an absent one; the simpler readers fold both into an empty or false
 * result.
 */
#include "platform/Sysfs.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/SystemError.h"
#include "platform/WholeFile.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* defaultRoot = "/sys";

// Guards currentRoot, which sysfsRoot() hands out as a copy so that no reference outlives the
// lock.
std::mutex rootMutex;
std::string currentRoot = defaultRoot;

bool isUsbDevice(const fs::path& dir)
{
    std::error_code ec;
    return fs::is_regular_file(dir / "idVendor", ec);
}

// An entry that is not there is part of the tree's shape (a device without a
// serial number, a tty gone while listed); any other failure means the tree
// cannot be read at all.
bool isAbsence(int code)
{
    return openFailureOf(code) == OpenFailure::absent;
}

enum class Read { ok, absent, failed };

// A small file whole, with the path and the system's text when it could be
// there but cannot be read.
Read readSmallFile(const std::string& path, std::string& text, std::string& error)
{
    std::string reason;
    if (readWholeFile(path, text, reason))
        return Read::ok;
    // errno must still be the one readWholeFile left, so no other call may come between the two.
    if (isAbsence(errno))
        return Read::absent;
    error = path + ": " + reason;
    return Read::failed;
}

void trimTrailingSpace(std::string& text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.pop_back();
}

// The value of a KEY=value line of uevent text; empty when missing.
std::string valueOfKey(const std::string& text, const std::string& key)
{
    // With the '=' included, the key DEV does not match a DEVNAME= line.
    const std::string prefix = key + "=";
    std::size_t at = 0;
    while (at < text.size()) {
        // A last line without a newline ends with the text. For DEVNAME in
        // "MAJOR=166\nDEVNAME=ttyACM0\n" the first line ends at 9, the second runs from 10 to 25,
        // and the 7 characters from 18 on are the value.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (text.compare(at, prefix.size(), prefix) == 0 && end - at >= prefix.size())
            return text.substr(at + prefix.size(), end - at - prefix.size());
        at = end + 1;
    }
    return {};
}

// An attribute that may be missing: empty then. False, with error, when it
// cannot be read.
bool readOptionalAttribute(const std::string& path, std::string& value, std::string& error)
{
    value.clear();
    const Read read = readSmallFile(path, value, error);
    if (read == Read::failed)
        return false;
    trimTrailingSpace(value);
    return true;
}

} // namespace

std::string ueventValue(const std::string& path, const std::string& key)
{
    std::string text;
    std::string error;
    return readSmallFile(path, text, error) == Read::ok ? valueOfKey(text, key) : std::string();
}

std::string sysfsRoot()
{
    std::lock_guard<std::mutex> lock(rootMutex);
    return currentRoot;
}

void setSysfsRoot(const std::string& root)
{
    std::string value = root.empty() ? defaultRoot : root;
    // Strips every trailing slash, so "/tmp/tree//" becomes "/tmp/tree", but leaves a lone "/"
    // standing.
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
    // Byte order, so ttyUSB10 comes before ttyUSB2; listVideoNodes sorts its own list again by
    // number.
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
    std::string text;
    std::string error;
    if (readSmallFile(path, text, error) != Read::ok)
        return false;
    trimTrailingSpace(text);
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
    // The given path is resolved, so the root has to be as well before their lengths can be
    // compared.
    const std::string root = resolvedPath(sysfsRoot());
    fs::path dir = resolvedDevicePath;
    while (!dir.empty() && dir != dir.root_path()) {
        // Each step up shortens the path; once it is no longer than the root, the walk ends
        // without examining the root itself.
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
    std::string error;
    return listUsbTtys(out, error);
}

bool listUsbTtys(std::vector<UsbTty>& out, std::string& error)
{
    out.clear();
    error.clear();
    const std::string classDir = sysfsRoot() + "/class/tty";
    std::vector<std::string> names;
    {
        std::error_code ec;
        fs::directory_iterator it(classDir, ec);
        if (ec) {
            if (!isAbsence(ec.value()))
                error = classDir + ": " + ec.message();
            return false;
        }
        // Advances with increment(ec), as ++ throws on a read error. A failed increment also makes
        // the iterator the end, so ec is checked again after the loop.
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec)
                break;
            names.push_back(it->path().filename().string());
        }
        if (ec) {
            error = classDir + ": " + ec.message();
            return false;
        }
        std::sort(names.begin(), names.end());
    }
    std::vector<UsbTty> found;
    for (const auto& name : names) {
        const std::string ttyDir = classDir + "/" + name;
        std::error_code ec;
        const std::string device = fs::canonical(ttyDir + "/device", ec).string();
        if (ec) {
            if (isAbsence(ec.value()))
                continue;
            error = ttyDir + "/device: " + ec.message();
            return false;
        }
        const std::string usbPath = enclosingUsbDevice(device);
        if (usbPath.empty())
            continue;
        UsbTty tty;
        std::string uevent;
        // A missing uevent is no failure; without a DEVNAME the entry's name in class/tty is used.
        if (readSmallFile(ttyDir + "/uevent", uevent, error) == Read::failed)
            return false;
        tty.devName = valueOfKey(uevent, "DEVNAME");
        if (tty.devName.empty())
            tty.devName = name;
        tty.usbDevicePath = usbPath;
        tty.usbDevice = fs::path(usbPath).filename().string();
        if (!readOptionalAttribute(usbPath + "/idVendor", tty.vendorId, error) ||
            !readOptionalAttribute(usbPath + "/idProduct", tty.productId, error) ||
            !readOptionalAttribute(usbPath + "/serial", tty.serial, error))
            return false;
        // The interface is the directory right below the USB device on the
        // tty's path; a usb-serial converter adds a port level under it.
        const fs::path relative = fs::path(device).lexically_relative(usbPath);
        // For a device at 1-2/1-2:1.0/ttyUSB0 the relative path is 1-2:1.0/ttyUSB0, and its first
        // part names the interface. It is "." when the link leads to the USB device itself.
        if (!relative.empty() && *relative.begin() != "." && *relative.begin() != "..")
            tty.driver = linkTargetName(usbPath + "/" + relative.begin()->string() + "/driver");
        found.push_back(std::move(tty));
    }
    // out is filled only here, so a failure midway leaves the caller an empty list, not a partial
    // one.
    out = std::move(found);
    return true;
}

} // namespace platform
