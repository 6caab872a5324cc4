/*
 * Checks how serial ports of trackers are picked out of a sysfs tree, using a fake tree filled
 * with matching and misleading devices. The search helper runs findSerialPorts and reduces its
 * entries to port and camera key, which the tests compare as ordered lists. The remaining tests
 * cover the reporting of a missing port, which remembers its state between calls, the completion
 * of port names to paths, and the table of image format sizes.
 */
#include "devices/PortSearch.h"

#include <gtest/gtest.h>

#include "support/FakeSysfs.h"
#include "support/TempWorkDir.h"

#include <filesystem>

namespace {

// The defaulted comparison lets whole result lists be compared, so order and length count as well.
struct Found {
    std::string port;
    std::string key;
    bool operator==(const Found&) const = default;
};

std::vector<Found> search(std::int32_t type, const std::string& filter = "")
{
    // Three blank entries go in, so a search that appends to the list or leaves it alone when
    // nothing matches is noticed.
    std::vector<SerialPortEntry> entries(3);
    const bool any = findSerialPorts(type, filter, entries);
    EXPECT_EQ(any, !entries.empty());
    std::vector<Found> found;
    for (const auto& e : entries) {
        EXPECT_EQ(e.deviceType, type);
        found.push_back({e.port, e.cameraKey});
    }
    return found;
}

// Every kind of tty the search must tell apart.
class PortSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto kavelo = fake.addUsbDevice("9-9", "04b4", "f9f9", "K1");
        // The port belongs to interface 0; the other two interfaces of this device have no tty and
        // must not add entries.
        fake.addTty(fake.addInterface(kavelo, 0, "cdc_acm"), "ttyACM10", "ttyACM10");
        fake.addInterface(kavelo, 1, "cdc_acm");
        fake.addInterface(kavelo, 2, "uvcvideo");
        // Upper-case IDs as some kernels' quirk tables write them.
        const auto older = fake.addUsbDevice("1-2.3", "04B4", "F8F8");
        // The device file is not named like the sysfs entry: ttyACM2 is opened as /dev/pts/41.
        fake.addTty(fake.addInterface(older, 0, "cdc_acm"), "ttyACM2", "pts/41");
        const auto brenza = fake.addUsbDevice("3-1", "0525", "a4a7");
        fake.addTty(fake.addInterface(brenza, 0, "cdc_acm"), "ttyACM1", "ttyACM1");
        const auto adapter = fake.addUsbDevice("3-2", "10c4", "ea60");
        const auto iface = fake.addInterface(adapter, 0, "cp210x");
        // A USB serial adapter has one more device level between the interface and the tty than a
        // cdc_acm port, so the search has to climb further to reach the USB IDs.
        fake.addTty(fake.addChildDevice(iface, "ttyUSB0", "usb-serial", "cp210x"), "ttyUSB0", "ttyUSB0");
        // Shares the cdc_acm driver with the trackers, so only its IDs rule it out.
        const auto modem = fake.addUsbDevice("3-3", "1199", "9071");
        fake.addTty(fake.addInterface(modem, 0, "cdc_acm"), "ttyACM0", "ttyACM0");
        // A Kavelo ID bound to another driver is no tracker port.
        const auto rebound = fake.addUsbDevice("3-4", "04b4", "f9f9");
        fake.addTty(fake.addChildDevice(fake.addInterface(rebound, 0, "ftdi_sio"), "ttyUSB1", "usb-serial",
                                        "ftdi_sio"),
                    "ttyUSB1", "ttyUSB1");
        fake.addVirtualTty("tty0");
    }

    kxtest::FakeSysfs fake;
};

TEST_F(PortSearch, FindsEachTypeInNaturalOrderWithCameraKeys)
{
    EXPECT_EQ(search(1), (std::vector<Found>{{"/dev/ttyACM1", ""}}));
    // The camera key is the name of the USB device that carries the port. Types 1 and 3 leave it
    // empty.
    EXPECT_EQ(search(2), (std::vector<Found>{{"/dev/pts/41", "1-2.3"}, {"/dev/ttyACM10", "9-9"}}));
    EXPECT_EQ(search(3), (std::vector<Found>{{"/dev/ttyUSB0", ""}}));
    EXPECT_TRUE(search(4).empty());
    EXPECT_TRUE(search(0).empty());
}

