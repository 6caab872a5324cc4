#include "platform/UvcDescriptors.h"

#include <algorithm>

namespace platform {

namespace {

constexpr std::uint8_t interfaceType = 0x04;
constexpr std::uint8_t classSpecificInterfaceType = 0x24;
constexpr std::uint8_t videoClass = 0x0E;
constexpr std::uint8_t videoControlSubclass = 0x01;
constexpr std::uint8_t extensionUnitSubtype = 0x06;

constexpr std::size_t interfaceLength = 9;
// bLength .. bNrInPins, then the source ids, bControlSize, the controls and
// iExtension.
constexpr std::size_t extensionUnitFixedLength = 24;
constexpr std::size_t guidOffset = 4;

// True when an extension-unit descriptor holds every field its own counts
// announce.
bool extensionUnitComplete(std::span<const std::uint8_t> d)
{
    if (d.size() < extensionUnitFixedLength)
        return false;
    const std::size_t inPins = d[21];
    const std::size_t controlSizeAt = 22 + inPins;
    if (controlSizeAt >= d.size())
        return false;
    const std::size_t controlSize = d[controlSizeAt];
    return extensionUnitFixedLength + inPins + controlSize <= d.size();
}

} // namespace

std::optional<std::uint8_t> findExtensionUnit(std::span<const std::uint8_t> bytes, const UsbGuid& guid)
{
    bool inVideoControl = false;
    std::size_t at = 0;
    // Every descriptor starts with its length and type; one that claims no
    // room or more than is left ends the walk.
    while (bytes.size() - at >= 2) {
        const std::size_t length = bytes[at];
        if (length < 2 || length > bytes.size() - at)
            break;
        const auto d = bytes.subspan(at, length);
        const std::uint8_t type = d[1];
        if (type == interfaceType) {
            inVideoControl = length >= interfaceLength && d[5] == videoClass && d[6] == videoControlSubclass;
        } else if (inVideoControl && type == classSpecificInterfaceType && length >= 3 &&
                   d[2] == extensionUnitSubtype && extensionUnitComplete(d) &&
                   std::equal(guid.begin(), guid.end(), d.begin() + guidOffset)) {
            return d[3];
        }
        at += length;
    }
    return std::nullopt;
}

} // namespace platform
