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
// end, without reading past it or sizing a buffer from it. The reader tells
// such an end (a record cut short, a damaged one) from a clean one.
//
// Writing goes straight to the files, record by record, so that every
// failure is seen: a record that cannot be written whole is undone (the file
// is cut back to the end of the record before it), so that each file always
// ends on a whole record, and the next record is tried again, a file that
// could not be created included.
//
// No lock: when writing, each file is written by one task at a time; when
// reading, each file is read by one playback task.
#include <cstdint>
#include <fstream>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "datalog/LogRecords.h"
#include "platform/FileWriter.h"

namespace DataLogger {

// The three log files of a recording folder.
enum class LogFile { imu, image, gps };

// How the reading of a log file ended.
enum class ReadEnd {
    notReached,    // records may follow
    clean,         // after a whole record (or the file holds none, or is missing)
    cutRecord,     // in a record that runs past the end of the file
    damagedRecord, // at a record of the wrong kind or with an impossible length
                   // or count; nothing after it is read
    badHeader,     // "imu.bin" only: at a header cut short or with an impossible text length
};

class RecordManager {
public:
    // Writing: creates or empties "img.bin", "imu.bin" and "gps.bin" in the
    // folder and writes the "imu.bin" header. A file that cannot be created,
    // or a header that cannot be written, is tried again with the file's
    // next record; writeFault tells what failed.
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

    // Reading: how the file ended, once its next-record call returned false,
    // and the whole records read from it so far.
    ReadEnd readEnd(LogFile file) const;
    std::uint64_t wholeRecordsRead(LogFile file) const;

    // Writing: one record appended to its file. False when it could not be
    // written whole: the file is left as it was before the record (unless
    // even cutting it back failed, which the next append tries again).
    bool appendImuRecord(const IMURecord& record);
    bool appendImageRecord(const ImageRecord& record);
    bool appendGpsRecord(const GPSRecord& record);

    // Writing: puts the file's whole records on the disk (fdatasync), when
    // any was written since the last time. False, with the system's text in
    // error, when the system refuses.
    bool flush(LogFile file, std::string& error);
    // Writing: whether records were written since the last flush.
    bool needsFlush(LogFile file) const;

    // Writing: what the last operation on a file failed at; null when it
    // succeeded.
    struct WriteFault {
        bool creating = false; // the file could not be created
        std::string error;     // the system's text
    };
    const WriteFault* writeFault(LogFile file) const;

    // "imu.bin", "img.bin", "gps.bin".
    static const char* fileName(LogFile file);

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
        std::uint64_t records = 0; // whole records read
        ReadEnd end = ReadEnd::notReached;

        void open(const std::string& path);
        std::uint64_t remaining() const { return size - position; }
    };

    // One output file and the end of its last whole record, which is what a
    // failed write is cut back to.
    struct OutputFile {
        platform::FileWriter writer;
        std::string path;
        std::vector<std::uint8_t> header; // still to be written before the first record
        std::uint64_t wholeBytes = 0;
        std::uint64_t flushedBytes = 0; // of the whole bytes, those on the disk
        bool failed = false;
        WriteFault fault;

        void create();
        // The bytes of one record (in two parts: an image's pixels go
        // straight from the record) after the header, whole or not at all.
        bool append(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* tail = nullptr,
                    std::size_t tailSize = 0);
        bool writeHeader();
        bool undo();
    };

    void readHeader();
    template <typename Record, typename Read>
    bool next(InputFile& file, Record& record, Read read);
    const InputFile& input(LogFile file) const;
    OutputFile& output(LogFile file);
    const OutputFile& output(LogFile file) const;

    InputFile imgIn;
    InputFile gpsIn;
    InputFile imuIn;
    OutputFile imgOut;
    OutputFile imuOut;
    OutputFile gpsOut;
};

} // namespace DataLogger
