#pragma once
// Builds Kavelo firmware images for tests, written from the image layout on
// its own (signature 0x5943, two header bytes, sections of word count, load
// address and words, a zero count, the entry address and the checksum of
// all words), and the broken variants a validity test must refuse.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kxtools {

struct FirmwareSection {
    std::uint32_t address = 0;
    std::vector<std::uint32_t> words;
};

std::vector<std::uint8_t> buildFirmwareImage(const std::vector<FirmwareSection>& sections, std::uint32_t entry,
                                             std::array<std::uint8_t, 2> header = {0x01, 0x00});

// A valid image of about `bytes` bytes in a few sections of words from a
// seed (words near 0xFFFFFFFF, so the sum wraps).
std::vector<std::uint8_t> sampleFirmwareImage(std::size_t bytes, std::uint32_t seed = 1);

enum class FirmwareFault {
    wrongSignature,   // signature 0x1234
    wrongChecksum,    // checksum one more than the sum
    noChecksum,       // cut before its checksum
    countPastEnd,     // the first section claims more words than the image holds
};

// The image of sampleFirmwareImage-like layout (first section at offset 4)
// with one fault.
std::vector<std::uint8_t> withFirmwareFault(std::vector<std::uint8_t> image, FirmwareFault fault);

} // namespace kxtools
