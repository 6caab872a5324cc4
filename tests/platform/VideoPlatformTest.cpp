// The extension-unit search in raw USB descriptors, and the video node
// listing on a fake sysfs tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/UvcDescriptors.h"
#include "platform/V4l2Backend.h"
#include "support/FakeSysfs.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const platform::UsbGuid otherVendorGuid = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                           0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};

Bytes readHexFixture(const std::string& name)
{
    std::ifstream in(std::string(KX_SOURCE_DIR) + "/tests/data/" + name);
    Bytes bytes;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string word;
        while (words >> word)
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
    }
    return bytes;
}

// Offset of the first descriptor of the given type (and class-specific
// subtype, when not negative) at or after from.
std::size_t descriptorAt(const Bytes& b, std::uint8_t type, int subtype, std::size_t from = 0)
{
    for (std::size_t at = 0; at + 2 < b.size(); at += b[at]) {
        if (at >= from && b[at + 1] == type && (subtype < 0 || b[at + 2] == subtype))
            return at;
    }
    return b.size();
}

std::size_t cameraUnitAt(const Bytes& b)
{
    const auto guid = platform::cameraExtensionUnitGuid;
    const auto it = std::search(b.begin(), b.end(), guid.begin(), guid.end());
    return static_cast<std::size_t>(it - b.begin()) - 4;
}

// Searches a copy in a heap block of exactly its size, so that a read past
// the end is caught by AddressSanitizer.
std::optional<std::uint8_t> search(const Bytes& b, const platform::UsbGuid& guid = platform::cameraExtensionUnitGuid)
{
    auto exact = std::make_unique<std::uint8_t[]>(b.size());
    if (!b.empty())
        std::memcpy(exact.get(), b.data(), b.size());
    return platform::findExtensionUnit({exact.get(), b.size()}, guid);
}

TEST(ExtensionUnitSearch, FindsTheUnitOfEachGuidInAWholeConfiguration)
{
    const Bytes b = readHexFixture("uvc_camera_descriptors.hex");
    ASSERT_EQ(b.size(), 18u + (b[20] | (b[21] << 8)));  // the fixture's own wTotalLength
    EXPECT_EQ(search(b), std::optional<std::uint8_t>(4));
    EXPECT_EQ(search(b, otherVendorGuid), std::optional<std::uint8_t>(3));
    platform::UsbGuid unknown = platform::cameraExtensionUnitGuid;
    unknown[15] ^= 1;
    EXPECT_EQ(search(b, unknown), std::nullopt);
}

// Descriptor sets that must give no unit, each built from the fixture.
TEST(ExtensionUnitSearch, BrokenOrMisplacedUnitsGiveNone)
{
    const Bytes whole = readHexFixture("uvc_camera_descriptors.hex");
    const std::size_t unit = cameraUnitAt(whole);
    const std::size_t unitLength = whole[unit];
    ASSERT_EQ(whole[unit + 2], 0x06);

    struct Case {
        const char* name;
        Bytes bytes;
    };
    std::vector<Case> cases;

    Bytes zeroLength = whole;
    zeroLength[descriptorAt(whole, 0x24, 0x05)] = 0;  // the processing unit before the camera's
    cases.push_back({"length 0 before the unit", zeroLength});

    cases.push_back({"ends inside the unit", Bytes(whole.begin(), whole.begin() + unit + 12)});

    Bytes overlong = Bytes(whole.begin(), whole.begin() + unit + unitLength);
    overlong[unit] = static_cast<std::uint8_t>(unitLength + 1);
    cases.push_back({"unit claims a byte past the end", overlong});

    // The unit's own length cuts it after the GUID; the walk stays in step.
    Bytes shortUnit(whole.begin(), whole.begin() + unit + 20);
    shortUnit[unit] = 20;
    shortUnit.insert(shortUnit.end(), whole.begin() + unit + unitLength, whole.end());
    cases.push_back({"unit without its counts", shortUnit});

    Bytes manyPins = whole;
    manyPins[unit + 21] = 9;  // pins and control bytes beyond its 27 bytes
    cases.push_back({"unit counts more than its length", manyPins});

    // The camera's unit copied whole into the streaming and CDC interfaces,
    // where subtype 0x06 means a format or a union, and removed from the
    // control interface.
    Bytes moved(whole.begin(), whole.begin() + unit);
    moved.insert(moved.end(), whole.begin() + unit + unitLength, whole.end());
    const Bytes unitBytes(whole.begin() + unit, whole.begin() + unit + unitLength);
    // The first class-specific header after the control interface's endpoint
    // is the streaming interface's.
    const std::size_t streaming = descriptorAt(moved, 0x24, 0x01, descriptorAt(moved, 0x05, -1));
    moved.insert(moved.begin() + streaming, unitBytes.begin(), unitBytes.end());
    moved.insert(moved.end(), unitBytes.begin(), unitBytes.end());
    cases.push_back({"unit outside the control interface", moved});

    cases.push_back({"empty", {}});
    cases.push_back({"one byte", {0x09}});

    for (const auto& c : cases)
        EXPECT_EQ(search(c.bytes), std::nullopt) << c.name;
}

TEST(VideoNodeListing, ListsNodesWithTheirDevicePathsInNaturalOrder)
{
    kxtest::FakeSysfs sysfs;
    const auto camera = sysfs.addUsbDevice("9-9", "f0ff", "0001");
    const auto videoInterface = sysfs.addInterface(camera, 0, "uvcvideo");
    sysfs.addInterface(camera, 2, "cdc_acm");
    const auto other = sysfs.addUsbDevice("9-91", "f0ff", "0002");
    const auto otherInterface = sysfs.addInterface(other, 0, "uvcvideo");
    sysfs.addVideoNode(videoInterface, "video0");
    sysfs.addVideoNode(videoInterface, "video1");  // the camera's metadata node
    sysfs.addVideoNode(otherInterface, "video10");
    sysfs.addVideoNode(otherInterface, "video2");

    const auto nodes = platform::listVideoNodes();
    ASSERT_EQ(nodes.size(), 4u);
    const char* names[] = {"video0", "video1", "video2", "video10"};
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i].name, names[i]);
        EXPECT_EQ(nodes[i].nodePath, std::string("/dev/") + names[i]);
    }
    const std::string resolvedInterface = platform::resolvedPath(videoInterface);
    EXPECT_EQ(nodes[0].devicePath, resolvedInterface);
    EXPECT_EQ(nodes[1].devicePath, resolvedInterface);
    EXPECT_EQ(nodes[3].devicePath, platform::resolvedPath(otherInterface));

    // The unit comes from the USB device's descriptors, one level above the
    // interface the node hangs on.
    kxtest::FakeSysfs::setDescriptors(camera, readHexFixture("uvc_camera_descriptors.hex"));
    EXPECT_EQ(platform::extensionUnitOfDevice(nodes[0].devicePath, platform::cameraExtensionUnitGuid),
              std::optional<std::uint8_t>(4));
    EXPECT_EQ(platform::extensionUnitOfDevice(nodes[3].devicePath, platform::cameraExtensionUnitGuid),
              std::nullopt);
}

TEST(VideoNodeListing, NoClassDirectoryAndNonCaptureNodesGiveNothing)
{
    kxtest::FakeSysfs sysfs;
    EXPECT_TRUE(platform::listVideoNodes().empty());
    EXPECT_TRUE(platform::V4l2Backend().listDevices().empty());
    // Not a video device at all, and no file.
    EXPECT_FALSE(platform::isCaptureNode("/dev/null"));
    EXPECT_FALSE(platform::isCaptureNode(sysfs.root() + "/no-such-node"));
}

} // namespace
