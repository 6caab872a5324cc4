/*
 * Writes and reads the three binary log files, with each record encoded field by field in
 * little-endian order, independent of struct padding. A manager is built either for writing, where
 * records go through an OutputFile that cuts a partly written record off again, or for reading,
 * where next drives a per-kind read function and moves that file's position. The IMU file alone
 * starts with a header, which must be written or read before its first record. Each file keeps its
 * own state, so a failure or an early end in one leaves the others usable.
 */
#include "datalog/RecordManager.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <stdexcept>
#include <vector>

namespace DataLogger {
namespace {

// Little-endian field writer into a byte buffer.
class Encoder {
public:
    explicit Encoder(std::size_t reserve) { bytes.reserve(reserve); }
    void u8(std::uint8_t v) { bytes.push_back(v); }
    void u16(std::uint16_t v) { put(v, 2); }
    void u32(std::uint32_t v) { put(v, 4); }
    void u64(std::uint64_t v) { put(v, 8); }
    void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
    void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
    void raw(const std::uint8_t* data, std::size_t size) { bytes.insert(bytes.end(), data, data + size); }
    void write(std::ostream& out) const
    {
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::uint8_t* data() const { return bytes.data(); }
    std::size_t size() const { return bytes.size(); }

private:
    // Appends the low byte first: 0x0102 with width 2 becomes the bytes 02 01. Bytes of v above
    // width are dropped.
    void put(std::uint64_t v, int width)
    {
        for (int i = 0; i < width; ++i)
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    std::vector<std::uint8_t> bytes;
};

// Little-endian field reader over bytes already read from a file.
class Decoder {
public:
    // Keeps only a pointer and checks no bounds: the caller must have read all the bytes it is
    // going to decode, and must keep them alive meanwhile.
    explicit Decoder(const std::uint8_t* data) : at(data) {}
    std::uint8_t u8() { return *at++; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(get(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(get(4)); }
    std::uint64_t u64() { return get(8); }
    float f32() { return std::bit_cast<float>(u32()); }
    double f64() { return std::bit_cast<double>(u64()); }

private:
    // Reverses Encoder::put: 02 01 gives 0x02 | 0x01 << 8 = 0x0102. Each byte is widened to 64
    // bits before the shift, because a shift by up to 56 would not fit an int.
    std::uint64_t get(int width)
    {
        std::uint64_t v = 0;
        for (int i = 0; i < width; ++i)
            v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
        at += width;
        return v;
    }
    const std::uint8_t* at;
};

// Reads exactly size bytes; false when the stream cannot deliver them.
bool readExact(std::istream& in, void* data, std::size_t size)
{
    in.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(in.gcount()) == size;
}

// What reading one record gave.
enum class RecordRead { whole, none, cut, damaged };

// The fixed part of a record of the kind: none when no byte is left; cut
// when the file ends inside it.
RecordRead readFixedPart(std::istream& in, std::uint64_t remainingBytes, std::uint8_t* fixed, std::size_t size,
                         std::uint8_t kind)
{
    if (remainingBytes == 0)
        return RecordRead::none;
    // Near the end of the file, what is left is still read so that the kind byte can be judged.
    // With 10 bytes left of 21, a right kind gives cut and a wrong one gives damaged.
    const std::size_t available = static_cast<std::size_t>(std::min<std::uint64_t>(remainingBytes, size));
    if (!readExact(in, fixed, available))
        return RecordRead::cut;
    if (fixed[0] != kind)
        return RecordRead::damaged;
    return available < size ? RecordRead::cut : RecordRead::whole;
}

// The variable part of a record: its count must fit the kind's limit and
// agree with the record's length; the file must still hold it.
RecordRead variablePartFits(std::uint32_t length, std::uint32_t fixedBytes, std::uint32_t count,
                            std::uint32_t maxCount, std::uint64_t remainingBytes)
{
    // Tested before a caller sizes its buffer by the count, so a damaged count can't cause a huge
    // allocation.
    if (count > maxCount)
        return RecordRead::damaged;
    // The sum is 64 bits wide and can't wrap. remainingBytes is measured from the start of the
    // record, so it is compared with the whole total: an IMU count of 40 needs length 61 and at
    // least 61 bytes left.
    const std::uint64_t total = std::uint64_t{fixedBytes} + count;
    if (length != total)
        return RecordRead::damaged;
    return total <= remainingBytes ? RecordRead::whole : RecordRead::cut;
}

// Decodes in file order: kind 1, length 4, host time 8, tick 4 and count 4 bytes make the 21 fixed
// ones. The caller's record is replaced only once the payload has been read in full, so a failed
// read leaves it as it was.
RecordRead readImu(std::istream& in, std::uint64_t remainingBytes, IMURecord& record)
{
    std::array<std::uint8_t, imuRecordFixedBytes> fixed{};
    if (const RecordRead got = readFixedPart(in, remainingBytes, fixed.data(), fixed.size(), imuRecordKind);
        got != RecordRead::whole)
        return got;
    Decoder d(fixed.data());
    IMURecord r;
    r.kind = d.u8();
    r.length = d.u32();
    r.hostTimeUs = d.u64();
    r.tick = d.u32();
    const std::uint32_t n = d.u32();
    if (const RecordRead fits =
            variablePartFits(r.length, imuRecordFixedBytes, n, maxImuPayloadBytes, remainingBytes);
        fits != RecordRead::whole)
        return fits;
    r.payload.resize(n);
    if (!readExact(in, r.payload.data(), n))
        return RecordRead::cut;
    record = std::move(r);
    return RecordRead::whole;
}

// Works like readImu, with 4 bytes of exposure and 1 of format code between tick and count, which
// makes 26. The pixel count is checked against its limit but not against the format code.
RecordRead readImage(std::istream& in, std::uint64_t remainingBytes, ImageRecord& record)
{
    std::array<std::uint8_t, imageRecordFixedBytes> fixed{};
    if (const RecordRead got = readFixedPart(in, remainingBytes, fixed.data(), fixed.size(), imageRecordKind);
        got != RecordRead::whole)
        return got;
    Decoder d(fixed.data());
    ImageRecord r;
    r.kind = d.u8();
    r.length = d.u32();
    r.hostTimeUs = d.u64();
    r.tick = d.u32();
    r.exposureUs = d.u32();
    r.formatCode = d.u8();
    const std::uint32_t n = d.u32();
    if (const RecordRead fits =
            variablePartFits(r.length, imageRecordFixedBytes, n, maxImagePixelBytes, remainingBytes);
        fits != RecordRead::whole)
        return fits;
    r.pixels.resize(n);
    if (!readExact(in, r.pixels.data(), n))
        return RecordRead::cut;
    record = std::move(r);
    return RecordRead::whole;
}

// A GPS record has no variable part, so all 55 bytes are read at once and the stored length must
// be exactly 55. A different length means damaged, since the next record's start could not be
// relied on.
RecordRead readGps(std::istream& in, std::uint64_t remainingBytes, GPSRecord& record)
{
    std::array<std::uint8_t, gpsRecordBytes> bytes{};
    if (const RecordRead got = readFixedPart(in, remainingBytes, bytes.data(), bytes.size(), gpsRecordKind);
        got != RecordRead::whole)
        return got;
    Decoder d(bytes.data());
    GPSRecord r;
    r.kind = d.u8();
    r.length = d.u32();
    if (r.length != gpsRecordBytes)
        return RecordRead::damaged;
    r.hostTimeUs = d.u64();
    r.reserved = d.u32();
    r.latitude = d.f64();
    r.longitude = d.f64();
    r.extraTripleSecond = d.f32();
    r.extraTripleFirst = d.f32();
    r.extraTripleThird = d.f32();
    r.extraHalf = d.u32();
    r.fixType = d.u8();
    r.valid = d.u8();
    r.accuracy = d.f32();
    record = r;
    return RecordRead::whole;
}

// Kind and length are worked out here from the constants and the payload, and the record's own
// kind and length fields are ignored. The stored length and count therefore agree, as
// variablePartFits demands on reading.
Encoder imuRecordBytes(const IMURecord& record)
{
    const auto n = static_cast<std::uint32_t>(record.payload.size());
    Encoder e(imuRecordFixedBytes + n);
    e.u8(imuRecordKind);
    e.u32(imuRecordFixedBytes + n);
    e.u64(record.hostTimeUs);
    e.u32(record.tick);
    e.u32(n);
    e.raw(record.payload.data(), n);
    return e;
}

// The fixed part only: the pixels follow it.
Encoder imageRecordHead(const ImageRecord& record)
{
    const auto n = static_cast<std::uint32_t>(record.pixels.size());
    Encoder e(imageRecordFixedBytes);
    e.u8(imageRecordKind);
    e.u32(imageRecordFixedBytes + n);
    e.u64(record.hostTimeUs);
    e.u32(record.tick);
    e.u32(record.exposureUs);
    e.u8(record.formatCode);
    e.u32(n);
    return e;
}

// The field order must match readGps exactly, including the triple as second, first, third; a swap
// on one side alone would still read as a whole record, with wrong values.
Encoder gpsRecordBytesOf(const GPSRecord& record)
{
    Encoder e(gpsRecordBytes);
    e.u8(gpsRecordKind);
    e.u32(gpsRecordBytes);
    e.u64(record.hostTimeUs);
    e.u32(record.reserved);
    e.f64(record.latitude);
    e.f64(record.longitude);
    e.f32(record.extraTripleSecond);
    e.f32(record.extraTripleFirst);
    e.f32(record.extraTripleThird);
    e.u32(record.extraHalf);
    e.u8(record.fixType);
    e.u8(record.valid);
    e.f32(record.accuracy);
    return e;
}

// Saturates instead of wrapping: 5000000000 becomes 4294967295, where a plain cast would give
// 705032704.
std::uint32_t clampTo32(std::uint64_t v)
{
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

} // namespace

// ---------------------------------------------------------------- writing

RecordManager::RecordManager(const std::string& folderPath, const std::string& cameraSerial,
                             const std::string& imuSerial, float periodS)
    : headerPeriod(periodS), headerCameraSerial(cameraSerial), headerImuSerial(imuSerial)
{
    imgOut.path = folderPath + "/" + fileName(LogFile::image);
    imuOut.path = folderPath + "/" + fileName(LogFile::imu);
    gpsOut.path = folderPath + "/" + fileName(LogFile::gps);

    // Longer texts are cut so that the header stays within what a reader accepts.
    const auto text = [](const std::string& s) {
        // One byte is left for the terminating null, so the longest stored text is 4095 + 1 = 4096
        // bytes, just what readText still accepts.
        return s.substr(0, std::min<std::size_t>(s.size(), maxHeaderTextBytes - 1));
    };
    const std::string camera = text(cameraSerial);
    const std::string imu = text(imuSerial);
    // The 14 bytes are version 2, period 4 and two text lengths of 4 each; the last 2 are the
    // terminating nulls. Serials "A" and "BC" give 14 + 1 + 2 + 2 = 19 bytes.
    Encoder header(14 + camera.size() + imu.size() + 2);
    header.u16(1);
    header.f32(periodS);
    header.u32(static_cast<std::uint32_t>(camera.size() + 1));
    header.raw(reinterpret_cast<const std::uint8_t*>(camera.c_str()), camera.size() + 1);
    header.u32(static_cast<std::uint32_t>(imu.size() + 1));
    header.raw(reinterpret_cast<const std::uint8_t*>(imu.c_str()), imu.size() + 1);
    // Kept in memory until it has been written, so that append can still put it in front of the
    // first record if the file can't be created or written now.
    imuOut.header.assign(header.data(), header.data() + header.size());

    imgOut.create();
    imuOut.create();
    gpsOut.create();
    if (imuOut.writer.isOpen())
        imuOut.writeHeader();
}

// The true in the fault marks a file that could not be created; write and truncate failures store
// false. A failure is only noted, and append tries again.
void RecordManager::OutputFile::create()
{
    failed = !writer.create(path);
    if (failed)
        fault = WriteFault{true, writer.lastError()};
}

// Clearing the header is what marks it as written: append would otherwise put it into the file
// again. On failure it stays, for the next append to retry.
bool RecordManager::OutputFile::writeHeader()
{
    if (!writer.writeAll(header.data(), header.size()))
        return undo();
    wholeBytes = writer.size();
    header.clear();
    failed = false;
    return true;
}

// The error text is taken before the truncate, so that it tells of the failed write and not of the
// cut.
bool RecordManager::OutputFile::undo()
{
    failed = true;
    fault = WriteFault{false, writer.lastError()};
    // A failure here leaves the cut record in place until the next append
    // manages to cut it off; nothing is written after it before then.
    writer.truncate(wholeBytes);
    return false;
}

// Adds one record as a whole or reports false. It first makes good what earlier calls left undone,
// in this order: create the file, cut off a partial record, write a pending header. Only then does
// the record go in, so it starts right behind complete data. Head and tail are separate so that
// pixels need not be joined to their fixed part.
bool RecordManager::OutputFile::append(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* tail,
                                       std::size_t tailSize)
{
    if (!writer.isOpen()) {
        create();
        if (failed)
            return false;
    }
    // A size other than wholeBytes means an earlier cut failed. If 200 bytes of a record got in
    // after 1000 whole ones, the file has 1200 and must go back to 1000 first, or a reader would
    // stop at the fragment.
    if (writer.size() != wholeBytes && !writer.truncate(wholeBytes)) {
        failed = true;
        fault = WriteFault{false, writer.lastError()};
        return false;
    }
    if (!header.empty() && !writeHeader())
        return false;
    if (!writer.writeAll(head, headSize) || (tailSize != 0 && !writer.writeAll(tail, tailSize)))
        return undo();
    // wholeBytes moves only after both parts are in, as it is the point undo goes back to. A
    // success also clears the failed state, so writeFault gives null again.
    wholeBytes = writer.size();
    failed = false;
    return true;
}

RecordManager::OutputFile& RecordManager::output(LogFile file)
{
    return file == LogFile::imu ? imuOut : file == LogFile::image ? imgOut : gpsOut;
}

const RecordManager::OutputFile& RecordManager::output(LogFile file) const
{
    return file == LogFile::imu ? imuOut : file == LogFile::image ? imgOut : gpsOut;
}

// The pointer leads into this manager, and the fault behind it changes with the next failure on
// that file; copy it to keep it.
const RecordManager::WriteFault* RecordManager::writeFault(LogFile file) const
{
    const OutputFile& out = output(file);
    return out.failed ? &out.fault : nullptr;
}

// Compares against wholeBytes, so a partial record awaiting its cut does not ask for a flush by
// itself.
bool RecordManager::needsFlush(LogFile file) const
{
    const OutputFile& out = output(file);
    return out.writer.isOpen() && out.flushedBytes != out.wholeBytes;
}

// Returns true without a sync when nothing new was written. After a failed sync flushedBytes stays
// behind, so needsFlush remains true and a later call tries again; error is set only then.
bool RecordManager::flush(LogFile file, std::string& error)
{
    OutputFile& out = output(file);
    if (!needsFlush(file))
        return true;
    const std::uint64_t whole = out.wholeBytes;
    if (!out.writer.syncData()) {
        error = out.writer.lastError();
        return false;
    }
    out.flushedBytes = whole;
    return true;
}

// Writing and reading both take their paths from here, so the names can't drift apart.
const char* RecordManager::fileName(LogFile file)
{
    switch (file) {
    case LogFile::imu:
        return "imu.bin";
    case LogFile::image:
        return "img.bin";
    case LogFile::gps:
        return "gps.bin";
    }
    return "";
}

void RecordManager::writeImuRecord(std::ostream& out, const IMURecord& record)
{
    imuRecordBytes(record).write(out);
}

void RecordManager::writeImageRecord(std::ostream& out, const ImageRecord& record)
{
    // The size passes through the same 32-bit cast as the count in the head, so the bytes written
    // match the count.
    imageRecordHead(record).write(out);
    // Pixels go straight from the record: no copy of a whole frame.
    out.write(reinterpret_cast<const char*>(record.pixels.data()),
              static_cast<std::streamsize>(static_cast<std::uint32_t>(record.pixels.size())));
}

void RecordManager::writeGpsRecord(std::ostream& out, const GPSRecord& record)
{
    gpsRecordBytesOf(record).write(out);
}

bool RecordManager::appendImuRecord(const IMURecord& record)
{
    const Encoder bytes = imuRecordBytes(record);
    return imuOut.append(bytes.data(), bytes.size());
}

// The pixels are handed over as the tail, without a copy. If they fail to go in, append takes the
// head back out too.
bool RecordManager::appendImageRecord(const ImageRecord& record)
{
    const Encoder head = imageRecordHead(record);
    return imgOut.append(head.data(), head.size(), record.pixels.data(),
                         static_cast<std::uint32_t>(record.pixels.size()));
}

bool RecordManager::appendGpsRecord(const GPSRecord& record)
{
    const Encoder bytes = gpsRecordBytesOf(record);
    return gpsOut.append(bytes.data(), bytes.size());
}

// ---------------------------------------------------------------- reading

void RecordManager::InputFile::open(const std::string& path)
{
    // A missing file holds no records: it ends cleanly.
    stream.open(path, std::ios::binary | std::ios::in | std::ios::ate);
    if (!stream) {
        end = ReadEnd::clean;
        return;
    }
    // The stream was opened at its end, so the position is the file size. It must go back to 0
    // before anything is read.
    const std::streamoff at = stream.tellg();
    size = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    stream.seekg(0);
    if (!stream)
        end = ReadEnd::clean;
}

RecordManager::RecordManager(const std::string& folderPath)
{
    imgIn.open(folderPath + "/" + fileName(LogFile::image));
    gpsIn.open(folderPath + "/" + fileName(LogFile::gps));
    imuIn.open(folderPath + "/" + fileName(LogFile::imu));
    // Taken before readHeader, so it covers the whole file, header included.
    imuFileSize = clampTo32(imuIn.size);
    if (imuIn.end == ReadEnd::notReached)
        readHeader();
}

// Leaves the position at the first IMU record when all goes well. Any early return sets badHeader,
// after which nextImuRecord gives false at once; the image and GPS files are not affected.
void RecordManager::readHeader()
{
    const auto readBytes = [this](void* data, std::size_t size) {
        // The position moves only after a full read, which keeps remaining in step with the
        // stream.
        if (imuIn.remaining() < size || !readExact(imuIn.stream, data, size))
            return false;
        imuIn.position += size;
        return true;
    };
    const auto readText = [&](std::string& text) {
        std::array<std::uint8_t, 4> field{};
        if (!readBytes(field.data(), field.size()))
            return false;
        const std::uint32_t length = Decoder(field.data()).u32();
        // Checked against the limit and the bytes left before the string is sized.
        if (length > maxHeaderTextBytes || length > imuIn.remaining())
            return false;
        std::string value(length, '\0');
        if (!readBytes(value.data(), length))
            return false;
        text = std::move(value);
        return true;
    };

    // A header cut short or with an impossible text length leaves the file
    // without records; only a readable version above 1 is an error.
    std::array<std::uint8_t, 4> field{};
    if (!readBytes(field.data(), 2)) {
        imuIn.end = ReadEnd::badHeader;
        return;
    }
    const std::uint16_t version = Decoder(field.data()).u16();
    // Versions 0 and 1 are both read with this layout. The exception leaves through the
    // constructor, so no manager exists for a newer log.
    if (version > 1)
        throw std::runtime_error("Incompatible log version - " + std::to_string(version));
    if (!readBytes(field.data(), 4)) {
        imuIn.end = ReadEnd::badHeader;
        return;
    }
    headerPeriod = Decoder(field.data()).f32();
    if (!readText(headerCameraSerial) || !readText(headerImuSerial))
        imuIn.end = ReadEnd::badHeader;
}

// Once an end is set it is final: later calls return false without touching the stream. A damaged
// record also ends the file, as its length can't be used to find the next one.
template <typename Record, typename Read>
bool RecordManager::next(InputFile& file, Record& record, Read read)
{
    if (file.end != ReadEnd::notReached)
        return false;
    switch (read(file.stream, file.remaining(), record)) {
    case RecordRead::whole:
        // The read function has checked that length equals the bytes it consumed, so adding it
        // puts the position at the next record. An IMU record with 40 payload bytes moves it by
        // 61.
        file.position += record.length;
        ++file.records;
        return true;
    case RecordRead::none:
        file.end = ReadEnd::clean;
        break;
    case RecordRead::cut:
        file.end = ReadEnd::cutRecord;
        break;
    case RecordRead::damaged:
        file.end = ReadEnd::damagedRecord;
        break;
    }
    return false;
}

bool RecordManager::nextImuRecord(IMURecord& record)
{
    if (!next(imuIn, record, &readImu))
        return false;
    // Set only after a whole record, so at the end or on damage it keeps the end of the last good
    // one. It is clamped like imuFileSize, so the two can be compared.
    imuReadPosition = clampTo32(imuIn.position);
    return true;
}

bool RecordManager::nextImageRecord(ImageRecord& record)
{
    return next(imgIn, record, &readImage);
}

bool RecordManager::nextGpsRecord(GPSRecord& record)
{
    return next(gpsIn, record, &readGps);
}

const RecordManager::InputFile& RecordManager::input(LogFile file) const
{
    return file == LogFile::imu ? imuIn : file == LogFile::image ? imgIn : gpsIn;
}

ReadEnd RecordManager::readEnd(LogFile file) const
{
    return input(file).end;
}

std::uint64_t RecordManager::wholeRecordsRead(LogFile file) const
{
    return input(file).records;
}

// Works on any stream, without a manager's state. The caller tracks the remaining bytes itself,
// and false does not tell a clean end from a cut or damaged record; readEnd does that for files
// read through a manager.
bool RecordManager::readImuRecord(std::istream& in, std::uint64_t remainingBytes, IMURecord& record)
{
    return readImu(in, remainingBytes, record) == RecordRead::whole;
}

bool RecordManager::readImageRecord(std::istream& in, std::uint64_t remainingBytes, ImageRecord& record)
{
    return readImage(in, remainingBytes, record) == RecordRead::whole;
}

bool RecordManager::readGpsRecord(std::istream& in, std::uint64_t remainingBytes, GPSRecord& record)
{
    return readGps(in, remainingBytes, record) == RecordRead::whole;
}

} // namespace DataLogger