TEST_F(PortSearch, NameFilterIsACaseBlindSubstring)
{
    const auto kavelo = fake.addUsbDevice("9-8", "04b4", "f9f9");
    fake.addTty(fake.addInterface(kavelo, 0, "cdc_acm"), "ttyACM3", "ttyACM3");
    // A plain substring: ttyACM1 also finds ttyACM10.
    EXPECT_EQ(search(2, "TTYACM1"), (std::vector<Found>{{"/dev/ttyACM10", "9-9"}}));
    EXPECT_EQ(search(1, "ttyacm1"), (std::vector<Found>{{"/dev/ttyACM1", ""}}));
    // Number order puts ttyACM3 before ttyACM10, where comparing characters would reverse them.
    // /dev/pts/41 is left out although its sysfs name is ttyACM2: the filter looks at the device
    // path.
    EXPECT_EQ(search(2, "ACM"), (std::vector<Found>{{"/dev/ttyACM3", "9-8"}, {"/dev/ttyACM10", "9-9"}}));
    EXPECT_EQ(search(2, "pts"), (std::vector<Found>{{"/dev/pts/41", "1-2.3"}}));
    // The filter only narrows the chosen type; the ttyUSB0 port exists but belongs to type 3.
    EXPECT_TRUE(search(1, "ttyUSB").empty());
}

TEST(PortSearchRoot, MissingTreeOrOneWithoutTrackersGivesFalse)
{
    kxtest::FakeSysfs fake;
    // Ports of other USB devices and a virtual terminal only.
    const auto modem = fake.addUsbDevice("3-3", "1199", "9071");
    fake.addTty(fake.addInterface(modem, 0, "cdc_acm"), "ttyACM0", "ttyACM0");
    fake.addVirtualTty("tty0");
    for (const std::int32_t type : {1, 2, 3})
        EXPECT_TRUE(search(type).empty()) << type;
    platform::setSysfsRoot(fake.root() + "/missing");
    EXPECT_TRUE(search(2).empty());
}

// Once while missing; again only after the port was there in between, seen
// either by the search or as a device file.
TEST(MissingPort, ReportedOncePerAbsence)
{
    kxtest::TempWorkDir dir("kx-missing-port");
    const std::string name = (dir.path() / "ttyNOPE").string();
    MissingPortReport report;
    const std::string line = "Serial port " + name + " not found";
    EXPECT_EQ(report.update(name, false), line);
    EXPECT_EQ(report.update(name, false), "");
    // Being found gives no text but ends the absence, so the next miss is reported again.
    EXPECT_EQ(report.update(name, true), "");
    EXPECT_EQ(report.update(name, false), line);
    // The search still says no, but the file now exists, which counts as present and ends the
    // absence too.
    dir.write("ttyNOPE", "");
    EXPECT_EQ(report.update(name, false), "");
    std::filesystem::remove(name);
    EXPECT_EQ(report.update(name, false), line);
    EXPECT_EQ(report.update(name, false), "");

    // A bare name is completed with /dev/, while a name that is already an absolute path stays as
    // it is.
    EXPECT_EQ(MissingPortReport().update("ttyNOPE-kx", false), "Serial port /dev/ttyNOPE-kx not found");
    EXPECT_EQ(serialPortPath("pts/3"), "/dev/pts/3");
    EXPECT_EQ(serialPortPath("/dev/pts/3"), "/dev/pts/3");
}

TEST(ImageFormat, SizesOfTheKnownCodes)
{
    struct Case {
        std::uint32_t code, width, height, bpp;
        bool known;
    };
    // 266 is 256 + 10 and has the sizes of code 10, but 0x1FF, 256 + 255, is unknown.
    const Case cases[] = {
        {10, 640, 480, 1, true},   {11, 640, 480, 2, true},   {12, 640, 480, 1, true},
        {20, 752, 480, 1, true},   {21, 752, 480, 2, true},   {30, 1280, 1024, 1, true},
        {31, 1280, 1024, 2, true}, {40, 1280, 960, 1, true},  {41, 1280, 960, 1, true},
        {50, 640, 480, 3, true},   {51, 1280, 960, 3, true},  {266, 640, 480, 1, true},
        {13, 0, 0, 0, false},      {0, 0, 0, 0, false},       {0x1FF, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        // Preset to 7 so that an unknown code is seen to write zeros and not just leave the
        // outputs alone.
        std::uint32_t w = 7, h = 7, b = 7;
        EXPECT_EQ(getImageFormatSize(c.code, w, h, b), c.known) << c.code;
        EXPECT_EQ(w, c.width) << c.code;
        EXPECT_EQ(h, c.height) << c.code;
        EXPECT_EQ(b, c.bpp) << c.code;
    }
}

} // namespace
