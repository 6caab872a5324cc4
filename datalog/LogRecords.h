#pragma once
// In-memory forms of the records of the three log files ("imu.bin",
// "img.bin", "gps.bin") and the limits a reader holds them to. The byte
// layouts are written and read by DataLogger::RecordManager.
#include <cstdint>
#include <vector>

namespace DataLogger {

inline constexpr std::uint8_t imageRecordKind = 0;
inline constexpr std::uint8_t imuRecordKind = 1;
inline constexpr std::uint8_t gpsRecordKind = 2;

// Bytes in front of the variable part (kind, length, fixed fields, count).
inline constexpr std::uint32_t imuRecordFixedBytes = 21;
inline constexpr std::uint32_t imageRecordFixedBytes = 26;
inline constexpr std::uint32_t gpsRecordBytes = 55;

// Limits on counts read back from a file: an IMU packet holds at most 64 raw
// bytes; no image format is larger than 1280 x 1024 pixels of 3 bytes. The
// serial-number texts of the header come from a calibration file and are
// short; the bound only keeps a damaged header from sizing a huge buffer.
inline constexpr std::uint32_t maxImuPayloadBytes = 64;
inline constexpr std::uint32_t maxImagePixelBytes = 1280 * 1024 * 3;
inline constexpr std::uint32_t maxHeaderTextBytes = 4096;

// One IMU packet as received.
struct IMURecord {
    std::uint8_t kind = imuRecordKind;
    std::uint32_t length = imuRecordFixedBytes; // whole record, bytes
    std::uint64_t hostTimeUs = 0;               // ImuPacket::hostTime
    std::uint32_t tick = 0;                     // extended IMU tick
    std::vector<std::uint8_t> payload;          // raw packet, checksum included
};

// One camera frame.
struct ImageRecord {
    std::uint8_t kind = imageRecordKind;
    std::uint32_t length = imageRecordFixedBytes;
    std::uint64_t hostTimeUs = 0; // ImageData::hostTimeNs / 1000
    std::uint32_t tick = 0;
    std::uint32_t exposureUs = 0;
    std::uint8_t formatCode = 0;
    std::vector<std::uint8_t> pixels;
};

// One GPS fix. The three floats are held in file order, which is the order
// second, first, third of GpsData::extraTriple.
struct GPSRecord {
    std::uint8_t kind = gpsRecordKind;
    std::uint32_t length = gpsRecordBytes;
    std::uint64_t hostTimeUs = 0; // getTimeMicroseconds when the fix was logged
    std::uint32_t reserved = 0;
    double latitude = 0.0;  // degrees
    double longitude = 0.0; // degrees
    float extraTripleSecond = 0.0f;
    float extraTripleFirst = 0.0f;
    float extraTripleThird = 0.0f;
    std::uint32_t extraHalf = 0; // GpsData::extraHalf widened
    std::uint8_t fixType = 0;    // low 8 bits of GpsData::fixType
    std::uint8_t valid = 0;      // 1 or 0
    float accuracy = 0.0f;
};

} // namespace DataLogger
