#pragma once
// Plain records that travel between the threads of the tracking pipeline.
// In memory they hold native values; every wire or file format writes them
// field by field, never by copying a record's memory.
#include "model/outputs/CoreOutputs.h"
#include "model/outputs/PraData.h"
#include "vins/outputs/VinsState.h"

#include <cstdint>
#include <vector>

constexpr int imuPacketMaxLength = 64;

// One decoded IMU sample (decodeOmbrixPacket). Every field is zero unless set;
// a channel's fields are valid only when its bit is set in contentMask.
struct ImuPacket {
    std::uint8_t counter = 0;         // packet counter as sent, wraps at 256
    std::uint32_t tick = 0;           // extended tick; filled by the device class or playback
    std::uint8_t packetType = 0;
    std::uint32_t contentMask = 0;    // bit n: channel n was decoded
    std::uint64_t hostTime = 0;       // microseconds at decoding; 0 for the packed types
    std::uint8_t rawLength = 0;
    std::uint8_t raw[imuPacketMaxLength] = {};  // as received, checksum included
    std::uint8_t status = 0;          // bits 0-1 magnetometer axis, bit 4 sync frame bit, bit 5 frame marker
    std::uint8_t extra1 = 0;
    std::uint16_t extra2 = 0;
    float deltaVelocity[3] = {};      // velocity increments, m/s
    float deltaAngle[3] = {};         // angle increments, rad
    std::int16_t deltaVelocityRaw[3] = {};
    std::int16_t deltaAngleRaw[3] = {};
    std::uint8_t magAxis = 0;         // 1-3: axis of the single channel-5 value
    float magnetic[3] = {};
    float extra6[3] = {};
    float extra7[4] = {};
    float extra8[3] = {};
    float extra9[3] = {};
    float extra10[3] = {};
    float extra11 = 0.0f;
    float extra12 = 0.0f;
    std::uint8_t extra13High = 0;
    std::uint8_t extra13Low = 0;
    std::uint8_t extra13Byte = 0;
    std::uint8_t extra14 = 0;
    float extra15A = 0.0f;
    float extra15B = 0.0f;
};

// One camera frame or diagnostic image.
struct ImageData {
    std::vector<std::uint8_t> pixels;  // row by row
    std::uint32_t tick = 0;            // IMU tick of the frame marker (diagnostic: frame counter)
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t exposureUs = 0;
    std::uint8_t formatCode = 0;       // 10, 30, 40 camera; 50 diagnostic (640 x 480 x 3)
    std::uint64_t hostTimeNs = 0;      // steady clock; 0 in diagnostic images
};

// One GPS fix, fields in the order of the GPS input datagram. Only latitude,
// longitude, fixType, accuracy and valid are interpreted.
struct GpsData {
    std::uint32_t leadWord = 0;
    double latitude = 0.0;    // degrees
    double longitude = 0.0;   // degrees
    float extraSingle1 = 0.0f;
    std::uint16_t extraHalf = 0;
    std::uint32_t fixType = 0;  // 1 is a usable fix
    float extraSingle2 = 0.0f;
    float accuracy = 0.0f;      // horizontal accuracy, metres
    std::uint32_t extraWord = 0;
    double extraDouble1 = 0.0;
    double extraDouble2 = 0.0;
    float extraTriple[3] = {};
    bool valid = false;
};

constexpr int targetRows = 250;

// Fiducial candidates found in one image; row r is ids[r], points[r], valid[r],
// boxes[r]. Zero after construction.
struct TargetData {
    std::uint32_t tick = 0;         // IMU tick of the image
    std::uint32_t count = 0;        // candidates reported by the model
    std::uint8_t undistorted = 0;   // 1 when the points were undistorted
    std::uint64_t stepTimeUs = 0;   // image model step duration
    std::uint16_t ids[targetRows] = {};            // 0 marks an empty row
    float points[targetRows][3][2] = {};           // three (x, y) image points, pixels
    std::uint8_t valid[targetRows] = {};
    std::int16_t boxes[targetRows][4] = {};

    TargetData() = default;
};

static_assert(sizeof(TargetData) == 8776, "TargetData layout");

// Device status of one sample, queued for the Meta packet.
struct DiagnosticData {
    std::uint32_t tick = 0;
    float deviceValue = 0.0f;       // 999.9 from a Kavelo tracker
    std::uint32_t exposure = 0;     // microseconds; low 24 bits on the wire
    std::uint8_t deviceFlags = 0;
    float frameValue = 0.0f;
    std::uint8_t imuStatus = 0;
    std::uint32_t deviceWord = 0;   // not sent
    std::uint8_t state = 0;         // tracker state
    std::uint8_t deviceType = 0;
    std::uint8_t quality = 0;       // set by the sender of the Meta packet
    std::uint8_t trackingStatus = 0;
    std::uint8_t trackingMode = 0;
};

static_assert(sizeof(DiagnosticData) == 36, "DiagnosticData layout");

// Presence flags of TrackingData.
enum : std::uint32_t {
    trackingHasPra = 1,
    trackingHasTargets = 2,
    trackingHasVins = 4,
    trackingHasCore = 8,
    trackingHasGps = 16,
};

// The result of one IMU sample, handed by reference to the Sensor. It refers to
// records the IMU thread owns and reuses; a record whose flag is clear holds
// stale values. Valid only for the duration of the callback.
struct TrackingData {
    std::uint32_t flags = 0;
    std::uint64_t stepTimeUs = 0;   // fusion-core step duration
    std::uint8_t quality = 0;       // 0..100
    std::uint8_t mode = 0;          // tracking mode 1..5
    std::uint8_t status = 0;        // tracking status 1..3
    const ImuPacket& imu;
    const PraData& pra;
    const TargetData& targets;
    const VinsState& vins;
    const GpsData& gps;
    const CoreAhrsRecord& coreRecord;
    const CoreStateBlock& coreBlock;
};
