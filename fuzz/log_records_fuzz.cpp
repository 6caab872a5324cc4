// Log record reader: the input is split into "imu.bin" (header and IMU
// records), "img.bin" and "gps.bin" of one recording folder, which is then
// read back to its end as playback does.
//
// Input layout: u16 length of the image file part, u16 length of the GPS
// file part (each cut to what is there), the image part, the GPS part, and
// the rest as "imu.bin".
#include "datalog/RecordManager.h"

#include "FuzzSupport.h"

#include <algorithm>
#include <stdexcept>

namespace {

std::size_t takeLength(const std::uint8_t*& data, std::size_t& size)
{
    if (size < 2)
        return 0;
    const std::size_t length = static_cast<std::size_t>(data[0] | (data[1] << 8));
    data += 2;
    size -= 2;
    return length;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::size_t imgLength = takeLength(data, size);
    std::size_t gpsLength = takeLength(data, size);
    imgLength = std::min(imgLength, size);
    gpsLength = std::min(gpsLength, size - imgLength);
    kxfuzz::writeFile("img.bin", data, imgLength);
    kxfuzz::writeFile("gps.bin", data + imgLength, gpsLength);
    kxfuzz::writeFile("imu.bin", data + imgLength + gpsLength, size - imgLength - gpsLength);

    try {
        DataLogger::RecordManager reader(kxfuzz::scratchDir().string());
        DataLogger::IMURecord imu;
        DataLogger::ImageRecord image;
        DataLogger::GPSRecord gps;
        // Each record takes at least one byte, so a file of n bytes ends
        // within n reads; more means the reader does not advance.
        for (std::size_t i = 0; reader.nextImuRecord(imu); ++i) {
            if (i > size || reader.imuReadPosition > reader.imuFileSize)
                __builtin_trap();
        }
        for (std::size_t i = 0; reader.nextImageRecord(image); ++i) {
            if (i > size)
                __builtin_trap();
        }
        for (std::size_t i = 0; reader.nextGpsRecord(gps); ++i) {
            if (i > size)
                __builtin_trap();
        }
        // Every file has ended, and said how, with the records it gave.
        for (const DataLogger::LogFile file :
             {DataLogger::LogFile::imu, DataLogger::LogFile::image, DataLogger::LogFile::gps}) {
            if (reader.readEnd(file) == DataLogger::ReadEnd::notReached || reader.wholeRecordsRead(file) > size)
                __builtin_trap();
        }
    } catch (const std::runtime_error&) {
        // "Incompatible log version - <n>": the reader's refusal.
    }
    return 0;
}
