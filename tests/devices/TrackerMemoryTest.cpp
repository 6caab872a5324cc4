// The firmware image validity test on images from the independent builder,
// each case in a heap block of its exact size so a read past the end shows
// under AddressSanitizer; and the NVRAM file form.
#include "devices/TrackerMemory.h"

#include "tools/FirmwareImageBuilder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using kxtools::FirmwareFault;
using Bytes = std::vector<std::uint8_t>;

// Hands the bytes to checkFirmwareImageBytes as a span of the image's true length. An empty image
// still gets a one-byte block, so the pointer refers to storage while the span has length 0.
bool check(const Bytes& image, std::string& reason)
{
    // An exact-size copy: nothing after the image is readable.
    auto block = std::make_unique<std::uint8_t[]>(image.size() + (image.empty() ? 1 : 0));
    std::copy(image.begin(), image.end(), block.get());
    return checkFirmwareImageBytes(std::span<const std::uint8_t>(block.get(), image.size()), reason);
}

// Every row gives the exact text expected in reason. In the wrapping image the words add up to
// 0xFFFFFFFF + 2 + 5, which modulo 2^32 is 6, so the sum must be kept in 32 bits.
TEST(FirmwareImage, ValidityTable)
{
    const Bytes valid = kxtools::sampleFirmwareImage(4000, 7);
    const Bytes signatureOnly = {0x43, 0x59};
    // One word summing past 2^32 with another.
    const Bytes wrapping = kxtools::buildFirmwareImage({{0x100, {0xFFFFFFFFu, 0x00000002u}}, {0x200, {5}}}, 0x101);
    Bytes trailing = valid;
    trailing.push_back(0xEE);

    struct Case {
        const char* name;
        Bytes image;
        bool accepted;
        std::string reason;
    };
    const std::string badSum = "Invalid firmware image checksum";
    // The signature is read low byte first and printed without leading zeros, so 0x43 0x00 gives
    // 0x43. Images that end too early share the text of a wrong sum. The last row keeps 23 bytes,
    // five groups of four and three bytes more, so a four-byte read at offset 20 would pass the
    // end.
    const Case cases[] = {
        {"valid", valid, true, ""},
        {"sum wraps", wrapping, true, ""},
        {"bytes after the checksum", trailing, true, ""},
        {"no sections", kxtools::buildFirmwareImage({}, 0x101), true, ""},
        {"empty", {}, false, "File format error - failed to parse file header"},
        {"one byte", {0x43}, false, "File format error - failed to parse file header"},
        {"signature 0x1234", kxtools::withFirmwareFault(valid, FirmwareFault::wrongSignature), false,
         "Invalid firmware image signature: 0x1234"},
        {"signature 0x0043", {0x43, 0x00, 0, 0}, false, "Invalid firmware image signature: 0x43"},
        {"signature only", signatureOnly, false, badSum},
        {"wrong sum", kxtools::withFirmwareFault(valid, FirmwareFault::wrongChecksum), false, badSum},
        {"cut before the checksum", kxtools::withFirmwareFault(valid, FirmwareFault::noChecksum), false, badSum},
        {"count beyond the file", kxtools::withFirmwareFault(valid, FirmwareFault::countPastEnd), false, badSum},
        {"cut inside a word", Bytes(valid.begin(), valid.begin() + 23), false, badSum},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with text so that an accepted image has to clear it, as those rows expect an
        // empty reason.
        std::string reason = "stale";
        EXPECT_EQ(check(c.image, reason), c.accepted);
        EXPECT_EQ(reason, c.reason);
    }
}

TEST(FirmwareImage, BuilderLayout)
{
    // The sum covers the data words alone, 1 + 2 = 3, and leaves out the count, the address and
    // the entry.
    const Bytes image = kxtools::buildFirmwareImage({{0x08000000, {1, 2}}}, 0x08000101, {0xAA, 0xBB});
    const Bytes expected = {0x43, 0x59, 0xAA, 0xBB,                               // signature, header
                            2, 0, 0, 0, 0, 0, 0, 8, 1, 0, 0, 0, 2, 0, 0, 0,      // count, address, words
                            0, 0, 0, 0, 0x01, 0x01, 0, 8, 3, 0, 0, 0};           // end, entry, sum
    EXPECT_EQ(image, expected);
}

TEST(NvramFile, HeaderAndData)
{
    const Bytes data = {'a', 'b', 'c'};
    // The file starts with 0xABCD, low byte first, then the data length in two bytes, here 3 and
    // 0.
    const Bytes file = buildNvramFile(data);
    EXPECT_EQ(file, (Bytes{0xCD, 0xAB, 3, 0, 'a', 'b', 'c'}));
    std::uint32_t length = 0;
    EXPECT_TRUE(parseNvramHeader(file.data(), length));
    EXPECT_EQ(length, 3u);
    const Bytes erased = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_FALSE(parseNvramHeader(erased.data(), length));
    // 0xFFFF is the largest length the two-byte field can hold. Both length bytes are then 0xFF,
    // as in the erased header, which is refused for its first two bytes.
    const Bytes large(0xFFFF, 0x5A);
    const Bytes largeFile = buildNvramFile(large);
    EXPECT_TRUE(parseNvramHeader(largeFile.data(), length));
    EXPECT_EQ(length, 0xFFFFu);
}

} // namespace
