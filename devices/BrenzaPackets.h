#pragma once
// The parsers of a Brenza tracker's streaming packets and the state they
// keep between packets: the extension of the device's 24-bit IMU sequence
// number to a 32-bit tick, the target detections of one image collected over
// several packets, and one image assembled from its chunks. Used by the
// tracker's read thread only; the tracker owns one and hands it its index
// (for messages), its enabled flag (set by the first IMU record with a tick)
// and its state (copied into diagnostics).
#include <atomic>
#include <cstdint>
#include <span>

#include "records/Records.h"

class BrenzaPackets {
public:
    static constexpr std::size_t imuRecordBytes = 18;
    static constexpr std::size_t rebuiltPacketBytes = 19;
    static constexpr std::size_t targetEntryBytes = 14;
    static constexpr std::size_t imageHeaderBytes = 11;  // type, length, tick, format, offset
    static constexpr std::size_t diagnosticBytes = 25;

    BrenzaPackets(int trackerIndex, std::atomic<bool>& enabled, const std::atomic<std::int32_t>& state);

    // The reset of a start of streaming: sequence state and enabled flag.
    void resetSequence();

    // Rebuilds the record as an Ombrix type-3 packet, decodes it and sets its
    // tick from the extended sequence number; true when the tracker is
    // enabled (a record with tick 0 enables nothing).
    bool parseImuPacket(std::span<const std::uint8_t> packet, ImuPacket& record);
    // Adds the packet's entries to targets; true when it ended its image.
    bool parseTargetPacket(std::span<const std::uint8_t> packet, TargetData& targets);
    // Adds the chunk to image; true when the image is whole.
    bool parseImagePacket(std::span<const std::uint8_t> packet, ImageData& image);
    bool parseDiagnosticPacket(std::span<const std::uint8_t> packet, DiagnosticData& diagnostic);

    // Status byte and quality figure for the diagnostic record, from the raw
    // fusion-core outputs: tracking state code, the three attitude error
    // standard deviations (rad) and the count of element 278.
    static std::uint8_t trackingStatus(double code, std::uint8_t positionTracking);
    static std::uint8_t qualityScore(double code, double e0, double e1, double e2, double count,
                                     std::uint8_t positionTracking);

    std::uint32_t lastSequence = 0;      // extended sequence of the last IMU record, 0 = none
    std::uint32_t previousSequence = 0;  // the value before it
    std::uint8_t sequenceWraps = 0;      // wraps of the 24-bit sequence number
    bool targetFrameDone = false;        // the last target packet ended its image
    std::uint32_t targetIdCount = 0;     // next write positions in the TargetData
    std::uint32_t targetValidCount = 0;
    std::uint32_t targetValueCount = 0;
    bool imageComplete = false;          // the next chunk starts a new image

private:
    void clearTargets(TargetData& targets);

    int index;
    std::atomic<bool>& enabled;
    const std::atomic<std::int32_t>& state;
};
