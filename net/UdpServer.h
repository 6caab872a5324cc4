#pragma once
// One outgoing UDP stream of one tracker: a datagram socket aimed at a fixed
// destination plus the reusable buffers in which its packets are assembled.
//
// One thread at a time sends on a stream (the IMU tracking thread for the Meta,
// Core and Nft streams of a Kavelo tracker; a Brenza tracker's processing
// thread for Meta and Core and its image thread for Img). The buffers are not
// guarded: two threads must never build packets of the same kind on one
// stream at once. Send results are returned, never printed; callers may drop
// them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/PacketBuffer.h"
#include "net/Socket.h"

struct CoreAhrsRecord;
struct CoreStateBlock;
struct DiagnosticData;
struct GpsData;
struct TargetData;
struct PraData;
struct VinsState;

class UdpServer {
public:
    // Image bytes per type-7 chunk and the pause between chunks of one image.
    static constexpr std::size_t imageChunkBytes = 65000;
    static constexpr unsigned imageChunkPauseMs = 3;
    // Raw IMU packet bytes a Meta packet carries at most.
    static constexpr std::size_t maxRawImuBytes = 64;
    // Entries of the Core extension block: B[174] to B[273], 5 values each.
    static constexpr unsigned coreExtensionMaxEntries = 20;

    // "host:port" as UdpSocket::parseAddress reads it; throws
    // std::runtime_error with the socket's last-error text when it cannot be
    // opened.
    explicit UdpServer(const std::string& address);
    ~UdpServer();
    UdpServer(const UdpServer&) = delete;
    UdpServer& operator=(const UdpServer&) = delete;

    bool send(const std::uint8_t* data, std::size_t length);

    // Cuts one image into type-7 chunks of at most imageChunkBytes, sent
    // imageChunkPauseMs apart; stops at the first failed chunk.
    bool sendImage(const std::uint8_t* pixels, std::size_t size, std::uint8_t formatCode, std::uint32_t tick);

    // Meta, type 19: one per IMU sample; each block only when its record is
    // given. rawLength beyond maxRawImuBytes is cut to it.
    bool sendMeta(float imuPeriodS, std::uint32_t tick, std::uint64_t hostTimeUs,
                  const std::uint8_t* raw, std::size_t rawLength,
                  const DiagnosticData* diagnostic, const TargetData* targets, const GpsData* gps,
                  std::uint8_t frameRate);
    // Meta idle form of a Brenza tracker that is not streaming; 77 bytes.
    bool sendBrenzaMeta(std::uint8_t trackerState, float imuPeriodS, std::uint64_t hostTimeUs);
    // Core, type 10, from the fusion-core outputs; with targets the extension
    // block (type 16) is appended. Its entry count is cut to the entries the
    // block holds.
    bool sendCore(std::uint32_t stepTimeUs, std::uint64_t hostTimeUs, const CoreAhrsRecord& coreRecord,
                  const CoreStateBlock& coreBlock, bool hasTargets, std::uint32_t targetsTick);
    // Fiducial pose, type 15; 230 bytes.
    bool sendPra(const PraData& pra);
    // Nft, type 14: 166 + 12 n bytes for the features in slots 0 to n - 1;
    // a count above the 40 slots is cut to 40.
    bool sendNft(const VinsState& state);

    std::string lastError() const { return lastErrorText; }

private:
    void buildTargetBlock(const TargetData& targets, std::uint8_t frameRate);
    void buildDiagnosticBlock(const DiagnosticData& diagnostic);
    void buildGpsBlock(const GpsData& gps);
    void buildCoreExtension(const CoreStateBlock& coreBlock, std::uint32_t targetsTick);

    UdpSocket socket;
    PacketBuffer metaPacket;
    PacketBuffer brenzaMetaPacket;
    PacketBuffer targetBlock;
    PacketBuffer diagnosticBlock;
    PacketBuffer gpsBlock;
    PacketBuffer corePacket;
    PacketBuffer coreExtensionBlock;
    PacketBuffer praPacket;
    PacketBuffer nftPacket;
    PacketBuffer imageChunk;
    std::string lastErrorText;
};
