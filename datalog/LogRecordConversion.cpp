/*
 * Copies the fields of incoming sensor packets into log records before writing, and for a GPS fix
 * also the other way round for playback. The functions share no state, and each result owns its
 * bytes, so the source packet or image may be reused afterwards.
 */
#include "datalog/LogRecordConversion.h"

#include <algorithm>

namespace DataLogger {

IMURecord makeImuRecord(const ImuPacket& packet)
{
    // The copy is capped at the size of the raw buffer, whatever rawLength says. Length and
    // payload both follow n: 30 raw bytes give length 21 + 30 = 51.
    const std::size_t n = std::min<std::size_t>(packet.rawLength, sizeof packet.raw);
    IMURecord record;
    record.length = static_cast<std::uint32_t>(imuRecordFixedBytes + n);
    record.hostTimeUs = packet.hostTime;
    record.tick = packet.tick;
    record.payload.assign(packet.raw, packet.raw + n);
    return record;
}

ImageRecord makeImageRecord(const ImageData& image)
{
    ImageRecord record;
    record.length = static_cast<std::uint32_t>(imageRecordFixedBytes + image.pixels.size());
    record.hostTimeUs = image.hostTimeNs / 1000;
    record.tick = image.tick;
    record.exposureUs = image.exposureUs;
    record.formatCode = image.formatCode;
    record.pixels = image.pixels;
    return record;
}

GPSRecord makeGpsRecord(const GpsData& fix, std::uint64_t hostTimeUs)
{
    GPSRecord record;
    record.hostTimeUs = hostTimeUs;
    record.latitude = fix.latitude;
    record.longitude = fix.longitude;
    record.extraTripleSecond = fix.extraTriple[1];
    record.extraTripleFirst = fix.extraTriple[0];
    record.extraTripleThird = fix.extraTriple[2];
    record.extraHalf = fix.extraHalf;
    record.fixType = static_cast<std::uint8_t>(fix.fixType);
    record.valid = fix.valid ? 1 : 0;
    record.accuracy = fix.accuracy;
    return record;
}

GpsData gpsDataFromRecord(const GPSRecord& record)
{
    GpsData fix;
    fix.latitude = record.latitude;
    fix.longitude = record.longitude;
    // Narrowing loses nothing for a record made by makeGpsRecord, which widened a 16-bit value.
    fix.extraHalf = static_cast<std::uint16_t>(record.extraHalf);
    fix.fixType = record.fixType;
    fix.accuracy = record.accuracy;
    fix.extraTriple[0] = record.extraTripleFirst;
    fix.extraTriple[1] = record.extraTripleSecond;
    fix.extraTriple[2] = record.extraTripleThird;
    fix.valid = record.valid != 0;
    return fix;
}

} // namespace DataLogger
