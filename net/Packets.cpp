// Builders of the UDP output packets and their embedded blocks. Each builder
// empties its own buffer, appends the fields in wire order with a length
// placeholder at bytes 1-2 and a placeholder checksum, and finishes the frame.
#include <algorithm>
#include <bit>

#include "net/UdpServer.h"
#include "records/Records.h"

namespace {

constexpr std::uint8_t metaType = 19;
constexpr std::uint8_t targetBlockType = 6;
constexpr std::uint8_t diagnosticBlockType = 13;
constexpr std::uint8_t gpsBlockType = 8;
constexpr std::uint8_t coreType = 10;
constexpr std::uint8_t coreExtensionType = 16;
constexpr std::uint8_t praType = 15;
constexpr std::uint8_t nftType = 14;

// Counted from the type byte: type 1, length 2, tick 4, a zero 1, period 4 and two zeros put the
// first offset field at byte 14. Resizing a field ahead of them, in either meta builder, means
// moving these constants too.
constexpr std::size_t metaBlockOffsetField = 14;
constexpr std::size_t metaDiagnosticOffsetField = 15;
constexpr std::size_t metaGpsOffsetField = 17;

constexpr int nftMaxFeatures = 40;

// The two zero bytes hold places 1-2, which finishPacket overwrites once the length is known.
void beginPacket(PacketBuffer& packet, std::uint8_t type)
{
    packet.clear();
    packet.appendU8(type);
    packet.appendU16(0);
}

// The zero byte becomes the checksum. Nothing may be appended afterwards, or the length and the
// sum no longer match the content.
void endPacket(PacketBuffer& packet)
{
    packet.appendU8(0);
    finishPacket(packet);
}

void appendF64(PacketBuffer& packet, double value)
{
    packet.appendU64(std::bit_cast<std::uint64_t>(value));
}

// Keeps the low 8 bits and does not clamp: 2.9 gives 2, 300 gives 44, NaN gives 0.
std::uint8_t byteFrom(double value)
{
    return static_cast<std::uint8_t>(truncatedBits(value));
}

std::uint16_t u16From(double value)
{
    return static_cast<std::uint16_t>(truncatedBits(value));
}

// The fusion core keeps its 3 x 3 matrices column by column; the packets carry
// them row by row.
void appendMatrixByRows(PacketBuffer& packet, const double* values, int first)
{
    // With first = 4, row 0 reads values 4, 7 and 10, row 1 reads 5, 8 and 11.
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            packet.appendF64AsF32(values[first + row + 3 * column]);
}

} // namespace

// ------------------------------------------------------------------ Meta

bool UdpServer::sendMeta(float imuPeriodS, std::uint32_t tick, std::uint64_t hostTimeUs,
                         const std::uint8_t* raw, std::size_t rawLength,
                         const DiagnosticData* diagnostic, const TargetData* targets, const GpsData* gps,
                         std::uint8_t frameRate)
{
    // A raw packet is at most 64 bytes; a longer length would read past it.
    rawLength = std::min(rawLength, maxRawImuBytes);

    beginPacket(metaPacket, metaType);
    metaPacket.appendU32(tick);
    metaPacket.appendU8(0);
    metaPacket.appendF32(imuPeriodS);
    metaPacket.appendZeros(2);
    // An offset that stays 0 says the block is absent; it cannot be a real position, since byte 0
    // holds the packet type.
    metaPacket.appendU8(0);    // target block offset
    metaPacket.appendU16(0);   // diagnostic block offset
    metaPacket.appendU16(0);   // GPS block offset
    metaPacket.appendU64(hostTimeUs);
    metaPacket.appendBytes(raw, rawLength);

    if (targets != nullptr) {
        buildTargetBlock(*targets, frameRate);
        // This offset has a single byte, so the target block must stay ahead of the other blocks:
        // the raw bytes start at 27 and number at most 64, which puts it at 91 or lower.
        metaPacket.putU8At(metaBlockOffsetField, static_cast<std::uint8_t>(metaPacket.size()));
        // An embedded block is a finished frame with its own length and checksum. Its bytes sum to
        // 0, so it leaves the outer checksum unchanged.
        metaPacket.appendBytes(targetBlock.data(), targetBlock.size());
    }
    if (diagnostic != nullptr) {
        // The size before appending is the position of the block's first byte, so the offset has
        // to be taken ahead of appendBytes. It needs 16 bits because the target rows may precede
        // it.
        metaPacket.putU16At(metaDiagnosticOffsetField, static_cast<std::uint16_t>(metaPacket.size()));
        buildDiagnosticBlock(*diagnostic);
        metaPacket.appendBytes(diagnosticBlock.data(), diagnosticBlock.size());
    }
    if (gps != nullptr) {
        metaPacket.putU16At(metaGpsOffsetField, static_cast<std::uint16_t>(metaPacket.size()));
        buildGpsBlock(*gps);
        metaPacket.appendBytes(gpsBlock.data(), gpsBlock.size());
    }
    endPacket(metaPacket);
    return send(metaPacket.data(), metaPacket.size());
}

