#pragma once
// Reading a USB device's raw descriptors (the sysfs `descriptors` file: the
// device descriptor followed by its configuration descriptors) for the unit
// number of a video-class extension unit.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace platform {

// The 16 GUID bytes as a descriptor carries them.
using UsbGuid = std::array<std::uint8_t, 16>;

// bUnitID of the first extension unit with this GUID inside a video-control
// interface; none when there is no such unit or the descriptors end or break
// off before one. Never reads outside bytes.
std::optional<std::uint8_t> findExtensionUnit(std::span<const std::uint8_t> bytes, const UsbGuid& guid);

} // namespace platform
