/*
 * Builds and checks the byte layouts of the tracker's memory areas, working on buffers alone and
 * without touching the device. Multi-byte values are put together byte by byte, low byte first, so
 * neither the host's byte order nor alignment matters.
 */
#include "devices/TrackerMemory.h"

#include <algorithm>
#include <cstdio>

namespace {

std::uint32_t readU32(const std::uint8_t* bytes)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8)
           | (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

} // namespace

std::vector<std::uint8_t> buildNvramFile(std::span<const std::uint8_t> data)
{
    std::vector<std::uint8_t> file;
    file.reserve(nvramHeaderSize + data.size());
    file.push_back(static_cast<std::uint8_t>(nvramFileMagic & 0xFF));
    file.push_back(static_cast<std::uint8_t>(nvramFileMagic >> 8));
    // Example: 300 bytes of data give the header CD AB 2C 01.
    file.push_back(static_cast<std::uint8_t>(data.size() & 0xFF));
    file.push_back(static_cast<std::uint8_t>((data.size() >> 8) & 0xFF));
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

bool parseNvramHeader(const std::uint8_t* header, std::uint32_t& length)
{
    if (static_cast<std::uint16_t>(header[0] | (header[1] << 8)) != nvramFileMagic)
        return false;
    // Written only when the magic matches; otherwise the caller's value stays as it was.
    length = static_cast<std::uint32_t>(header[2] | (header[3] << 8));
    return true;
}

bool checkFirmwareImageBytes(std::span<const std::uint8_t> image, std::string& reason)
{
    reason.clear();
    if (image.size() < 2) {
        reason = "File format error - failed to parse file header";
        return false;
    }
    const auto signature = static_cast<std::uint16_t>(image[0] | (image[1] << 8));
    if (signature != firmwareImageSignature) {
        char text[48];
        std::snprintf(text, sizeof text, "Invalid firmware image signature: 0x%x", static_cast<unsigned>(signature));
        reason = text;
        return false;
    }
    std::size_t at = 2;
    const std::size_t size = image.size();
    const auto remaining = [&] { return size - at; };
    at += std::min<std::size_t>(2, remaining());  // header bytes, when present
    std::uint32_t sum = 0;
    while (remaining() >= 4) {
        std::uint32_t count = readU32(&image[at]);
        at += 4;
        if (count == 0)
            break;
        if (remaining() >= 4)
            at += 4;  // load address
        // Both limits are needed: a count larger than the image ends with the data, and the
        // missing checksum then rejects it.
        for (; count > 0 && remaining() >= 4; --count, at += 4)
            sum += readU32(&image[at]);
    }
    if (remaining() >= 4)
        at += 4;  // entry address
    // Example: one section with the words 1 and 2 needs the checksum 3.
    if (remaining() >= 4 && readU32(&image[at]) == sum)
        return true;
    reason = "Invalid firmware image checksum";
    return false;
}
