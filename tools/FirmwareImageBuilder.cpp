/*
 * Assembles firmware images in memory, each number stored low byte first, and damages finished
 * ones on request. The sample generator fills three sections with pseudo-random words and hands
 * them to the builder, which lays them out and appends the end marker, entry address and checksum.
 * The fault function patches a finished image by position, so it depends on the layout the builder
 * writes.
 */
#include "tools/FirmwareImageBuilder.h"

#include <algorithm>

namespace kxtools {

namespace {

void putU32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void setU32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t getU32(const std::vector<std::uint8_t>& in, std::size_t at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | in[at + static_cast<std::size_t>(i)];
    return value;
}

} // namespace

std::vector<std::uint8_t> buildFirmwareImage(const std::vector<FirmwareSection>& sections, std::uint32_t entry,
                                             std::array<std::uint8_t, 2> header)
{
    std::vector<std::uint8_t> image = {0x43, 0x59, header[0], header[1]};
    std::uint32_t sum = 0;
    for (const auto& section : sections) {
        if (section.words.empty())
            continue;  // a count of 0 would end the list
        putU32(image, static_cast<std::uint32_t>(section.words.size()));
        putU32(image, section.address);
        for (const std::uint32_t word : section.words) {
            putU32(image, word);
            // Only the section words are summed, modulo 2^32; counts, addresses and the entry stay
            // outside the checksum.
            sum += word;
        }
    }
    putU32(image, 0);
    putU32(image, entry);
    putU32(image, sum);
    return image;
}

std::vector<std::uint8_t> sampleFirmwareImage(std::size_t bytes, std::uint32_t seed)
{
    constexpr std::size_t overhead = 4 + 4 + 4 + 4;  // head, end count, entry, checksum
    // The 24 bytes are a count and an address for each of three sections. For 100 bytes, (100 - 16
    // - 24) / 4 = 15 words, which fills the request exactly. The comparison keeps the unsigned
    // subtraction from wrapping; the smallest image is 52 bytes.
    const std::size_t totalWords = bytes > overhead + 24 ? (bytes - overhead - 24) / 4 : 3;
    std::uint32_t state = seed * 2654435761u + 1;
    std::vector<FirmwareSection> sections(3);
    for (std::size_t s = 0; s < sections.size(); ++s) {
        sections[s].address = 0x08000000u + static_cast<std::uint32_t>(s) * 0x10000u;
        // The first section takes the remainder of the division. At least one word each, since the
        // builder would drop an empty section.
        const std::size_t count = std::max<std::size_t>(1, totalWords / 3 + (s == 0 ? totalWords % 3 : 0));
        for (std::size_t i = 0; i < count; ++i) {
            state = state * 1664525u + 1013904223u;
            sections[s].words.push_back(0xFFFF0000u | (state >> 16));
        }
    }
    return buildFirmwareImage(sections, 0x08000101u);
}

// Works on its own copy; the image must hold at least 8 bytes for the fixed positions used here.
std::vector<std::uint8_t> withFirmwareFault(std::vector<std::uint8_t> image, FirmwareFault fault)
{
    switch (fault) {
    case FirmwareFault::wrongSignature:
        image[0] = 0x34;
        image[1] = 0x12;
        break;
    case FirmwareFault::wrongChecksum:
        setU32(image, image.size() - 4, getU32(image, image.size() - 4) + 1);
        break;
    case FirmwareFault::noChecksum:
        image.resize(image.size() - 4);
        break;
    case FirmwareFault::countPastEnd:
        // The size in bytes serves as a count of 4-byte words: a 100-byte image then claims 400
        // bytes of them.
        setU32(image, 4, static_cast<std::uint32_t>(image.size()));
        break;
    }
    return image;
}

} // namespace kxtools