// Keeps the field layout of sendMeta with tick 0 and neither target nor GPS block, so one reader
// can parse both. In the diagnostic block only the state is set; the other fields keep the
// defaults of DiagnosticData.
bool UdpServer::sendBrenzaMeta(std::uint8_t trackerState, float imuPeriodS, std::uint64_t hostTimeUs)
{
    // Stands in for the IMU packet an idle tracker does not have: type 3, no
    // content, its own check byte making it sum to 0.
    static constexpr std::uint8_t placeholderImu[19] = {5, 3, 0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 0, 248};

    beginPacket(brenzaMetaPacket, metaType);
    brenzaMetaPacket.appendU32(0);
    brenzaMetaPacket.appendU8(0);
    brenzaMetaPacket.appendF32(imuPeriodS);
    // Two filler bytes as in sendMeta, and the target block offset at byte 14, which stays 0.
    brenzaMetaPacket.appendZeros(3);
    brenzaMetaPacket.appendU16(0);   // diagnostic block offset, set below
    brenzaMetaPacket.appendU16(0);
    brenzaMetaPacket.appendU64(hostTimeUs);
    brenzaMetaPacket.appendBytes(placeholderImu, sizeof placeholderImu);

    DiagnosticData idle;
    idle.state = trackerState;
    // 27 header bytes and the 19 placeholder bytes put the block at offset 46.
    brenzaMetaPacket.putU16At(metaDiagnosticOffsetField, static_cast<std::uint16_t>(brenzaMetaPacket.size()));
    buildDiagnosticBlock(idle);
    // The diagnostic buffer is shared with sendMeta and emptied by the next build, so its bytes
    // are copied out at once.
    brenzaMetaPacket.appendBytes(diagnosticBlock.data(), diagnosticBlock.size());
    endPacket(brenzaMetaPacket);
    return send(brenzaMetaPacket.data(), brenzaMetaPacket.size());
}

void UdpServer::buildTargetBlock(const TargetData& targets, std::uint8_t frameRate)
{
    beginPacket(targetBlock, targetBlockType);
    targetBlock.appendU32(targets.tick);
    // The model's count goes out twice, here cut to 8 bits and below as 16 bits, in both places
    // before rows are filtered.
    targetBlock.appendU8(static_cast<std::uint8_t>(targets.count));
    targetBlock.appendU8(targets.undistorted);
    targetBlock.appendU8(0);
    targetBlock.appendU16(static_cast<std::uint16_t>(targets.count));
    targetBlock.appendU16(0);

    // Only rows marked valid go out, in table order; the model's count may
    // exceed them, so a receiver takes the row count from the block length.
    std::uint32_t emitted = 0;
    // Ends at the table's last row or once count rows are out, whichever comes first: with count 3
    // and rows 0, 4, 5 and 9 valid, rows 0, 4 and 5 are sent.
    for (int row = 0; row < targetRows && emitted < targets.count; ++row) {
        if (targets.valid[row] != 1)
            continue;
        targetBlock.appendU8(1);
        targetBlock.appendU16(targets.ids[row]);
        // The cast keeps the two's-complement bits, so a reader must take these fields as signed
        // to recover negative coordinates.
        for (std::int16_t box : targets.boxes[row])
            targetBlock.appendU16(static_cast<std::uint16_t>(box));
        for (const auto& point : targets.points[row]) {
            targetBlock.appendF32(point[0]);
            targetBlock.appendF32(point[1]);
        }
        ++emitted;
    }
    // Follows the rows, so its position varies with their number; it is the last byte before the
    // checksum.
    targetBlock.appendU8(frameRate);
    endPacket(targetBlock);
}

