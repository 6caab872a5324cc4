#pragma once
// The log records a Sensor handler builds from the pipeline records, and the
// GPS fix that playback rebuilds from its log record.
#include <cstdint>

#include "datalog/LogRecords.h"
#include "records/Records.h"

namespace DataLogger {

// Kind 1, length 21 + rawLength, the packet's host time, tick and raw bytes.
IMURecord makeImuRecord(const ImuPacket& packet);
// Kind 0, length 26 + pixel count, host time hostTimeNs / 1000 (truncated).
ImageRecord makeImageRecord(const ImageData& image);
// Kind 2, length 55, reserved 0; hostTimeUs is getTimeMicroseconds when the
// fix is logged. The triple goes to the file as second, first, third.
GPSRecord makeGpsRecord(const GpsData& fix, std::uint64_t hostTimeUs);
// Puts the triple back in its places; the fields the log does not hold are 0.
GpsData gpsDataFromRecord(const GPSRecord& record);

} // namespace DataLogger
