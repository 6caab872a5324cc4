/*
 * Checks which directory serves as the sysfs root and how USB ttys are found below it.
 * Constructing a FakeSysfs makes its directory the root, so each listing sees just the devices
 * added to that tree.
 */
#include "platform/Sysfs.h"

#include <gtest/gtest.h>

#include "support/FakeSysfs.h"

namespace {

TEST(Sysfs, RootDefaultsToSysAndEmptyRestoresIt)
{
    EXPECT_EQ(platform::sysfsRoot(), "/sys");
    {
        kxtest::FakeSysfs fake;
        EXPECT_EQ(platform::sysfsRoot(), fake.root());
        platform::setSysfsRoot("");
        EXPECT_EQ(platform::sysfsRoot(), "/sys");
    }
    EXPECT_EQ(platform::sysfsRoot(), "/sys");
}

TEST(Sysfs, ListsUsbTtysWithTheirDeviceAndInterfaceDriver)
{
    kxtest::FakeSysfs fake;
    const auto acm = fake.addUsbDevice("9-9", "04b4", "f9f9", "A1");
    // This interface carries no tty; its driver must not be reported for the tty on interface 0,
    // which expects cdc_acm.
    fake.addInterface(acm, 2, "uvcvideo");
    // The class name and the device name differ on purpose: devName must come back as pts/7, not
    // ttyACM3.
    fake.addTty(fake.addInterface(acm, 0, "cdc_acm"), "ttyACM3", "pts/7");
    // A usb-serial converter: interface, then the port level, then the tty.
    const auto cp = fake.addUsbDevice("1-2.3", "10C4", "EA60");
    const auto port = fake.addChildDevice(fake.addInterface(cp, 0, "cp210x"), "ttyUSB0", "usb-serial", "cp210x");
    fake.addTty(port, "ttyUSB0", "ttyUSB0");
    // No USB device stands behind this one, so three ttys are added but two are listed.
    fake.addVirtualTty("tty1");

    std::vector<platform::UsbTty> ttys;
    ASSERT_TRUE(platform::listUsbTtys(ttys));
    ASSERT_EQ(ttys.size(), 2u);
    EXPECT_EQ(ttys[0].devName, "pts/7");
    EXPECT_EQ(ttys[0].usbDevice, "9-9");
    EXPECT_EQ(ttys[0].usbDevicePath, platform::resolvedPath(acm));
    EXPECT_EQ(ttys[0].vendorId, "04b4");
    EXPECT_EQ(ttys[0].productId, "f9f9");
    EXPECT_EQ(ttys[0].serial, "A1");
    EXPECT_EQ(ttys[0].driver, "cdc_acm");
    EXPECT_EQ(ttys[1].devName, "ttyUSB0");
    EXPECT_EQ(ttys[1].usbDevice, "1-2.3");
    EXPECT_EQ(ttys[1].vendorId, "10C4");
    EXPECT_EQ(ttys[1].serial, "");
    EXPECT_EQ(ttys[1].driver, "cp210x");
}

TEST(Sysfs, MissingClassDirectoryGivesFalse)
{
    kxtest::FakeSysfs fake;
    platform::setSysfsRoot(fake.root() + "/nowhere");
    // Starts with one element, so the final check proves that a failed listing still empties the
    // caller's vector.
    std::vector<platform::UsbTty> ttys(1);
    EXPECT_FALSE(platform::listUsbTtys(ttys));
    EXPECT_TRUE(ttys.empty());
}

} // namespace