// Fixed length of 30 bytes, checksum included. A receiver finds it through the offset field, so it
// need not know how many target rows came before.
void UdpServer::buildDiagnosticBlock(const DiagnosticData& diagnostic)
{
    beginPacket(diagnosticBlock, diagnosticBlockType);
    diagnosticBlock.appendU32(diagnostic.tick);
    diagnosticBlock.appendF32(diagnostic.deviceValue);
    // Only the low 24 bits of the exposure travel, lowest byte first.
    diagnosticBlock.appendU8(static_cast<std::uint8_t>(diagnostic.exposure));
    diagnosticBlock.appendU8(static_cast<std::uint8_t>(diagnostic.exposure >> 8));
    diagnosticBlock.appendU8(static_cast<std::uint8_t>(diagnostic.exposure >> 16));
    diagnosticBlock.appendU8(diagnostic.deviceFlags);
    diagnosticBlock.appendF32(diagnostic.frameValue);
    diagnosticBlock.appendU8(diagnostic.imuStatus);
    diagnosticBlock.appendU32(0);
    diagnosticBlock.appendU8(diagnostic.state);
    diagnosticBlock.appendU8(diagnostic.deviceType);
    diagnosticBlock.appendU8(diagnostic.quality);
    diagnosticBlock.appendU8(diagnostic.trackingStatus);
    diagnosticBlock.appendU8(diagnostic.trackingMode);
    endPacket(diagnosticBlock);
}

// Fixed length of 73 bytes. Latitude and longitude stay double precision, since single precision
// would round a longitude near 180 degrees to steps of more than a metre.
void UdpServer::buildGpsBlock(const GpsData& gps)
{
    beginPacket(gpsBlock, gpsBlockType);
    gpsBlock.appendU8(1);
    gpsBlock.appendU32(gps.leadWord);
    appendF64(gpsBlock, gps.latitude);
    appendF64(gpsBlock, gps.longitude);
    gpsBlock.appendF32(gps.extraSingle1);
    gpsBlock.appendU16(gps.extraHalf);
    gpsBlock.appendU8(static_cast<std::uint8_t>(gps.fixType));
    gpsBlock.appendF32(gps.extraSingle2);
    gpsBlock.appendF32(gps.accuracy);
    gpsBlock.appendU32(gps.extraWord);
    appendF64(gpsBlock, gps.extraDouble1);
    appendF64(gpsBlock, gps.extraDouble2);
    gpsBlock.appendF32Array(gps.extraTriple, 3);
    gpsBlock.appendU8(gps.valid ? 1 : 0);
    endPacket(gpsBlock);
}

// ------------------------------------------------------------------ Core

