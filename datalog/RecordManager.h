#pragma once
// Owner of the three log files of one recording folder, opened either for
// writing (the data logger) or for reading (log playback), and of the values
// of the "imu.bin" header.
//
// Every multi-byte field is little-endian and nothing lies between fields.
// "imu.bin" begins with: version u16 (1), period f32, L1 u32, L1 bytes of
// camera serial ending in a zero byte, L2 u32, L2 bytes of IMU serial ending
// in a zero byte. Each record begins with its kind byte and its u32 total
// length:
//   IMU   (1): host time u64 us, tick u32, n u32, n raw bytes     (21 + n)
//   image (0): host time u64 us, tick u32, exposure u32 us,
//              format code u8, n u32, n pixel bytes               (26 + n)
//   GPS   (2): host time u64 us, reserved u32, latitude f64, longitude f64,
//              three f32, widened half u32, fix type u8, valid u8,
//              accuracy f32                                       (55)
//
// A file may be damaged: a record whose kind, length or count is out of
// bounds, or that the file cannot hold, ends the reading of that file as its
// end, without reading past it or sizing a buffer from it.
//
// No lock: when writing, each file is written by one task at a time; when
// reading, each file is read by one playback task.
#include <cstdint>
#include <fstream>
#include <istream>
#include <ostream>
#include <string>

#include "datalog/LogRecords.h"

namespace DataLogger {

class RecordManager {
public:
    // Writing: creates or empties "img.bin", "imu.bin" and "gps.bin" in the
    // folder and writes the "imu.bin" header. A file that cannot be created
    // leaves its stream failed and its records are lost without a message.
    RecordManager(const std::string& folderPath, const std::string& cameraSerial,
                  const std::string& imuSerial, float periodS);
    // Reading: opens the three files and reads the "imu.bin" header. Throws
    // std::runtime_error "Incompatible log version - <n>" for a version above 1.
    // A missing file yields no records of its kind.
    explicit RecordManager(const std::string& folderPath);

    RecordManager(const RecordManager&) = delete;
    RecordManager& operator=(const RecordManager&) = delete;

    // Reading: the next record of its file; false at the end of the file or
    // at a damaged record, and on every call after that.
    bool nextImuRecord(IMURecord& record);
    bool nextImageRecord(ImageRecord& record);
    bool nextGpsRecord(GPSRecord& record);

    // Writing: one record appended to its file and flushed.
    void appendImuRecord(const IMURecord& record);
    void appendImageRecord(const ImageRecord& record);
    void appendGpsRecord(const GPSRecord& record);

    // One record, field by field. The kind written is that of the record type
    // and the length is computed from the variable part's buffer, so a file
    // written here always reads back.
    static void writeImuRecord(std::ostream& out, const IMURecord& record);
    static void writeImageRecord(std::ostream& out, const ImageRecord& record);
    static void writeGpsRecord(std::ostream& out, const GPSRecord& record);

    // One record from a stream that holds remainingBytes more bytes. False
    // when no byte is left, or when the record is damaged or cut short; the
    // record is then left unchanged.
    static bool readImuRecord(std::istream& in, std::uint64_t remainingBytes, IMURecord& record);
    static bool readImageRecord(std::istream& in, std::uint64_t remainingBytes, ImageRecord& record);
    static bool readGpsRecord(std::istream& in, std::uint64_t remainingBytes, GPSRecord& record);

    // Size of "imu.bin" in bytes, measured at opening for reading.
    std::uint32_t imuFileSize = 0;
    // Byte position in "imu.bin" just after the last IMU record read.
    std::uint32_t imuReadPosition = 0;
    float headerPeriod = 0.0f;     // IMU sample period, seconds
    std::string headerCameraSerial; // when read: all L1 bytes, zero byte last
    std::string headerImuSerial;    // when read: all L2 bytes, zero byte last

private:
    // One input file with its size and the position of the next record, kept
    // here so that bounds need no stream queries.
    struct InputFile {
        std::ifstream stream;
        std::uint64_t size = 0;
        std::uint64_t position = 0;
        bool ended = false;

        void open(const std::string& path);
        std::uint64_t remaining() const { return size - position; }
    };

    void readHeader();
    template <typename Record>
    bool next(InputFile& file, Record& record,
              bool (*read)(std::istream&, std::uint64_t, Record&));

    InputFile imgIn;
    InputFile gpsIn;
    InputFile imuIn;
    std::ofstream imgOut;
    std::ofstream imuOut;
    std::ofstream gpsOut;
};

} // namespace DataLogger
