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

private:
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
    explicit Decoder(const std::uint8_t* data) : at(data) {}
    std::uint8_t u8() { return *at++; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(get(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(get(4)); }
    std::uint64_t u64() { return get(8); }
    float f32() { return std::bit_cast<float>(u32()); }
    double f64() { return std::bit_cast<double>(u64()); }

private:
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

// The variable part of a record: its count must fit the kind's limit, agree
// with the record's length and lie within the bytes the file still holds.
bool variablePartFits(std::uint32_t length, std::uint32_t fixedBytes, std::uint32_t count,
                      std::uint32_t maxCount, std::uint64_t remainingBytes)
{
    if (count > maxCount)
        return false;
    const std::uint64_t total = std::uint64_t{fixedBytes} + count;
    return length == total && total <= remainingBytes;
}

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
    const auto mode = std::ios::binary | std::ios::out | std::ios::trunc;
    imgOut.open(folderPath + "/img.bin", mode);
    imuOut.open(folderPath + "/imu.bin", mode);
    gpsOut.open(folderPath + "/gps.bin", mode);

    // Longer texts are cut so that the header stays within what a reader accepts.
    const auto text = [](const std::string& s) {
        return s.substr(0, std::min<std::size_t>(s.size(), maxHeaderTextBytes - 1));
    };
    const std::string camera = text(cameraSerial);
    const std::string imu = text(imuSerial);
    Encoder header(14 + camera.size() + imu.size() + 2);
    header.u16(1);
    header.f32(periodS);
    header.u32(static_cast<std::uint32_t>(camera.size() + 1));
    header.raw(reinterpret_cast<const std::uint8_t*>(camera.c_str()), camera.size() + 1);
    header.u32(static_cast<std::uint32_t>(imu.size() + 1));
    header.raw(reinterpret_cast<const std::uint8_t*>(imu.c_str()), imu.size() + 1);
    header.write(imuOut);
    imuOut.flush();
}

void RecordManager::writeImuRecord(std::ostream& out, const IMURecord& record)
{
    const auto n = static_cast<std::uint32_t>(record.payload.size());
    Encoder e(imuRecordFixedBytes + n);
    e.u8(imuRecordKind);
    e.u32(imuRecordFixedBytes + n);
    e.u64(record.hostTimeUs);
    e.u32(record.tick);
    e.u32(n);
    e.raw(record.payload.data(), n);
    e.write(out);
}

void RecordManager::writeImageRecord(std::ostream& out, const ImageRecord& record)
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
    e.write(out);
    // Pixels go straight from the record: no copy of a whole frame.
    out.write(reinterpret_cast<const char*>(record.pixels.data()), static_cast<std::streamsize>(n));
}

void RecordManager::writeGpsRecord(std::ostream& out, const GPSRecord& record)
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
    e.write(out);
}

void RecordManager::appendImuRecord(const IMURecord& record)
{
    writeImuRecord(imuOut, record);
    imuOut.flush();
}

void RecordManager::appendImageRecord(const ImageRecord& record)
{
    writeImageRecord(imgOut, record);
    imgOut.flush();
}

void RecordManager::appendGpsRecord(const GPSRecord& record)
{
    writeGpsRecord(gpsOut, record);
    gpsOut.flush();
}

// ---------------------------------------------------------------- reading

void RecordManager::InputFile::open(const std::string& path)
{
    stream.open(path, std::ios::binary | std::ios::in | std::ios::ate);
    if (!stream) {
        ended = true;
        return;
    }
    const std::streamoff end = stream.tellg();
    size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    stream.seekg(0);
    if (!stream)
        ended = true;
}

RecordManager::RecordManager(const std::string& folderPath)
{
    imgIn.open(folderPath + "/img.bin");
    gpsIn.open(folderPath + "/gps.bin");
    imuIn.open(folderPath + "/imu.bin");
    imuFileSize = clampTo32(imuIn.size);
    if (!imuIn.ended)
        readHeader();
}

void RecordManager::readHeader()
{
    const auto readBytes = [this](void* data, std::size_t size) {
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
        imuIn.ended = true;
        return;
    }
    const std::uint16_t version = Decoder(field.data()).u16();
    if (version > 1)
        throw std::runtime_error("Incompatible log version - " + std::to_string(version));
    if (!readBytes(field.data(), 4)) {
        imuIn.ended = true;
        return;
    }
    headerPeriod = Decoder(field.data()).f32();
    if (!readText(headerCameraSerial) || !readText(headerImuSerial))
        imuIn.ended = true;
}

template <typename Record>
bool RecordManager::next(InputFile& file, Record& record,
                         bool (*read)(std::istream&, std::uint64_t, Record&))
{
    if (file.ended)
        return false;
    if (!read(file.stream, file.remaining(), record)) {
        file.ended = true;
        return false;
    }
    file.position += record.length;
    return true;
}

bool RecordManager::nextImuRecord(IMURecord& record)
{
    if (!next(imuIn, record, &readImuRecord))
        return false;
    imuReadPosition = clampTo32(imuIn.position);
    return true;
}

bool RecordManager::nextImageRecord(ImageRecord& record)
{
    return next(imgIn, record, &readImageRecord);
}

bool RecordManager::nextGpsRecord(GPSRecord& record)
{
    return next(gpsIn, record, &readGpsRecord);
}

bool RecordManager::readImuRecord(std::istream& in, std::uint64_t remainingBytes, IMURecord& record)
{
    std::array<std::uint8_t, imuRecordFixedBytes> fixed{};
    if (remainingBytes < fixed.size() || !readExact(in, fixed.data(), fixed.size()))
        return false;
    Decoder d(fixed.data());
    IMURecord r;
    r.kind = d.u8();
    r.length = d.u32();
    r.hostTimeUs = d.u64();
    r.tick = d.u32();
    const std::uint32_t n = d.u32();
    if (r.kind != imuRecordKind ||
        !variablePartFits(r.length, imuRecordFixedBytes, n, maxImuPayloadBytes, remainingBytes))
        return false;
    r.payload.resize(n);
    if (!readExact(in, r.payload.data(), n))
        return false;
    record = std::move(r);
    return true;
}

bool RecordManager::readImageRecord(std::istream& in, std::uint64_t remainingBytes, ImageRecord& record)
{
    std::array<std::uint8_t, imageRecordFixedBytes> fixed{};
    if (remainingBytes < fixed.size() || !readExact(in, fixed.data(), fixed.size()))
        return false;
    Decoder d(fixed.data());
    ImageRecord r;
    r.kind = d.u8();
    r.length = d.u32();
    r.hostTimeUs = d.u64();
    r.tick = d.u32();
    r.exposureUs = d.u32();
    r.formatCode = d.u8();
    const std::uint32_t n = d.u32();
    if (r.kind != imageRecordKind ||
        !variablePartFits(r.length, imageRecordFixedBytes, n, maxImagePixelBytes, remainingBytes))
        return false;
    r.pixels.resize(n);
    if (!readExact(in, r.pixels.data(), n))
        return false;
    record = std::move(r);
    return true;
}

bool RecordManager::readGpsRecord(std::istream& in, std::uint64_t remainingBytes, GPSRecord& record)
{
    std::array<std::uint8_t, gpsRecordBytes> bytes{};
    if (remainingBytes < bytes.size() || !readExact(in, bytes.data(), bytes.size()))
        return false;
    Decoder d(bytes.data());
    GPSRecord r;
    r.kind = d.u8();
    r.length = d.u32();
    if (r.kind != gpsRecordKind || r.length != gpsRecordBytes)
        return false;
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
    return true;
}

} // namespace DataLogger