bool UdpServer::sendCore(std::uint32_t stepTimeUs, std::uint64_t hostTimeUs, const CoreAhrsRecord& coreRecord,
                         const CoreStateBlock& coreBlock, bool hasTargets, std::uint32_t targetsTick)
{
    const float* R = coreRecord.values;
    const double* B = coreBlock.values;

    beginPacket(corePacket, coreType);
    // The block stores the tick as a double, which holds every 32-bit integer exactly, so the
    // conversion back loses nothing.
    corePacket.appendU32(static_cast<std::uint32_t>(truncatedBits(B[13])));
    corePacket.appendU64(hostTimeUs);
    corePacket.appendU32(0);
    corePacket.appendU32(stepTimeUs);
    // The inertial record supplies its angles, both biases and the nine signed deviations; its
    // attitude matrix and covariance are not sent. The literal indices here and below must follow
    // the positions named in CoreAhrsRecord and CoreStateBlock.
    corePacket.appendF32Array(R + 0, 3);
    corePacket.appendF32Array(R + 12, 3);
    corePacket.appendF32Array(R + 15, 3);
    corePacket.appendF32Array(R + 99, 9);
    corePacket.appendU16(u16From(B[171]));
    const std::uint16_t b0 = byteFrom(B[0]);
    const std::uint16_t b299 = byteFrom(B[299]);
    const std::uint16_t b298 = byteFrom(B[298]);
    // Packs three flags: B[0] in bit 2, B[299] in bit 1, B[298] in bit 0. Values 0, 1, 0 give 2.
    // This relies on each being 0 or 1, as a larger value would spill into its neighbour.
    corePacket.appendU16(static_cast<std::uint16_t>((((b0 * 2) | b299) * 2) | b298));
    appendMatrixByRows(corePacket, B, 4);
    // One run of four triples, B[32] to B[43]: lever arm position, velocity, reference
    // acceleration and mounted rate.
    corePacket.appendF64ArrayAsF32(B + 32, 12);
    corePacket.appendF64ArrayAsF32(B + 155, 3);
    appendMatrixByRows(corePacket, B, 17);
    // The ten deviations from B[45] are split over the packet: 45-50 here, 51-53 after the
    // alignment angles, 54 after the time offset.
    corePacket.appendF64ArrayAsF32(B + 45, 6);
    corePacket.appendZeros(8);
    corePacket.appendF64ArrayAsF32(B + 161, 3);
    corePacket.appendF64ArrayAsF32(B + 51, 3);
    corePacket.appendF64AsF32(B[164]);
    corePacket.appendF64AsF32(B[54]);
    corePacket.appendZeros(36);

    // The fixed part ends at byte 330, so the extension starts at 331. Without it the packet is
    // 332 bytes long, and the length field tells the two forms apart.
    if (hasTargets) {
        buildCoreExtension(coreBlock, targetsTick);
        corePacket.appendBytes(coreExtensionBlock.data(), coreExtensionBlock.size());
    }
    endPacket(corePacket);
    return send(corePacket.data(), corePacket.size());
}

// The length is 89 + 22 n bytes for n entries: 10 ahead of them, 78 of figures after them and the
// checksum, so 529 at 20 entries.
void UdpServer::buildCoreExtension(const CoreStateBlock& coreBlock, std::uint32_t targetsTick)
{
    const double* B = coreBlock.values;
    // The count comes from a double that may exceed the 20 entries the block
    // holds; the entries must never be read past B[273].
    const std::uint8_t count = std::min<std::uint8_t>(byteFrom(B[279]), coreExtensionMaxEntries);

    beginPacket(coreExtensionBlock, coreExtensionType);
    coreExtensionBlock.appendU32(targetsTick);
    coreExtensionBlock.appendU8(count);
    coreExtensionBlock.appendZeros(2);
    // The block keeps the 20 entries grouped: 20 measured u, 20 v, 20 u
    // differences, 20 v differences, 20 point ids.
    for (int i = 0; i < count; ++i) {
        // Gathers one entry from the five groups: for i = 2 the id is B[256] and the four values
        // are B[176], B[196], B[216] and B[236].
        coreExtensionBlock.appendU16(u16From(B[254 + i]));
        for (int group = 0; group < 4; ++group)
            coreExtensionBlock.appendF64AsF32(B[174 + 20 * group + i]);
        coreExtensionBlock.appendF32(0.0f);
    }
    coreExtensionBlock.appendU8(byteFrom(B[277]));
    coreExtensionBlock.appendU8(byteFrom(B[278]));
    // The count again, this time without the limit of 20: a stored 30 reads 20 in the header and
    // 30 here.
    coreExtensionBlock.appendU8(byteFrom(B[279]));
    coreExtensionBlock.appendU8(byteFrom(B[274]));
    coreExtensionBlock.appendF64AsF32(B[281]);
    coreExtensionBlock.appendU8(byteFrom(B[282]));
    coreExtensionBlock.appendU8(byteFrom(B[276]));
    coreExtensionBlock.appendF64AsF32(B[275]);
    appendMatrixByRows(coreExtensionBlock, B, 4);
    coreExtensionBlock.appendF64ArrayAsF32(B + 292, 3);
    coreExtensionBlock.appendF64AsF32(B[280]);
    coreExtensionBlock.appendF64ArrayAsF32(B + 295, 3);
    endPacket(coreExtensionBlock);
}

