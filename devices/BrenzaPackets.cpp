/*
 * Unpacks a tracker's little-endian packets into records the caller owns, while the counters that
 * join packets stay in the object. The IMU path leads: parseImuPacket extends the device's
 * sequence number and sets the enabled flag, and the target, image and diagnostic parsers return
 * false while that flag is clear. Target packets rebuild their full tick from the last IMU
 * sequence, whereas image and diagnostic packets carry 32 bits of their own. The caller must keep
 * passing the same TargetData or ImageData, since write positions and completeness are kept here.
 */
#include "devices/BrenzaPackets.h"

#include <cstring>

#include "console/Console.h"
#include "devices/PortSearch.h"
#include "records/OmbrixPacket.h"
#include "pipeline/TrackingStatus.h"

namespace {

constexpr std::uint32_t sequenceSpan = 1u << 24;
constexpr std::uint32_t halfSequenceSpan = 1u << 23;
constexpr std::size_t maxTargets = targetRows;

std::uint16_t get16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t get24(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16);
}

std::uint32_t get32(const std::uint8_t* p)
{
    return get24(p) | (static_cast<std::uint32_t>(p[3]) << 24);
}

float getFloat(const std::uint8_t* p)
{
    const std::uint32_t bits = get32(p);
    float value;
    // Copying the bits avoids the undefined behaviour of reading an integer through a float
    // pointer; bytes 00 00 80 3F give 0x3F800000, which is 1.0f.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace

BrenzaPackets::BrenzaPackets(int trackerIndex, std::atomic<bool>& enabledFlag,
                             const std::atomic<std::int32_t>& sensorState)
    : index(trackerIndex), enabled(enabledFlag), state(sensorState)
{
}

void BrenzaPackets::resetSequence()
{
    sequenceWraps = 0;
    lastSequence = 0;
    previousSequence = 0;
    enabled = false;
}

bool BrenzaPackets::parseImuPacket(std::span<const std::uint8_t> packet, ImuPacket& record)
{
    if (packet.size() < imuRecordBytes)
        return false;
    // The Ombrix type-3 packet the record stands for (content mask 0x1D):
    // sync 0x05, type, counter, status, the 16-bit field of mask bit 2, the
    // twelve raw bytes, checksum.
    std::uint8_t rebuilt[rebuiltPacketBytes] = {0x05, 3, packet[1], packet[4], 0, 0};
    std::memcpy(rebuilt + 6, packet.data() + 5, 12);
    // Chosen so that all 19 bytes sum to 0 modulo 256: a sum of 0xF5 over the first 18 gives 0x0B.
    rebuilt[18] = static_cast<std::uint8_t>(0 - byteSum(rebuilt, 18));
    decodeOmbrixPacket(rebuilt, sizeof rebuilt, record);

    const std::uint32_t sequence = get24(packet.data() + 1);
    const std::uint32_t previous = lastSequence;
    previousSequence = previous;
    // Only a step back of more than half the range is a wrap: a repeated or
    // slightly smaller number is the device repeating itself.
    if ((previous & 0xFFFFFF) > sequence && (previous & 0xFFFFFF) - sequence > halfSequenceSpan)
        ++sequenceWraps;
    // With a previous value of 0xFFFFFE, a sequence of 1 lies 0xFFFFFD below it, so the wrap count
    // goes from 0 to 1 and the result is 0x1000001. After 100, a sequence of 99 leaves the count
    // alone and the result steps back to 99.
    lastSequence = static_cast<std::uint32_t>(sequenceWraps) * sequenceSpan + sequence;
    // A previous value of 0 means there is nothing to compare with; repeats and steps back are not
    // reported either.
    if (previous != 0 && lastSequence > previous + 1)
        printSensorFormatted(index, "IMU sequence ID gap (prev: %lu, cur: %lu)\n", static_cast<unsigned long>(previous),
                             static_cast<unsigned long>(lastSequence));
    record.tick = lastSequence;
    if (lastSequence != 0)
        enabled = true;
    return enabled;
}

void BrenzaPackets::clearTargets(TargetData& targets)
{
    targets = TargetData{};
    targetIdCount = targetValidCount = targetValueCount = 0;
    targetFrameDone = false;
}

bool BrenzaPackets::parseTargetPacket(std::span<const std::uint8_t> packet, TargetData& targets)
{
    if (!enabled)
        return false;
    const std::size_t length = packet.size();
    if (length < 8)
        return false;
    if (targetFrameDone)
        clearTargets(targets);
    const std::uint32_t tick24 = get24(packet.data() + 3);
    // The image's tick takes the wrap count of the IMU sequence; an image
    // taken before a wrap and reported after it takes the previous one.
    std::uint32_t high = lastSequence & 0xFF000000u;
    // With lastSequence 0x02000010, an image tick of 0xFFFFF0 is above 0x000010, so the high byte
    // drops to 0x01 and the tick becomes 0x01FFFFF0.
    if (tick24 > (lastSequence & 0xFFFFFF))
        high = (lastSequence - sequenceSpan) & 0xFF000000u;
    const std::uint32_t tick = high | tick24;
    // Entries of two images must not mix: a different tick discards what was collected, and this
    // packet's own entries are not stored either.
    if (targets.tick != 0 && targets.tick != tick) {
        clearTargets(targets);
        return false;
    }
    const std::uint8_t flags = packet[6];
    targets.tick = tick;
    targets.undistorted = flags & 0x01;
    targetFrameDone = (flags & 0x02) != 0;
    const bool normalised = (flags & 0x01) != 0;
    // Entries start at byte 7, and one byte beyond them is left out of the count: 36 bytes give
    // (36 - 8) / 14 = 2 entries. The division drops an incomplete entry.
    const std::size_t entries = (length - 8) / targetEntryBytes;
    // The row limit holds across packets, since targetIdCount goes on from the previous one;
    // surplus entries are ignored.
    for (std::size_t e = 0; e < entries && targetIdCount < maxTargets; ++e) {
        const std::uint8_t* entry = packet.data() + 7 + e * targetEntryBytes;
        const std::uint16_t id = get16(entry);
        targets.ids[targetIdCount++] = id;
        if (id != 0)
            ++targets.count;
        targets.valid[targetValidCount++] = id != 0 ? 1 : 0;
        for (int c = 0; c < 6; ++c) {
            const std::uint16_t raw = get16(entry + 2 + 2 * c);
            // Normalised coordinates are signed, so raw 0xD8F0 is -10000 and gives -1.0; the
            // others are unsigned, so raw 5000 gives 100.0.
            const float value = normalised ? static_cast<float>(static_cast<std::int16_t>(raw)) / 10000.0f
                                           : static_cast<float>(raw) / 50.0f;
            const std::uint32_t position = targetValueCount++;
            // Six values fill a row as three pairs: position 9 lands in row 1, pair 1, element 1.
            targets.points[position / 6][(position % 6) / 2][position % 2] = value;
        }
    }
    return targetFrameDone;
}

bool BrenzaPackets::parseImagePacket(std::span<const std::uint8_t> packet, ImageData& image)
{
    if (!enabled)
        return false;
    const std::size_t length = packet.size();
    if (length < imageHeaderBytes + 1)
        return false;
    if (imageComplete) {
        image.pixels.clear();
        imageComplete = false;
    }
    const std::uint32_t tick = get32(packet.data() + 3);
    const std::uint8_t format = packet[7];
    const std::uint32_t offset = get24(packet.data() + 8);
    // A chunk of another image ends the one in progress.
    if (!image.pixels.empty() && (image.tick != tick || image.formatCode != format))
        image.pixels.clear();
    image.tick = tick;
    image.formatCode = format;
    std::uint32_t width = 0, height = 0, bytesPerPixel = 0;
    const bool known = getImageFormatSize(format, width, height, bytesPerPixel);
    image.width = width;
    image.height = height;
    if (!known) {
        image.pixels.clear();
        return false;
    }
    const std::size_t total = static_cast<std::size_t>(width) * bytesPerPixel * height;
    // The header and one last byte hold no pixels, so a 1012-byte packet brings 1000 bytes.
    const std::size_t count = length - imageHeaderBytes - 1;
    // A chunk at offset 0 starts the image afresh, so a lost chunk costs
    // only the image it belonged to.
    if (offset == 0)
        image.pixels.clear();
    else if (offset != image.pixels.size()) {
        // With the buffer empty, later chunks of this image fail the same test until one at offset
        // 0 comes.
        image.pixels.clear();
        return false;
    }
    if (image.pixels.size() + count > total) {
        image.pixels.clear();
        return false;
    }
    image.pixels.insert(image.pixels.end(), packet.begin() + imageHeaderBytes,
                        packet.begin() + static_cast<long>(imageHeaderBytes + count));
    if (image.pixels.size() == total)
        imageComplete = true;
    return imageComplete;
}

bool BrenzaPackets::parseDiagnosticPacket(std::span<const std::uint8_t> packet, DiagnosticData& diagnostic)
{
    if (!enabled)
        return false;
    if (packet.size() < diagnosticBytes)
        return false;
    const std::uint8_t* p = packet.data();
    diagnostic.tick = get32(p + 3);
    diagnostic.deviceValue = getFloat(p + 7);
    diagnostic.exposure = get24(p + 11);
    diagnostic.deviceFlags = p[14];
    diagnostic.frameValue = getFloat(p + 15);
    diagnostic.imuStatus = p[19];
    diagnostic.deviceWord = get32(p + 20);
    diagnostic.state = static_cast<std::uint8_t>(state.load());
    return true;
}

std::uint8_t BrenzaPackets::trackingStatus(double code, std::uint8_t positionTracking)
{
    return fusionCoreTrackingStatus(truncatedCode(code), positionTracking != 0);
}

std::uint8_t BrenzaPackets::qualityScore(double code, double e0, double e1, double e2, double count,
                                         std::uint8_t positionTracking)
{
    if (!fusionCoreQualityApplies(truncatedCode(code), positionTracking != 0))
        return 0;
    constexpr double a = 0.05235987755983333;   // 3 degrees
    constexpr double b = 0.003490658503988889;  // 0.2 degrees
    static constexpr double thresholds[3] = {a, a, a};
    static constexpr double offsets[3] = {b, b, b};
    const double errors[3] = {e0, e1, e2};
    // The global qualifier is needed: unqualified, the name would find this member function
    // instead.
    return ::qualityScore(truncatedCode(count), 10, errors, thresholds, offsets);
}