// ------------------------------------------------------------------ fiducial pose

bool UdpServer::sendPra(const PraData& pra)
{
    beginPacket(praPacket, praType);
    praPacket.appendU32(pra.imageTick);
    praPacket.appendU8(byteFrom(pra.status));
    praPacket.appendU8(byteFrom(pra.rowCount));
    praPacket.appendU8(byteFrom(pra.matchedCount));
    praPacket.appendU8(byteFrom(pra.selectedCount));
    praPacket.appendF64AsF32(pra.fitError);
    // The record keeps the last solved pose after a step without one; a
    // packet of status 0 carries no pose, so a listener cannot take that
    // stale pose for this image's. A NaN status is not 0.
    if (pra.status == 0.0) {
        // 18 single-precision zeros fill the 72 bytes of the pose, so the fields after it keep
        // their offsets and the packet its 230 bytes.
        praPacket.appendZeros(4 * (9 + 3 + 3 + 3));
    } else {
        // Goes out in stored order, column by column, unlike the matrices of the Core packet.
        praPacket.appendF64ArrayAsF32(pra.rotation, 9);
        praPacket.appendF64ArrayAsF32(pra.position, 3);
        praPacket.appendF64ArrayAsF32(pra.attitudeStd, 3);
        praPacket.appendF64ArrayAsF32(pra.positionStd, 3);
    }
    const double dops[3] = {pra.gdop, pra.rotationDop, pra.translationDop};
    praPacket.appendF64ArrayAsF32(dops, 3);
    // All 60 slots are sent whatever the selected count; those past it hold 0.
    for (const double id : pra.selectedIds)
        praPacket.appendU16(u16From(id));
    praPacket.appendZeros(10);
    endPacket(praPacket);
    return send(praPacket.data(), praPacket.size());
}

// ------------------------------------------------------------------ Nft

bool UdpServer::sendNft(const VinsState& state)
{
    // The limit bounds both the reads from the feature table and the packet, which reaches at most
    // 646 bytes. The limited count is also the one sent, so it matches the triples that follow.
    const std::uint32_t count = std::min<std::uint32_t>(state.featureCount, nftMaxFeatures);

    beginPacket(nftPacket, nftType);
    nftPacket.appendU32(state.counter);
    nftPacket.appendU64(state.hostTime);
    nftPacket.appendF32Array(state.attitude, 9);
    nftPacket.appendF32Array(state.position, 3);
    nftPacket.appendF32Array(state.velocity, 3);
    nftPacket.appendZeros(12);
    nftPacket.appendF32Array(state.rate, 3);
    nftPacket.appendF32Array(state.attitudeStd, 3);
    nftPacket.appendF32Array(state.positionStd, 3);
    nftPacket.appendF32Array(state.velocityStd, 3);
    nftPacket.appendU8(state.status);
    nftPacket.appendU32(count);
    for (std::uint32_t i = 0; i < count; ++i)
        nftPacket.appendF32Array(state.features[i], 3);
    // Starts at byte 140 + 12 n, behind the features, so a reader needs the count to find it. The
    // three values stay double precision.
    nftPacket.appendF64Triple(state.geodetic);
    // One zero byte makes the packet 166 + 12 n bytes long, which is the
    // length its readers expect, with every field at its fixed offset.
    nftPacket.appendU8(0);
    endPacket(nftPacket);
    return send(nftPacket.data(), nftPacket.size());
}
